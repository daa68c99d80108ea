// The console as a session: long commands that an interruption stops,
// progress, bounded reading, scripts that name their lines, and the
// readable form a person reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "vek/console/console.h"
#include "vek/console/format.h"
#include "vek/console/parse.h"
#include "tests/support/temp_dir.h"

namespace vek::console {
namespace {

ConsoleOptions options(bool json) {
  ConsoleOptions o;
  o.json = json;
  o.machine.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-session-files").string();
  return o;
}

// A host clock that moves one nanosecond per read: every routine run has
// some host time, whatever the host's scheduler does. The console asks for
// host times itself.
ConsoleOptions withTickingHostClock(ConsoleOptions o) {
  auto ticks = std::make_shared<std::atomic<uint64_t>>(0);
  o.machine.platform.hostClock = [ticks] { return ticks->fetch_add(1, std::memory_order_relaxed); };
  return o;
}

// One console kept across lines, answers read back one at a time.
struct Session {
  explicit Session(ConsoleOptions o = options(true)) : opts(std::move(o)), console(opts, out) {}

  Json json(const std::string& line) {
    out.str("");
    console.execute(line);
    std::string text = out.str();
    EXPECT_FALSE(text.empty()) << line;
    return Json::parse(text);
  }
  std::string text(const std::string& line) {
    out.str("");
    console.execute(line);
    return out.str();
  }
  host::Platform& platform() { return console.machine().platform(); }

  ConsoleOptions opts;
  std::ostringstream out;
  Console console;
};

// --- stopping a running command ----------------------------------------------------------------

TEST(ConsoleInterrupt, ALongAdvanceStopsAtTheSliceAfterTheFlagAndTheMachineGoesOn) {
  std::atomic<bool> flag{false};
  ConsoleOptions o = options(true);
  o.interrupt = &flag;
  Session s(o);
  ASSERT_EQ(s.json("start")["ok"], true);
  const uint64_t t0 = s.platform().now();
  // Ctrl-C as the machine sees it: at some instant of virtual time.
  const uint64_t at = t0 + 123'456'789;
  s.platform().at(at, [&] { flag = true; });
  Json a = s.json("advance 100s");
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"].get<std::string>().rfind("interrupted", 0), 0u) << a;
  uint64_t now = a["now_ns"];
  EXPECT_GE(now, at);
  EXPECT_LE(now, at + kAdvanceSliceNs);
  EXPECT_EQ(now, s.platform().now());
  EXPECT_TRUE(s.console.lastInterrupted());
  EXPECT_FALSE(flag.load());  // taken by the command it stopped
  // Understood, only stopped: the exit status stays 0, and time goes on
  // from where it stopped with the poll line still running.
  EXPECT_EQ(s.console.exitStatus(), 0);
  auto pollRuns = [&] {
    Json times = s.json("times");
    for (const auto& r : times["routines"])
      if (r["routine"] == "Vek310PollISR") return r["count"].get<uint64_t>();
    return uint64_t{0};
  };
  uint64_t polls = pollRuns();
  EXPECT_EQ(polls, (now - t0) / 1'000'000);
  Json next = s.json("advance 5ms");
  EXPECT_EQ(next["ok"], true);
  EXPECT_FALSE(s.console.lastInterrupted());
  EXPECT_EQ(next["now_ns"].get<uint64_t>(), now + 5'000'000);
  EXPECT_EQ(pollRuns(), polls + 5);
}

TEST(ConsoleInterrupt, ALongSeriesOfRaisesStopsBetweenChunks) {
  std::atomic<bool> flag{false};
  ConsoleOptions o = options(true);
  o.interrupt = &flag;
  Session s(o);
  s.json("start");
  flag = true;  // pressed before the series: it stops after its first chunk
  Json a = s.json("irq a n=5000");
  EXPECT_EQ(a["ok"], false);
  EXPECT_NE(a["error"].get<std::string>().find("interrupted after 1000 of 5000"), std::string::npos) << a;
  EXPECT_EQ(s.json("fdo irqACount")["value"], 1000);
  EXPECT_EQ(s.json("irq a n=5")["ok"], true);
  EXPECT_EQ(s.json("fdo irqACount")["value"], 1005);
}

TEST(ConsoleInterrupt, ProgressOnlyForAdvancesLongerThanASlice) {
  struct Call {
    uint64_t done, total;
    bool last;
  };
  std::vector<Call> calls;
  ConsoleOptions o = options(true);
  o.progress = [&](uint64_t done, uint64_t total, bool last) { calls.push_back({done, total, last}); };
  Session s(o);
  s.json("advance 10ms");
  EXPECT_TRUE(calls.empty());
  s.json("advance 35ms");
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].done, (i + 1) * kAdvanceSliceNs);
    EXPECT_EQ(calls[i].total, 35'000'000u);
    EXPECT_FALSE(calls[i].last);
  }
  EXPECT_EQ(calls.back().done, 35'000'000u);
  EXPECT_TRUE(calls.back().last);
}

