// The console engine end to end: command lines in, answers out, on a fresh
// simulated machine per test.
#include "vek/console/console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "vek/console/format.h"
#include "vek/console/parse.h"
#include "vek/version.h"
#include "tests/support/temp_dir.h"

namespace vek::console {
namespace {

ConsoleOptions jsonOptions() {
  ConsoleOptions o;
  o.json = true;
  o.machine.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-console-files").string();
  return o;
}

struct Answers {
  std::vector<Json> answers;
  int exitStatus = 0;
  std::string text;
};

Answers run(const std::string& script, ConsoleOptions options = jsonOptions()) {
  ScriptResult r = runScript(script, options);
  Answers out;
  out.exitStatus = r.exitStatus;
  out.text = r.output;
  if (options.json) {
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      Json j;
      try {
        j = Json::parse(line);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not one JSON object per line: '" << line << "'";
        continue;
      }
      out.answers.push_back(j);
    }
  }
  return out;
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

bool hasLine(const Json& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.get<std::string>().rfind(start, 0) == 0) return true;
  return false;
}

TEST(ConsoleExit, MalformedOrUnknownCommandsAnswerAndGiveExitOne) {
  struct Case {
    std::string line;
    const char* says;  // part of the error
  };
  const Case cases[] = {
      {"bogus", "unknown command 'bogus'"},
      {"ioctl", "which control code"},
      {"ioctl GET_VERSON out=16", "unknown control code"},
      {"ioctl GET_VERSION out=sixteen", "out"},
      {"ioctl GET_VERSION in=\"0\"", "odd number"},
      {"ioctl GET_VERSION in=\"01 02", "unterminated quote"},
      {"ioctl 0x100000000", "out of range"},
      {"read len=-1", "len"},
      {"read color=red", "unknown argument 'color='"},
      {"advance 10", "unit"},
      {"advance", "how long"},
      {"irq c", "a, b or poll"},
      {"irq a n=2 bursty", "unexpected 'bursty'"},
      {"wheel c", "a, b or ab"},
      {"wheel a every=0ms", "every"},
      {"wheel a gap=1ms", "for ab"},
      {"open access=rx", "access"},
      {"fdo noSuchField", "no field named 'noSuchField'"},
      {"fdo portShadow[32]", "out of range (0 to 31)"},
      {"fdo portShadow", "give an index"},
      {"fault NoSuchFunction", "NoSuchFunction"},
      {"fault WdfDeviceCreate nth=0", "nth"},
      // Only failures the real call can return: no success, no pending.
      {"fault WdfDeviceCreate status=0x0", "STATUS_INSUFFICIENT_RESOURCES"},
      {"fault WdfIoQueueCreate status=0x103", "cannot fail with 0x00000103"},
      {"fault KeWaitForSingleObject", "not a framework or kernel function that can fail"},
      {"input", "NAME=VALUE"},
      {"input nothing=1", "nothing="},
      {"input port2=0x10", "port2"},
      {"input analog=square", "analog"},
      {"input analog=noise:10 analog=ramp", "more than once"},
      {"input latchstep=0x80000000", "latchstep"},
      {"resources order=sideways", "order"},
      {"resources reg=0x10000", "reg"},
      {"help nothing", "no command 'nothing'"},
      {"log now", "unexpected 'now'"},
      // Bytes that are not UTF-8 still get an answer in JSON.
      {"\xff", "unknown command"},
      {"ioctl GET_VERSION in=\"\xfe\"", "not a hex digit"},
      {"wheel a n=0", "n: at least 1"},
      {"wheel b every=18446744073709ms n=2", "end of virtual time"},
      {"wheel ab every=18446744073709551us gap=1ms", "end of virtual time"},
      {"resources reg=0x1F0", "overlap"},
      {"resources fpga=0x32F", "overlap"},
      {"codes NO_SUCH", "no control code"},
      {"fault nth=2", "unknown argument 'nth='"},
      // Over-long lines and byte strings are refused, not taken in.
      {std::string(kMaxLineBytes + 1, 'x'), "line too long"},
      {"ioctl GET_VERSION in=" + std::string(2 * kMaxHexBytes + 2, '0'), "more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    Answers r = run(c.line + "\nboard\n");
    EXPECT_EQ(r.exitStatus, 1);
    ASSERT_EQ(r.answers.size(), 2u);
    Json a = r.answers[0];
    EXPECT_EQ(a["ok"], false);
    ASSERT_TRUE(a.contains("error"));
    EXPECT_NE(a["error"].get<std::string>().find(c.says), std::string::npos) << a["error"];
    // The session goes on after a bad line.
    EXPECT_EQ(r.answers[1]["cmd"], "board");
    EXPECT_EQ(r.answers[1]["ok"], true);
  }
}

TEST(ConsoleExit, UnderstoodCommandsGiveExitZeroEvenWhenRefused) {
  // Each is a well-formed command the machine cannot carry out now.
  for (const char* line : {"stop", "sleep", "resume", "fdo boardVersion", "start\nstart", "start\nresources reg=0x320"}) {
    SCOPED_TRACE(line);
    Answers r = run(line);
    EXPECT_EQ(r.exitStatus, 0);
    ASSERT_FALSE(r.answers.empty());
    EXPECT_EQ(r.answers.back()["ok"], false);
    EXPECT_TRUE(r.answers.back().contains("error"));
  }
}

TEST(ConsoleLines, BlankAndCommentLinesAnswerNothing) {
  Answers r = run("\n   \n# a comment\nlog # trailing comment\n\t\n");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0]["cmd"], "log");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ConsoleLines, QuitEndsTheScript) {
  Answers r = run("log\nquit\nbogus\n");
  EXPECT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ConsoleJson, EveryCommandAnswersWithItsFields) {
  std::string fault = host::Platform::faultableFunctions().empty()
                          ? std::string("WdfTimerCreate")
                          : host::Platform::faultableFunctions().front();
  struct Case {
    std::string setup;  // run first, answers ignored
    std::string line;
    std::vector<std::string> fields;  // after cmd and ok
  };
  const Case cases[] = {
      {"", "resources reg=0x320 fpga=0x200 order=fpga-first omit=none extra=0x400", {}},
      {"", "start", {"status"}},
      {"start", "sleep", {"status"}},
      {"start\nsleep", "resume", {"status"}},
      {"start", "stop", {"status"}},
      {"start", "open", {"status", "handle"}},
      {"start\nopen", "close", {"status"}},
      {"start\nopen", "ioctl GET_VERSION out=16", {"status", "info", "out"}},
      {"start\nopen", "ioctl 0x80016401 in=\"01 00\" out=4", {"status", "info", "out"}},
      {"start\nopen", "read", {"status", "info", "pending"}},
      {"start\nopen", "read len=4", {"status", "info", "record"}},
      {"start", "irq a", {"completions"}},
      {"start", "irq poll n=3 burst", {"completions"}},
      {"", "wheel ab n=2 every=5ms", {"first_ns", "last_ns"}},
      {"", "input port0=0xC0 port2=3 status=1 reg10=2 reg11=3 fuses=0x55 counter=7 clock=100 fpga=0x21 "
           "analog=const:5 latchstep=-2",
       {}},
      {"", "input analog=sine:1000:50", {}},
      {"", "advance 1.5ms", {"now_ns", "completions"}},
      {"", "log", {"lines", "dropped"}},
      {"start", "ports", {"trace", "dropped"}},
      {"start", "fdo potPosition[0][1]", {"value"}},
      {"", "board", {"pots", "leds", "regs", "clock", "fifo"}},
      {"", "fault " + fault + " nth=2 status=0xC000009A", {}},
      {"", "fault " + fault + " status=INSUFFICIENT_RESOURCES", {}},
      {"", "fault", {"armed"}},
      {"", "fdo", {"fields"}},
      {"", "codes", {"codes"}},
      {"", "codes VERSION", {"codes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Answers setup = run(c.setup);
    Answers r = run(c.setup + "\n" + c.line);
    ASSERT_EQ(r.answers.size(), setup.answers.size() + 1);
    Json a = r.answers.back();
    EXPECT_EQ(a["ok"], true) << a.dump();
    std::vector<std::string> want = {"cmd", "ok"};
    want.insert(want.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(keys(a), want) << a.dump();
    EXPECT_EQ(r.exitStatus, 0);
  }
}

TEST(ConsoleJson, FieldFormats) {
  Answers r = run("start\nopen\nioctl GET_VERSION out=16\nread\nadvance 3ms\nports\nboard\nfdo ledRequestIndex\n");
  ASSERT_EQ(r.answers.size(), 8u);
  Json start = r.answers[0];
  EXPECT_EQ(start["status"], "0x00000000");

  Json open = r.answers[1];
  EXPECT_TRUE(open["handle"].is_number_unsigned());

  Json ioctl = r.answers[2];
  std::string status = ioctl["status"];
  EXPECT_EQ(status.size(), 10u);
  EXPECT_EQ(status.substr(0, 2), "0x");
  EXPECT_EQ(status.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_TRUE(ioctl["info"].is_number());
  EXPECT_EQ(ioctl["out"].get<std::string>().size(), 2 * ioctl["info"].get<size_t>());

  Json read = r.answers[3];
  EXPECT_EQ(read["status"], "0x00000103");
  EXPECT_TRUE(read["pending"].is_number_unsigned());

  Json advance = r.answers[4];
  EXPECT_EQ(advance["now_ns"].get<uint64_t>() >= 3'000'000, true);

  std::set<std::string> ops = {"in8", "out8", "in16", "in32"};
  std::set<std::string> windows = {"reg", "fpga", "none"};
  for (const auto& t : r.answers[5]["trace"]) {
    EXPECT_EQ(keys(t), (std::vector<std::string>{"t_ns", "op", "port", "window", "offset", "value"}));
    EXPECT_TRUE(t["t_ns"].is_number_unsigned());
    EXPECT_TRUE(ops.count(t["op"].get<std::string>())) << t;
    EXPECT_TRUE(windows.count(t["window"].get<std::string>())) << t;
    for (const char* k : {"port", "offset", "value"}) EXPECT_EQ(t[k].get<std::string>().substr(0, 2), "0x") << t;
  }

  Json board = r.answers[6];
  EXPECT_EQ(keys(board["pots"]), (std::vector<std::string>{"gain", "threshold", "null"}));
  for (const char* p : {"gain", "threshold", "null"}) EXPECT_EQ(board["pots"][p].size(), 2u);
  EXPECT_EQ(board["leds"].size(), 2u);
  EXPECT_EQ(board["regs"].size(), 32u);

  EXPECT_EQ(r.answers[7]["value"], -1);
}

TEST(ConsoleInputs, EachNameReachesItsRegister) {
  struct Case {
    const char* input;
    size_t reg;
    uint8_t mask;
    int value;
  };
  const Case cases[] = {
      {"port0=0xC5", 0x00, 0xFF, 0xC5}, {"port2=0x0A", 0x02, 0x0F, 0x0A}, {"status=0x5A", 0x04, 0xFF, 0x5A},
      {"reg10=0x12", 0x10, 0xFF, 0x12}, {"reg11=0x34", 0x11, 0xFF, 0x34}, {"fuses=0xA5", 0x1E, 0xFF, 0xA5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Answers r = run(std::string("input ") + c.input + "\nboard\n");
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[0]["ok"], true);
    EXPECT_EQ(r.answers[1]["regs"][c.reg].get<int>() & c.mask, c.value) << r.answers[1]["regs"];
  }
  Answers clock = run("input clock=123456\nboard\n");
  EXPECT_EQ(clock.answers[1]["clock"], 123456);
}

TEST(ConsoleStart, LogShowsDriverEntryAndDeviceAdd) {
  Answers r = run("start\nlog\nlog\n");
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(r.answers[0]["status"], "0x00000000");
  Json lines = r.answers[1]["lines"];
  EXPECT_TRUE(hasLine(lines, "VEK310 DriverEntry: build ")) << lines;
  EXPECT_TRUE(hasLine(lines, "VEK310 Vek310EvtDeviceAdd")) << lines;
  EXPECT_TRUE(hasLine(lines, "Vek310EvtDeviceAdd DONE 0")) << lines;
  for (const auto& l : lines) EXPECT_EQ(l.get<std::string>().find('\n'), std::string::npos);
  // What was shown once is not shown again.
  EXPECT_TRUE(r.answers[2]["lines"].empty());
}

// A stall beyond the documented 50 us is a warning, not a stop: `log`
// shows it among the driver's lines at its instant, once however often it
// repeats (the harvest thread stalls 1866 us on every pass at 2679 Hz),
// and not again at the next `log`.
TEST(ConsoleLog, ShowsStallWarningsAmongTheDebugOutput) {
  Answers r = run(
      "start\nopen\nlog\nioctl SET_DIG_ENABLE in=01\nioctl SET_DIG_SAMPLE_RATE in=d1000000\n"
      "ioctl SET_DIG_MODE in=02000000\nadvance 100ms\nlog\nlog\n");
  ASSERT_EQ(r.answers.size(), 9u);
  EXPECT_TRUE(r.answers[2]["lines"].is_array());
  for (const auto& l : r.answers[2]["lines"]) EXPECT_NE(l.get<std::string>().rfind("warning: ", 0), 0u) << l;
  const Json& lines = r.answers[7]["lines"];
  size_t setMode = lines.size(), warning = lines.size(), warnings = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string l = lines[i].get<std::string>();
    if (l.rfind("HandleDigitizerSetMode", 0) == 0 && setMode == lines.size()) setMode = i;
    if (l.rfind("warning: ", 0) != 0) continue;
    warnings++;
    warning = i;
    EXPECT_NE(l.find("KeStallExecutionProcessor(1866) at IRQL 0 in Digitizer_HarvestThread: beyond the 50 us"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find(" times, the last at "), std::string::npos) << l;
  }
  EXPECT_EQ(warnings, 1u) << lines;
  EXPECT_LT(setMode, warning) << lines;
  EXPECT_TRUE(r.answers[8]["lines"].empty()) << r.answers[8];
}

TEST(ConsoleStart, BoardOptionDecidesTheVersionTheDriverSees) {
  struct Case {
    uint8_t byte;
    int version;
  };
  const Case cases[] = {{0x6F, 0}, {0x01, 1}, {0x90, 2}, {0x55, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    ConsoleOptions o = jsonOptions();
    o.machine.boardVersionByte = c.byte;
    Answers r = run("start\nfdo boardVersion\n", o);
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[1]["value"], c.version);
  }
}

TEST(ConsoleStart, PortsAreMappedAtTheTranslatedBases) {
  Answers r = run("resources reg=0x320 fpga=0x280 order=fpga-first\nstart\nports\nfdo portBaseAddress\nfdo fpgaBaseAddress\n");
  ASSERT_EQ(r.answers.size(), 5u);
  bool versionWrite = false;
  bool fpgaWrite = false;
  for (const auto& t : r.answers[2]["trace"]) {
    if (t["op"] == "out8" && t["port"] == "0x327" && t["window"] == "reg" && t["offset"] == "0x7" &&
        t["value"] == "0x90")
      versionWrite = true;
    if (t["op"] == "out8" && t["window"] == "fpga") {
      fpgaWrite = true;
      uint32_t port = static_cast<uint32_t>(std::stoul(t["port"].get<std::string>(), nullptr, 16));
      EXPECT_GE(port, 0x280u);
      EXPECT_LT(port, 0x288u);
    }
    EXPECT_NE(t["window"], "none") << t;
  }
  EXPECT_TRUE(versionWrite);
  EXPECT_TRUE(fpgaWrite);
  EXPECT_EQ(r.answers[3]["value"], 0x320);
  EXPECT_EQ(r.answers[4]["value"], 0x280);
}

// A console on a machine its caller built acts on that machine, reads its
// data directory for file= names, and leaves it running when it goes.
TEST(ConsoleMachine, AConsoleOnACallersMachineLeavesItToItsOwner) {
  sim::MachineOptions mo;
  mo.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-console-owner").string();
  std::filesystem::remove_all(mo.platform.dataDirectory);
  sim::Machine machine(mo);
  ConsoleOptions o;  // its machine options say nothing of this machine
  o.json = true;
  o.machine.platform.dataDirectory = "elsewhere";
  std::ostringstream out;
  {
    Console console(machine, o, out);
    EXPECT_EQ(&console.machine(), &machine);
    for (const char* l : {"start", "open", "ioctl SET_DIG_ENABLE in=01", "ioctl SET_DIG_MODE in=02000000",
                          "advance 50ms", "ioctl DIG_WRITE_TO_FILE file=owned.bin out=4"})
      console.execute(l);
    EXPECT_EQ(console.exitStatus(), 0) << out.str();
  }
  std::istringstream lines(out.str());
  std::vector<Json> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(Json::parse(l));
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0]["status"], "0x00000000");
  EXPECT_EQ(answers[5]["file"], mo.platform.dataDirectory + "/C/owned.bin") << answers[5];
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(mo.platform.dataDirectory) / "C" / "owned.bin"));
  // The console is gone; the machine and its device are not.
  EXPECT_NE(machine.platform().deviceContext(), nullptr);
  EXPECT_GE(machine.platform().now(), 50'000'000u);
  EXPECT_EQ(machine.stop(), 0);
}