TEST(ConsoleInterrupt, OverflowingAdvancesAreRefusedAndTimeStays) {
  // From any instant after boot these pass the end of 64-bit nanoseconds.
  for (const char* line : {"advance 18446744073709ms", "advance 18446744073709551615ns", "advance 18446744073.709551s"}) {
    SCOPED_TRACE(line);
    Session s;
    s.json("start");
    uint64_t before = s.platform().now();
    ASSERT_GT(before, 0u);
    Json a = s.json(line);
    EXPECT_EQ(a["ok"], false);
    EXPECT_NE(a["error"].get<std::string>().find("end of virtual time"), std::string::npos) << a;
    EXPECT_EQ(s.platform().now(), before);
    EXPECT_EQ(s.console.exitStatus(), 1);
  }
}

// --- the command line ---------------------------------------------------------------------------

struct CliRun {
  int status;
  std::string out, err;
};

CliRun cli(std::vector<std::string> args, const std::string& input = "", Terminal t = {}) {
  args.insert(args.begin(), "vek-sim");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in(input);
  std::ostringstream out, err;
  int st = vekSimMain(static_cast<int>(argv.size()), argv.data(), in, out, err, t);
  return {st, out.str(), err.str()};
}

std::string files() { return (std::filesystem::path(vek::test::processTempDir()) / "vek-session-files").string(); }