TEST(ConsoleMachine, PollLineRunsOnlyWhileTheDeviceIsInD0) {
  // The poll service routine's runs, as the executor counts them.
  Answers r = run(
      "start\nadvance 10.5ms\ntimes\n"
      "sleep\nadvance 10ms\ntimes\n"
      "resume\nadvance 5ms\ntimes\n");
  ASSERT_EQ(r.answers.size(), 9u);
  auto pollRuns = [](const Json& times) {
    for (const auto& routine : times["routines"]) {
      if (routine["routine"] == "Vek310PollISR") return routine["count"].get<uint64_t>();
    }
    return uint64_t{0};
  };
  EXPECT_EQ(pollRuns(r.answers[2]), 10u);
  EXPECT_EQ(pollRuns(r.answers[5]), 10u);
  EXPECT_EQ(pollRuns(r.answers[8]), 15u);
}

TEST(ConsoleMachine, LinesReachTheirInterruptsAndBurstHoldsDeferredWork) {
  const std::string open = "start\nopen\nioctl SET_IRQ_RECORDS_DISABLED in=00\n";
  struct Case {
    std::string lines;
    const char* field;
    int value;
  };
  const Case cases[] = {
      {"irq a n=3", "irqACount", 3},
      {"irq a n=3", "irqBCount", 0},
      {"irq b n=2", "irqBCount", 2},
      {"irq b n=2", "irqACount", 0},
      // Each raise is serviced, deferred routine included, before the next.
      {"irq a n=3", "irqPendingHighMark", 1},
      // Held deferred routines find all three records waiting.
      {"irq a n=3 burst", "irqPendingHighMark", 3},
      {"irq a n=3 burst", "irqPendingCount", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines + " -> " + c.field);
    Answers r = run(open + c.lines + "\nfdo " + c.field + "\n");
    ASSERT_EQ(r.answers.size(), 5u);
    EXPECT_EQ(r.answers[3]["ok"], true);
    EXPECT_EQ(r.answers[4]["value"], c.value) << r.answers[4];
  }
}

TEST(ConsoleMachine, WheelsComeWhileTimeRuns) {
  auto isrRuns = [](const Json& times) {
    for (const auto& r : times["routines"])
      if (r["routine"] == "Vek310ISR") return r["count"].get<uint64_t>();
    return uint64_t{0};
  };
  // A at 2, 4 and 6 ms, B 1 ms after each.
  Answers r = run("start\nwheel ab n=3 every=2ms\ntimes\nadvance 4.5ms\ntimes\nadvance 10ms\ntimes\n");
  ASSERT_EQ(r.answers.size(), 7u);
  EXPECT_EQ(r.answers[1]["last_ns"].get<uint64_t>() - r.answers[1]["first_ns"].get<uint64_t>(), 5'000'000u);
  EXPECT_EQ(isrRuns(r.answers[2]), 0u);
  EXPECT_EQ(isrRuns(r.answers[4]), 3u);
  EXPECT_EQ(isrRuns(r.answers[6]), 6u);
}

TEST(ConsoleReads, ParkedReadCompletesInALaterAnswer) {
  // A wheel that passes during the advance completes the parked read there.
  // The inputs are at rest, so after the first poll tick's input change
  // (read here) nothing else comes.
  Answers r = run(
      "start\ninput status=0xc0\nopen\nadvance 2ms\nread\nioctl SET_IRQ_RECORDS_DISABLED in=00\nread\n"
      "wheel b every=2ms\nadvance 5ms\n");
  ASSERT_EQ(r.answers.size(), 9u);
  EXPECT_EQ(r.answers[4]["record"]["kind"], 2) << r.answers[4];
  uint64_t id = r.answers[6]["pending"];
  EXPECT_FALSE(r.answers[7].contains("completions")) << r.answers[7];
  Json done = r.answers[8]["completions"];
  ASSERT_FALSE(done.empty()) << r.answers[5];
  EXPECT_EQ(keys(done[0]), (std::vector<std::string>{"pending", "status", "info", "record"}));
  EXPECT_EQ(done[0]["pending"], id);
  EXPECT_EQ(done[0]["status"], "0x00000000");
  EXPECT_EQ(done[0]["info"], 24);
  EXPECT_EQ(done[0]["record"]["kind"], 1);
}