std::string scriptFile(const std::string& name, const std::string& text) {
  auto path = std::filesystem::path(vek::test::processTempDir()) / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(ConsoleCliLines, AnOverLongLineIsAnsweredAndTheNextLineStillRuns) {
  std::string input = std::string(3 * kMaxLineBytes, 'a') + " tail\r\nlog\r\n" + std::string(kMaxLineBytes, 'b') + "\n";
  CliRun r = cli({"console", "--json", "--files", files()}, input);
  std::istringstream lines(r.out);
  std::vector<Json> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(Json::parse(l));
  ASSERT_EQ(answers.size(), 3u) << r.out.substr(0, 400);
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_NE(answers[0]["error"].get<std::string>().find("line too long"), std::string::npos);
  EXPECT_LT(answers[0].dump().size(), 400u);  // the line is not echoed back
  EXPECT_EQ(answers[1]["cmd"], "log");        // the "\r" of "\r\n" is not part of it
  EXPECT_EQ(answers[1]["ok"], true);
  // A line of exactly the limit is read whole (and is an unknown command).
  EXPECT_NE(answers[2]["error"].get<std::string>().find("unknown command"), std::string::npos);
  EXPECT_EQ(r.status, 1);
}

TEST(ConsoleCliLines, ScriptErrorsNameTheirLineAndReadableRunsEchoEachCommand) {
  std::string script = scriptFile("vek-session-lines.vek", "# setup\nstart   # comment\n\nbogus now\nadvance 1ms\n");
  CliRun json = cli({"run", script, "--json", "--files", files()});
  std::istringstream lines(json.out);
  std::vector<Json> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(Json::parse(l));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].contains("line"));
  std::vector<std::string> keys;
  for (auto it = answers[1].begin(); it != answers[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "ok", "line", "error"}));
  EXPECT_EQ(answers[1]["line"], 4);
  EXPECT_EQ(json.status, 1);

  CliRun text = cli({"run", script, "--files", files()});
  EXPECT_NE(text.out.find("> start\nstart: STATUS_SUCCESS\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("> bogus now\nline 4: bogus: error: unknown command 'bogus'"), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("# setup"), std::string::npos);  // comment lines have no answer to precede

  // The interactive console echoes nothing: the person typed it.
  CliRun typed = cli({"console", "--files", files()}, "start\n");
  EXPECT_EQ(typed.out, "start: STATUS_SUCCESS\n");
}

TEST(ConsoleCliLines, CtrlCWhileWaitingForInputEndsASessionWithoutATerminal) {
  std::atomic<bool> flag{true};
  Terminal t;
  t.interrupt = &flag;
  CliRun r = cli({"console", "--json", "--files", files()}, "", t);
  EXPECT_EQ(r.status, 130);
  EXPECT_TRUE(r.out.empty());
}

// --- the readable form --------------------------------------------------------------------------

TEST(ConsoleReadable, ListingsHaveHeadersAndSayWhenEmpty) {
  Session s(options(false));
  struct Case {
    const char* line;
    const char* says;
  };
  const Case before[] = {
      {"times", "times: nothing recorded"},
      {"log", "log: nothing new"},
      {"fault", "fault: nothing armed"},
      {"ports", "ports: no accesses"},
  };
  for (const auto& c : before) EXPECT_EQ(s.text(c.line).rfind(c.says, 0), 0u) << c.line;
  s.text("fault WdfInterruptCreate nth=4 status=INSUFFICIENT_RESOURCES");
  s.text("start");
  s.text("advance 1ms");
  const std::pair<const char*, const char*> after[] = {
      {"times", "^times: [0-9]+ routines?\n  Vek310PollISR \\(irql 11\\): "},
      {"log", "^log: [0-9]+ lines\nVEK310 DriverEntry"},
      {"ports", "^ports: [0-9]+ accesses\n  [0-9]+ ns  (in|out)8 0x3"},
      // Three interrupts were created, so the fourth call is the next.
      {"fault", "^fault: 1 fault armed\n  WdfInterruptCreate: the next call fails with STATUS_INSUFFICIENT_RESOURCES\n$"},
  };
  for (const auto& [line, pattern] : after) {
    std::string t = s.text(line);
    EXPECT_TRUE(std::regex_search(t, std::regex(pattern))) << line << "\n" << t.substr(0, 300);
  }
}

TEST(ConsoleReadable, WheelTicksShowMillisecondsInTheClockModeInEffect) {
  struct Case {
    const char* mode;  // SET_CLOCK_MODE input
    unsigned ticksPerMs;
  };
  const Case cases[] = {{"00000000", 50}, {"01000000", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Session s(options(false));
    for (const char* l : {"start", "open", "ioctl SET_IRQ_RECORDS_DISABLED in=00"}) s.text(l);
    s.text(std::string("ioctl SET_CLOCK_MODE in=") + c.mode);
    s.text("input clock=12345");
    s.text("irq a");
    std::string read = s.text("read");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(read, m, std::regex("WHEEL_A at ([0-9]+) ticks \\(([0-9]+)\\.([0-9]{3}) ms\\)")))
        << read;
    uint64_t ticks = std::stoull(m[1]);
    uint64_t us = std::stoull(m[2]) * 1000 + std::stoull(m[3]);
    EXPECT_EQ(us, ticks * 1000 / c.ticksPerMs);
  }
}

TEST(ConsoleReadable, RepliesAreDecoded) {
  Session s(options(false));
  s.text("start");
  s.text("open");
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"ioctl GET_VERSION out=16", "  board 2 (2015 VEK310), FPGA revision 0x17, driver "},
      {"ioctl GET_VERSION_ANY_ACCESS out=16", "  board 2 (2015 VEK310)"},
      {"ioctl GET_WD_COUNTS out=28", "  A 0, B 0, C events 0, pending high mark 0, polls "},
      {"ioctl READ_CLOCK out=12", " ticks ("},
      {"ioctl GET_C_EVENT_MODE out=8", "  mode 0 (off), time "},
      {"ioctl GET_GAIN in=00000000 out=4", "  segment 0, position "},
      {"ioctl GET_CLOCK_MODE out=4", "  clock mode 0 (50 ticks a ms)"},
      {"ioctl GET_INPUT_CHANGE_COUNT out=4", "  value 0 (0x0)"},
  };
  for (const auto& c : cases) {
    std::string t = s.text(c.line);
    EXPECT_NE(t.find(c.says), std::string::npos) << c.line << "\n" << t;
  }
}