TEST(ConsoleReads, CloseCancelsParkedReadsAndSaysSo) {
  Answers r = run("start\nopen\nread\nread\nclose\n");
  ASSERT_EQ(r.answers.size(), 5u);
  Json close = r.answers[4];
  EXPECT_EQ(close["status"], "0x00000000");
  ASSERT_TRUE(close.contains("completions")) << close;
  std::set<uint64_t> ids;
  for (const auto& c : close["completions"]) {
    EXPECT_EQ(c["status"], "0xc0000120");  // STATUS_CANCELLED
    EXPECT_TRUE(c["record"].is_null());
    ids.insert(c["pending"].get<uint64_t>());
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{r.answers[2]["pending"], r.answers[3]["pending"]}));
}

TEST(ConsoleIo, ExclusiveOpenAndHandles) {
  Answers r = run("start\nopen\nopen access=r\nclose\nopen access=r\nclose handle=999\n");
  ASSERT_EQ(r.answers.size(), 6u);
  EXPECT_EQ(r.answers[1]["status"], "0x00000000");
  EXPECT_NE(r.answers[2]["status"], "0x00000000");
  EXPECT_TRUE(r.answers[2]["handle"].is_null());
  EXPECT_EQ(r.answers[3]["status"], "0x00000000");  // the first handle, the last one opened
  EXPECT_EQ(r.answers[4]["status"], "0x00000000");
  EXPECT_NE(r.answers[5]["status"], "0x00000000");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ConsoleIo, ControlCodesByEitherNameOrNumber) {
  Answers r = run("start\nopen\nioctl GET_VERSION out=16\nioctl IOCTL_VEK_GET_VERSION out=16\nioctl 0x800164D8 out=16\n");
  ASSERT_EQ(r.answers.size(), 5u);
  EXPECT_EQ(r.answers[2]["out"], r.answers[3]["out"]);
  EXPECT_EQ(r.answers[2]["out"], r.answers[4]["out"]);
  EXPECT_EQ(r.answers[2]["status"], r.answers[4]["status"]);
}