TEST(ConsoleReadable, AParkedControlRequestShowsItsBytesWhenItCompletes) {
  Session s(options(false));
  for (const char* l : {"start", "open", "sleep"}) s.text(l);
  // Outside D0 the framework holds the request until the device is back.
  std::string parked = s.text("ioctl GET_VERSION out=16");
  ASSERT_NE(parked.find("pending #"), std::string::npos) << parked;
  std::string resumed = s.text("resume");
  EXPECT_NE(resumed.find("STATUS_SUCCESS, 16 bytes\n    02000000 17000000"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("    board 2 (2015 VEK310)"), std::string::npos) << resumed;
}

TEST(ConsoleListings, CodesCarryTheirBuffersAndTheAccessTheirBitsSay) {
  Session s;
  Json all = s.json("codes")["codes"];
  ASSERT_EQ(all.size(), 75u);
  for (const auto& c : all) {
    SCOPED_TRACE(c["name"].get<std::string>());
    uint32_t code = static_cast<uint32_t>(std::stoul(c["code"].get<std::string>(), nullptr, 16));
    const char* access[] = {"any", "read", "write", "read-write"};
    EXPECT_EQ(c["access"], access[(code >> 14) & 3]);
    for (const char* k : {"input", "output"}) {
      std::string v = c[k];
      EXPECT_TRUE(v == "-" || std::regex_match(v, std::regex("(>=|=)[0-9]+"))) << v;
    }
  }
  Json v = s.json("codes GET_VERSION")["codes"];
  ASSERT_EQ(v.size(), 2u);  // GET_VERSION and GET_VERSION_ANY_ACCESS
  EXPECT_EQ(v[0]["output"], "=16");
  EXPECT_EQ(v[0]["returns"], 16);
}

// The table against the driver: every query that takes no input, asked with
// the output size the table gives, succeeds with the bytes it says.
TEST(ConsoleListings, EveryQueryWithoutInputReturnsTheBytesItsRowSays) {
  Session s;
  s.json("start");
  s.json("open");
  Json codes = s.json("codes");
  size_t asked = 0;
  for (const auto& c : codes["codes"]) {
    std::string name = c["name"];
    if (c["input"] != "-" || c["returns"] == 0) continue;
    ++asked;
    SCOPED_TRACE(name);
    uint64_t n = c["returns"];
    Json a = s.json("ioctl " + name + " out=" + std::to_string(n));
    // The digitizer's codes answer only on a board that has one.
    if (name.find("_DIG_") != std::string::npos && a["status"] == "0xc0000010") continue;
    EXPECT_EQ(a["status"], "0x00000000") << a;
    EXPECT_EQ(a["info"], n) << a;
  }
  EXPECT_GT(asked, 20u);  // the table was read, not skipped
}

TEST(ConsoleListings, TimesGivesTheDistributionAndHostTimePerRoutine) {
  Session s(withTickingHostClock(options(true)));
  ASSERT_EQ(s.json("start")["ok"], true);
  ASSERT_EQ(s.json("advance 20ms")["ok"], true);
  Json times = s.json("times");
  ASSERT_FALSE(times["routines"].empty()) << times;
  bool pollSeen = false;
  for (const auto& r : times["routines"]) {
    for (const char* field : {"median_ns", "p99_ns", "host_total_ns", "host_max_ns"})
      ASSERT_TRUE(r.contains(field) && r[field].is_number_unsigned()) << field << " in " << r;
    EXPECT_LE(r["median_ns"].get<uint64_t>(), r["p99_ns"].get<uint64_t>()) << r;
    EXPECT_LE(r["p99_ns"].get<uint64_t>(), r["max_ns"].get<uint64_t>()) << r;
    EXPECT_LE(r["host_max_ns"].get<uint64_t>(), r["host_total_ns"].get<uint64_t>()) << r;
    if (r["routine"] == "Vek310PollISR") {
      pollSeen = true;
      EXPECT_GT(r["host_total_ns"].get<uint64_t>(), 0u) << r;
    }
  }
  EXPECT_TRUE(pollSeen) << times;
  Session r(withTickingHostClock(options(false)));
  r.text("start");
  r.text("advance 20ms");
  const std::string text = r.text("times");
  EXPECT_TRUE(std::regex_search(
      text, std::regex("  Vek310PollISR \\(irql 11\\): [0-9]+ runs, median [0-9]+ ns, p99 [0-9]+ ns, max [0-9]+ ns, "
                       "total [0-9]+ ns; host [0-9]+ ns, host max [0-9]+ ns\n")))
      << text;
}

// Passive routines come in a list of their own, after the raised ones: the
// raised list keeps its fields and holds no passive routine.
TEST(ConsoleListings, TimesListsPassiveRoutinesApartWithTheirHostTime) {
  const char* const script[] = {"start", "open", "ioctl GET_VERSION out=16", "advance 2ms"};
  Session s(withTickingHostClock(options(true)));
  for (const char* l : script) ASSERT_NE(s.json(l)["ok"], false) << l;
  Json times = s.json("times");
  ASSERT_TRUE(times.contains("passive_routines")) << times;
  const std::vector<std::string> raisedKeys = {"count",   "histogram", "host_max_ns", "host_total_ns", "irql",
                                               "max_ns",  "median_ns", "p99_ns",      "routine",       "total_ns"};
  for (const auto& r : times["routines"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, raisedKeys) << r;
  }
  struct Case {
    const char* routine;  // ran at passive level in the script
  };
  const Case cases[] = {{"Vek310EvtDeviceAdd"}, {"Vek310EvtDeviceFileCreate"}, {"Vek310EvtIoDeviceControl"}};
  for (const auto& c : cases) {
    const Json* found = nullptr;
    for (const auto& r : times["passive_routines"])
      if (r["routine"] == c.routine) found = &r;
    ASSERT_NE(found, nullptr) << c.routine << " in " << times["passive_routines"];
    const Json& r = *found;
    for (const char* field : {"count", "max_ns", "total_ns", "host_total_ns", "host_max_ns"})
      ASSERT_TRUE(r.contains(field) && r[field].is_number_unsigned()) << field << " in " << r;
    EXPECT_EQ(r["count"], 1u) << r;
    EXPECT_GT(r["host_total_ns"].get<uint64_t>(), 0u) << r;
    EXPECT_EQ(r["host_max_ns"], r["host_total_ns"]) << r;
    for (const auto& raised : times["routines"]) EXPECT_NE(raised["routine"], c.routine);
  }
  Session t(withTickingHostClock(options(false)));
  for (const char* l : script) t.text(l);
  const std::string text = t.text("times");
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^times: [0-9]+ routines?\n(  .* \\(irql [0-9]+\\): .*\n)+passive: [0-9]+ routines\n")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  Vek310EvtDeviceFileCreate: 1 runs; host [0-9]+ ns, host max "
                                                 "[0-9]+ ns\n")))
      << text;
}