// file= builds the write request's record: the name as UTF-16 under
// \??\C:\ unless it names its own path, NUL-padded, then the time.
TEST(ConsoleIo, WriteToFileTakesAName) {
  ConsoleOptions options = jsonOptions();
  options.machine.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-console-write").string();
  std::filesystem::remove_all(options.machine.platform.dataDirectory);
  Answers r = run(
      "start\nopen\nioctl SET_DIG_ENABLE in=01\nioctl SET_DIG_SAMPLE_RATE in=d1000000\n"
      "ioctl SET_DIG_MODE in=02000000\nadvance 50ms\nioctl SET_DIG_MODE in=01000000\nadvance 10ms\n"
      "ioctl DIG_WRITE_TO_FILE file=run.bin ms=20 out=4\n"
      "ioctl DIG_WRITE_TO_FILE file=\\??\\C:\\all.bin out=4\n"
      "ioctl GET_VERSION file=x.bin out=16\n"
      "ioctl DIG_WRITE_TO_FILE ms=5 out=4\n"
      "ioctl DIG_WRITE_TO_FILE in=00 file=y.bin out=4\n",
      options);
  ASSERT_EQ(r.answers.size(), 13u);
  EXPECT_EQ(r.answers[8]["status"], "0x00000000") << r.answers[8];
  EXPECT_EQ(r.answers[9]["status"], "0x00000000") << r.answers[9];
  const std::filesystem::path drive = std::filesystem::path(options.machine.platform.dataDirectory) / "C";
  ASSERT_TRUE(std::filesystem::exists(drive / "run.bin"));
  ASSERT_TRUE(std::filesystem::exists(drive / "all.bin"));
  // 20 ms at 2679 Hz: one block of 53 samples. The trim to the requested
  // time left nothing for the second request, whose file is empty.
  EXPECT_EQ(std::filesystem::file_size(drive / "run.bin"), 16u + 2 * 53);
  EXPECT_EQ(std::filesystem::file_size(drive / "all.bin"), 0u);
  for (size_t i : {10u, 11u, 12u}) {
    EXPECT_EQ(r.answers[i]["ok"], false) << r.answers[i];
  }
  EXPECT_EQ(r.exitStatus, 1);
}