TEST(ConsoleListings, FdoWithoutAFieldListsTheFieldsWithoutADevice) {
  Session s;
  Json f = s.json("fdo")["fields"];
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0]["name"], "portBaseAddress");
  bool shadow = false;
  for (const auto& e : f)
    if (e["name"] == "portShadow") shadow = e["type"] == "u8[32]" && e["size"] == 32;
  EXPECT_TRUE(shadow);
}

// The short session of the README, as a newcomer types it: every command is
// understood and the read it parks completes.
TEST(ConsoleReadme, TheShortSessionRunsAsShown) {
  std::ifstream readme(std::string(VEK_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "README.md";
  std::string line, script;
  bool in = false;
  while (std::getline(readme, line)) {
    if (line.find("A short session") != std::string::npos) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.rfind("    ", 0) == 0) script += line.substr(4) + "\n";
    else if (!script.empty()) break;
  }
  ASSERT_NE(script.find("\nread"), std::string::npos) << script;
  ScriptResult r = runScript(script, options(true));
  EXPECT_EQ(r.exitStatus, 0) << r.output.substr(0, 2000);
  std::istringstream answers(r.output);
  std::optional<uint64_t> parked;
  bool completed = false;
  for (std::string l; std::getline(answers, l);) {
    Json a = Json::parse(l);
    EXPECT_EQ(a["ok"], true) << l.substr(0, 300);
    if (a["cmd"] == "read") {
      if (a.contains("pending")) parked = a["pending"].get<uint64_t>();
      else completed = true;
    }
    if (parked && a.contains("completions"))
      for (const auto& c : a["completions"])
        if (c["pending"] == *parked && c["status"] == "0x00000000" && !c["record"].is_null()) completed = true;
  }
  EXPECT_TRUE(completed) << r.output.substr(0, 2000);
}

}  // namespace
}  // namespace vek::console