// Where a name lands on the host is said only for a file the driver wrote:
// a refused name ("..", a missing folder) names no host path.
TEST(ConsoleIo, RefusedFileNamesShowNoHostPath) {
  ConsoleOptions options = jsonOptions();
  Answers r = run(
      "start\nopen\nioctl SET_DIG_ENABLE in=01\nioctl SET_DIG_MODE in=02000000\nadvance 50ms\n"
      "ioctl DIG_WRITE_TO_FILE file=..\\up.bin out=4\n"
      "ioctl DIG_WRITE_TO_FILE file=no-such-folder\\x.bin out=4\n"
      "ioctl DIG_WRITE_TO_FILE file=written.bin out=4\n",
      options);
  ASSERT_EQ(r.answers.size(), 8u);
  for (size_t i : {5u, 6u}) {
    EXPECT_NE(r.answers[i]["status"], "0x00000000") << r.answers[i];
    EXPECT_FALSE(r.answers[i].contains("file")) << r.answers[i];
  }
  EXPECT_EQ(r.answers[7]["status"], "0x00000000") << r.answers[7];
  EXPECT_EQ(r.answers[7]["file"], options.machine.platform.dataDirectory + "/C/written.bin");
}

TEST(ConsoleFaults, InjectedFailureReachesTheDriver) {
  struct Case {
    const char* fault;
    const char* status;
    std::vector<std::string> lines;  // starts of lines the log must hold
  };
  const Case cases[] = {
      {"fault WdfDriverCreate status=0xC000009A", "0xc000009a",
       {"VEK310 DriverEntry: WdfDriverCreate failed (0xc000009a"}},
      // The default status (the first the call can fail with), and the
      // second call failing, not the first.
      {"fault WdfInterruptCreate nth=2", "0xc000009a",
       {"VEK310 WdfInterruptCreate (A) OK", "VEK310 WdfInterruptCreate (B) failed (0xc000009a)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Answers r = run(std::string(c.fault) + "\nstart\nlog\n");
    ASSERT_EQ(r.answers.size(), 3u);
    EXPECT_EQ(r.answers[0]["ok"], true);
    EXPECT_EQ(r.answers[1]["status"], c.status);
    for (const auto& l : c.lines) EXPECT_TRUE(hasLine(r.answers[2]["lines"], l)) << l << "\n" << r.answers[2]["lines"];
  }
}

TEST(ConsoleText, StatusesByNameAndBytesGrouped) {
  ConsoleOptions o = jsonOptions();
  o.json = false;
  Answers r = run("start\nopen\nioctl GET_VERSION out=16\nbogus\n", o);
  EXPECT_NE(r.text.find("start: STATUS_SUCCESS\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("open: STATUS_SUCCESS, handle "), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("ioctl IOCTL_VEK_GET_VERSION: "), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("bogus: error: unknown command 'bogus'"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find('{'), std::string::npos) << r.text;
  EXPECT_EQ(r.exitStatus, 1);
}

// --- the command line ---------------------------------------------------------

struct CliRun {
  int status;
  std::string out, err;
};

CliRun cli(std::vector<const char*> args, const std::string& input = "") {
  args.insert(args.begin(), "vek-sim");
  std::istringstream in(input);
  std::ostringstream out, err;
  int st = vekSimMain(static_cast<int>(args.size()), args.data(), in, out, err, Terminal{});
  return {st, out.str(), err.str()};
}

TEST(ConsoleCli, VersionIsTheProjects) {
  CliRun r = cli({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("vek-sim ") + VEK_VERSION + "\n");
}

// A folder given as the scenario is said to be one.
TEST(ConsoleCli, TrainOfADirectorySaysSo) {
  ConsoleOptions o = jsonOptions();
  std::string dir = vek::test::processTempDir();
  Answers r = run("start\ntrain " + dir + "\n", o);
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_EQ(r.answers[1]["ok"], false);
  EXPECT_NE(r.answers[1]["error"].get<std::string>().find(dir + " is a directory; give a scenario file"),
            std::string::npos)
      << r.answers[1];
}

// A script that is no file, or whose reading fails, ends with exit 2 and
// one line; nothing waits on a FIFO's writer or reads /dev/zero for ever.
TEST(ConsoleCli, ScriptsThatCannotBeReadExitTwo) {
  const std::string fifo = vek::test::processTempDir() + "/script-fifo-" + std::to_string(::getpid());
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string script;
    std::string err;
  } cases[] = {
      {"/dev/zero", "vek-sim: /dev/zero: cannot read the script: it is not a regular file (a FIFO, device or socket)\n"},
      {fifo, "vek-sim: " + fifo + ": cannot read the script: it is not a regular file (a FIFO, device or socket)\n"},
      {"/", "vek-sim: /: cannot read the script: it is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CliRun r = cli({"run", c.script.c_str()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  CliRun mem = cli({"run", "/proc/self/mem"});
  EXPECT_EQ(mem.status, 2);
  EXPECT_EQ(mem.err.rfind("vek-sim: cannot read script '/proc/self/mem': ", 0), 0u) << mem.err;
  std::filesystem::remove(fifo);
}

TEST(ConsoleCli, BadOptionsExitTwo) {
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"bogus"},
      {"run"},
      {"run", "/nonexistent/script.vek"},
      {"console", "--board", "2017"},
      {"console", "--board", "0x100"},
      {"console", "--board"},
      {"console", "--bus-ns", "0"},
      {"console", "--bus-ns", "1000000001"},
      {"console", "--bus-ns", "18446744073709551615"},
      {"run", "/"},
      {"console", "--bus-ns", "fast"},
      {"console", "--cpus", "0"},
      {"console", "--cpus", "65"},
      {"console", "--interleave-seed"},
      {"console", "--seed"},
      {"console", "--json=yes"},
      {"console", "--frobnicate"},
      {"console", "extra"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const char* a : c) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    CliRun r = cli(c, "log\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind("vek-sim: ", 0), 0u) << r.err;
  }
}

TEST(ConsoleCli, ConsoleReadsStandardInputAndRunReadsTheScript) {
  std::string files = (std::filesystem::path(vek::test::processTempDir()) / "vek-cli-files").string();
  CliRun c = cli({"console", "--json", "--board=original", "--seed", "7", "--bus-ns", "500", "--files",
                  files.c_str()},
                 "board\n");
  EXPECT_EQ(c.status, 0);
  Json a = Json::parse(c.out);
  EXPECT_EQ(a["cmd"], "board");

  auto script = std::filesystem::path(vek::test::processTempDir()) / "vek-cli-script.vek";
  std::ofstream(script) << "# a script\nlog\nbogus\n";
  CliRun s = cli({"run", script.c_str(), "--json", "--files", files.c_str()});
  EXPECT_EQ(s.status, 1);
  std::istringstream lines(s.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(Json::accept(line)) << line;
    ++n;
  }
  EXPECT_EQ(n, 2);
}

// The bundled example on two processors, interleaved by a seed: every
// command is understood and the machine ends without a verifier report.
TEST(ConsoleCli, TheExampleRunsOnTwoProcessors) {
  std::string files = (std::filesystem::path(vek::test::processTempDir()) / "vek-cli-cpus").string();
  const std::string example = std::string(VEK_SOURCE_DIR) + "/examples/demo.vek";
  CliRun r = cli({"run", example.c_str(), "--json", "--cpus", "2", "--interleave-seed", "11", "--files",
                  files.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("verifier"), std::string::npos);
}

}  // namespace
}  // namespace vek::console
