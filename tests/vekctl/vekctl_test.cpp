// vekctl against the simulator: each command on a machine in the test's
// process ("sim:") or behind a device server ("unix:"), its output and its
// exit code, refusals and a device another client holds among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/rig.h"
#include "vek/samplefile/commands.h"
#include "vek/ctl/vekctl.h"
#include "vek/tool/cli.h"
#include "vek/version.h"

namespace vek::ctl {
namespace {

using client::test::SocketRig;
using client::test::TempDir;

enum class Where {
  Sim,          // sim:files=DIR, the 2015 board
  SimOriginal,  // sim:board=original
  Server,       // unix: a vek-sim serve in this process
  ServerHeld,   // the same, with the device already open by another client
};

struct Outcome {
  int exit = 0;
  std::string out, err;
  std::filesystem::path files;
};

struct Case {
  const char* name;
  Where where;
  std::vector<std::string> args;
  int exit;
  std::vector<std::string> out;  // each must appear on standard output, in this order
  std::string err;               // must appear on standard error ("" : it stays empty)
  bool interrupted = false;      // Ctrl-C already pressed
  std::function<void(const Outcome&)> check = nullptr;
  // Server cases: run on the served machine before vekctl opens it.
  std::function<void(sim::Machine&)> setup = nullptr;
};

// gtest prints the case by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A wheel-A interrupt 100 ms of virtual time from now, inside vekctl's run.
void wheelSoon(sim::Machine& m) { m.raiseAt(sim::InterruptLine::A, m.platform().now() + 100'000'000); }

// The Ctrl-C flag of the case being run, for a machine that presses it.
std::atomic<bool>* gInterrupted = nullptr;

// Ctrl-C 300 ms of virtual time from now, while vekctl waits.
void interruptSoon(sim::Machine& m) {
  m.platform().at(m.platform().now() + 300'000'000, [] { gInterrupted->store(true); });
}

// The board clock (50 ticks a ms) 50 ms before it wraps, then wheelSoon.
void clockWrapsThenWheel(sim::Machine& m) {
  m.board().setClock(0xFFFFFFFFu - 50u * 50u);
  wheelSoon(m);
}


constexpr int kBusy = kExitDeviceBase + VEK_E_BUSY;
constexpr int kInvalidRequest = kExitDeviceBase + VEK_E_INVALID_REQUEST;
constexpr int kInvalidParameter = kExitDeviceBase + VEK_E_INVALID_PARAMETER;
constexpr int kNotSupported = kExitDeviceBase + VEK_E_NOT_SUPPORTED;
constexpr int kBadPath = kExitDeviceBase + VEK_E_BAD_PATH;
constexpr int kNoDevice = kExitDeviceBase + VEK_E_NO_DEVICE;

// Every --json answer is JSON: one document, or one per line (watch).
void expectJson(const std::string& out) {
  if (nlohmann::json::accept(out)) return;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

const Case kCases[] = {
    {"InfoNamesBoardAndDriver", Where::Sim, {"info"}, 0,
     {"transport: sim", "board: 2015 (VEK310)", "fpgaRevision: 0x", "driverVersion: 2.2.11", "counters:", "pollInterrupts: "}, ""},
    {"InfoJsonOnTheOriginalBoard", Where::SimOriginal, {"--json", "info"}, 0,
     {"\"board\": 0", "\"fpgaRevision\": -1", "\"driverVersion\": \"2.2.11\""}, ""},
    {"StatusAfterOpen", Where::Sim, {"status"}, 0,
     // Open sets bits 5-7 of the output register; initialisation bits 4-5 of register 2.
     {"inputs:", "outputs:", "output: 0xE0", "io2: 0011", "readers:", "on: off", "leds: not readable", "train:", "ready: off", "wheelRecords: off"}, ""},
    {"PotsGetAll", Where::Sim, {"pots"}, 0,
     {"gain:", "segment0: 50", "segment1: 50", "threshold:", "null:"}, ""},
    {"PotsSetBothSegments", Where::Sim, {"pots", "set", "threshold", "both", "70"}, 0,
     {"threshold:", "segment0: 70", "segment1: 70"}, ""},
    {"PotsStepDown", Where::Sim, {"--json", "pots", "step", "gain", "1", "-8"}, 0, {"\"segment1\": 42"}, ""},
    {"PotsCentre", Where::Sim, {"pots", "centre"}, 0, {"gain:", "segment0: 50"}, ""},
    {"PotsSetOutOfRangeRefused", Where::Sim, {"pots", "set", "gain", "0", "100"}, kInvalidParameter, {},
     "pot set: a value is out of range"},
    {"PotsNullSetRefusedOnTheOriginalBoard", Where::SimOriginal, {"pots", "set", "null", "0", "10"}, kInvalidRequest, {},
     "STATUS_INVALID_DEVICE_REQUEST"},
    {"PotsRefusalAsJson", Where::SimOriginal, {"--json", "pots", "set", "null", "0", "10"}, kInvalidRequest,
     {"\"request\": \"pot set\"", "\"error\": \"invalid-request\"", "\"statusName\": \"STATUS_INVALID_DEVICE_REQUEST\"",
      "\"exitCode\": 16"},
     "pot set"},
    {"PotsUnknownNameIsUsage", Where::Sim, {"pots", "set", "volume", "0", "10"}, kExitUsage, {}, "unknown pot"},
    {"LedHeldForItsTime", Where::Sim, {"leds", "3", "2", "--hold", "0.01"}, 0,
     {"led: 3", "state: 2 (lit in bank 0 only)", "held: for 10 ms"}, ""},
    {"LedOutOfRangeRefused", Where::Sim, {"leds", "6", "0", "--hold", "0.01"}, kInvalidParameter, {}, "led:"},
    {"RegReadAll", Where::Sim, {"reg", "read"}, 0, {"registers:", "0x00: ", "0x06: 0xE0", "0x1F: "}, ""},
    {"RegReadOne", Where::Sim, {"--json", "reg", "read", "0x06"}, 0, {"\"0x06\": 224"}, ""},
    {"RegReadPastTheWindowIsUsage", Where::Sim, {"reg", "read", "0x20"}, kExitUsage, {}, "above 0x1F"},
    // The update lands at a poll tick: the image read back shows it.
    {"RegWriteLandsAtThePollTick", Where::Sim, {"reg", "write", "0x01", "0x05"}, 0,
     {"offset: 0x01", "and: 0x00", "or: 0x05", "image: 0x05"}, ""},
    // Register 2 holds 0x30 after initialisation: the AND keeps those bits.
    {"RegWriteKeepsMaskedBits", Where::Sim, {"reg", "write", "0x02", "0x40", "--and", "0x3F"}, 0, {"image: 0x70"}, ""},
    // The driver refuses every other register as an "invalid parameter":
    // said as what it is, with the registers it does write.
    {"RegWriteToAReadOnlyRegisterIsUsage", Where::Sim, {"reg", "write", "0x00", "0x01"}, kExitUsage, {},
     "register 0x00 is not writable; the driver writes 0x01 (RF reader outputs), 0x02 and 0x06 (bits 4-7 only), 0x13"},
    {"RegWriteOutsideTheWindowIsUsage", Where::Sim, {"reg", "write", "0x40", "0x01"}, kExitUsage, {}, "not writable"},
    {"ClockModeSet", Where::Sim, {"clock", "--mode", "200"}, 0, {"clock: ", "ticksPerMs: 200", "autoReset: "}, ""},
    {"ClockModeNotAModeIsUsage", Where::Sim, {"clock", "--mode", "100"}, kExitUsage, {}, "50 or 200"},
    {"CountsGet", Where::Sim, {"counts"}, 0, {"counts:", "irqA: 0", "inputChanges: ", "lastInputChangeTimestamp: "}, ""},
    {"CountsResetThroughTheServer", Where::Server, {"counts", "reset"}, 0, {"pollInterrupts: 0"}, ""},
    // An open reports the first poll ticks' input changes, then the keep-alive after 30 s:
    // the timer's 30th expiry runs on the 15.625 ms clock tick after it is due.
    {"WatchCountBound", Where::Sim, {"watch", "--count", "3"}, 0,
     {"1 ms  input-change  presence ", ", inputs 0x", ", outputs 0x", "3 ms  input-change", "30014 ms  keep-alive",
      "events: 3", "end: count"}, ""},
    {"WatchSecondsBound", Where::Sim, {"--json", "watch", "--seconds", "1"}, 0,
     {"\"kind\":\"input-change\"", "{\"summary\":{\"events\":2,\"end\":\"time\"}}"}, ""},
    {"WatchInterrupted", Where::Sim, {"watch"}, 0, {"events: 0", "end: interrupt"}, "", true},
    {"WatchThroughTheServer", Where::Server, {"watch", "--seconds", "0.5"}, 0, {"end: time"}, ""},
    // watch switches the wheel records on (they are off after every open)...
    {"WatchShowsAWheel", Where::Server, {"watch", "--seconds", "0.5"}, 0, {"ms  wheel-A       wheel 1, status 0x", "end: time"}, "", false,
     nullptr, wheelSoon},
    // The board clock wraps 50 ms into the watch: the wheel at 100 ms is
    // stamped 50 ms, after input changes near 85899 ms, and is noted.
    {"WatchNotesTimesStartingAgain", Where::Server, {"watch", "--seconds", "0.5"}, 0,
     {"85899296 ms  input-change", "-- times start again near 0: the board clock was reset or wrapped", "ms  wheel-A",
      "end: time"},
     "", false, nullptr, clockWrapsThenWheel},
    {"WatchJsonDecodes", Where::Server, {"--json", "watch", "--seconds", "0.5"}, 0,
     {"\"kind\":\"input-change\"", "\"ms\":85899296,", "\"presence\":", "\"clockSync\":", "\"outputs\":",
      "\"kind\":\"wheel-A\"", "\"ms\":", "\"clockReset\":true"},
     "", false, nullptr, clockWrapsThenWheel},
    // ...and --no-wheels leaves them off.
    {"WatchWithoutWheels", Where::Server, {"watch", "--seconds", "0.5", "--no-wheels"}, 0, {"end: time"}, "", false,
     [](const Outcome& o) { EXPECT_EQ(o.out.find("wheel-A"), std::string::npos) << o.out; }, wheelSoon},
    {"RecordWritesTheSampleFile", Where::Sim, {"--json", "record", "0.2", "C:\\rec.vks"}, 0,
     {"\"file\": \"C:\\\\rec.vks\"", "\"rateHz\": 2679"}, "", false,
     [](const Outcome& o) {
       auto j = nlohmann::json::parse(o.out);
       auto size = std::filesystem::file_size(o.files / "C" / "rec.vks");
       EXPECT_EQ(j["bytes"].get<uint64_t>(), size);
       // 0.2 s at 2679 Hz, two bytes a sample and a header per block.
       EXPECT_GE(j["samplesStored"].get<uint64_t>(), 500u);
       EXPECT_GE(size, 2u * 500u + VEK_SAMPLE_BLOCK_HEADER_SIZE);
       EXPECT_FALSE(j.contains("warning"));
     }},
    // A rate that rounds to register 255 samples nothing: said, not hidden.
    {"RecordAtARateThatTakesNoSample", Where::Sim, {"record", "0.1", "C:\\slow.vks", "--rate", "1000"}, 0,
     {"bytes: 0", "warning: no samples were taken: the rate in force is 0 Hz; no file written"}, "", false,
     [](const Outcome& o) { EXPECT_FALSE(std::filesystem::exists(o.files / "C" / "slow.vks")); }},
    // The original board has no digitizer.
    {"RecordRefusedOnTheOriginalBoard", Where::SimOriginal, {"record", "0.1", "C:\\x.vks"}, kInvalidRequest, {},
     "digitizer enable: the device does not serve this request"},
    // 16 s at the table's fastest rate (69746 Hz) is more than the ring's
    // 1048575 samples: said at the start and in the report.
    {"RecordLongerThanTheRingWarns", Where::Sim, {"record", "16", "C:\\long.vks", "--rate", "69746"}, 0,
     {"rateHz: 69746", "warning: 16.000 s at 69746 Hz is more than the driver's ring holds (1048575 samples, 15.034 s): "
      "only the last 15.034 s are kept"},
     "vekctl: warning: 16.000 s at 69746 Hz is more than the driver's ring holds"},
    // Ctrl-C (or SIGTERM) before a sample was taken: no empty file, which
    // readers would refuse as no recording; said so.
    {"RecordInterruptedAtOnceWritesNoFile", Where::Sim, {"record", "10", "C:\\cut-short.vks"}, 0,
     {"bytes: 0", "ended: interrupted", "warning: no samples were taken: interrupted at once; no file written"}, "", true,
     [](const Outcome& o) { EXPECT_FALSE(std::filesystem::exists(o.files / "C" / "cut-short.vks")); }},
    // Ctrl-C (or SIGTERM) in the middle of the wait: the digitizer is
    // stopped and what it holds written, a sound file, said to be shorter.
    {"RecordInterruptedWritesASoundFile", Where::Server, {"record", "10", "C:\\cut-short.vks"}, 0,
     {"ended: interrupted", "warning: interrupted: the file holds the samples up to the interruption"}, "", false,
     [](const Outcome& o) {
       std::ostringstream out, err;
       EXPECT_EQ(samplefile::runVerify((o.files / "C" / "cut-short.vks").string(), out, err), 0) << out.str() << err.str();
       EXPECT_NE(out.str().find("sound"), std::string::npos) << out.str();
     },
     interruptSoon},
    {"RecordIntoAMissingDirectory", Where::Sim, {"record", "0.05", "C:\\no-such-dir\\x.vks"}, kExitDeviceBase + VEK_E_IO,
     {}, "vekctl: write file: the folder for the file does not exist (STATUS_OBJECT_PATH_NOT_FOUND"},
    // A name the driver refuses is the name's problem, not a missing device.
    {"RecordToANameTheDriverRefuses", Where::Sim, {"record", "0.05", "C:\\..\\up.vks"}, kExitDeviceBase + VEK_E_IO,
     {}, "vekctl: write file: the driver cannot create a file of that name"},
    {"DigShowsRateAndStatistics", Where::Sim, {"dig"}, 0,
     {"enabled: off", "rateRegister: 209", "rateHz: 2679 Hz", "mode: stopped", "flags: 0x00", "statistics:",
      "samplesHarvested: 0"},
     ""},
    {"DigRunsForItsHold", Where::Sim, {"--json", "dig", "--enable", "on", "--rate-register", "200", "--mode", "running", "--hold", "0.1"}, 0,
     {"\"enabled\": true", "\"rateRegister\": 200", "\"mode\": \"running\""}, "", false,
     [](const Outcome& o) {
       auto j = nlohmann::json::parse(o.out);
       EXPECT_GT(j["statistics"]["samplesHarvested"].get<uint64_t>(), 0u);
     }},
    // Register values outside 5-255 are refused before anything is sent.
    {"DigRateRegisterBelowTheTableIsUsage", Where::Sim, {"dig", "--enable", "on", "--rate-register", "4"}, kExitUsage, {},
     "not in range 5 to 255"},
    {"DigRateRegisterAboveAByteIsUsage", Where::Sim, {"dig", "--enable", "on", "--rate-register", "256"}, kExitUsage, {},
     "not in range 5 to 255"},
    {"DigRateRefusedWhileDisabled", Where::Sim, {"dig", "--rate-register", "200"}, kInvalidRequest, {}, "digitizer rate"},
    {"DigModeUnknownIsUsage", Where::Sim, {"dig", "--enable", "on", "--mode", "fast"}, kExitUsage, {}, "unknown digitizer mode"},
    {"DigModeNotSupportedOnTheOriginalBoard", Where::SimOriginal, {"dig", "--mode", "running"}, kNotSupported, {},
     "digitizer mode: not supported"},
    {"DigRefusedOnTheOriginalBoard", Where::SimOriginal, {"dig"}, kInvalidRequest, {}, "digitizer enable"},
    {"InfoThroughTheServer", Where::Server, {"info"}, 0, {"transport: unix", "board: 2015 (VEK310)"}, ""},
    {"DeviceHeldByAnotherClient", Where::ServerHeld, {"info"}, kBusy, {}, "open: "},
    {"DeviceHeldAsJson", Where::ServerHeld, {"--json", "status"}, kBusy, {"\"error\": \"busy\"", "\"exitCode\": 14"}, "open"},
    {"NoServerAtTheSocket", Where::Server, {"--device", "unix:/nonexistent/vek.sock", "info"}, kNoDevice, {}, "open: "},
    {"PathOfNoTransport", Where::Sim, {"--device", "tcp:board", "info"}, kBadPath, {}, "open: "},
    // Every wait is bounded: a duration of none, a negative one or one past a day is refused.
    {"WatchNegativeSecondsIsUsage", Where::Sim, {"watch", "--seconds", "-1"}, kExitUsage, {}, "not in range 0.001"},
    {"RecordZeroSecondsIsUsage", Where::Sim, {"record", "0", "C:\\x.vks"}, kExitUsage, {}, "not in range 0.001"},
    {"LedHoldPastADayIsUsage", Where::Sim, {"leds", "1", "1", "--hold", "1e9"}, kExitUsage, {}, "not in range 0.001"},
    // NaN compares false with both ends of a range: refused as not finite,
    // not held for ever.
    {"LedHoldNaNIsUsage", Where::Sim, {"leds", "0", "0", "--hold", "nan"}, kExitUsage, {}, "--hold: SECONDS must be a finite number, not nan"},
    {"WatchInfiniteSecondsIsUsage", Where::Sim, {"watch", "--seconds", "inf"}, kExitUsage, {}, "must be a finite number"},
    {"RecordNaNSecondsIsUsage", Where::Sim, {"record", "NaN", "C:\\x.vks"}, kExitUsage, {}, "must be a finite number"},
    {"DigHoldMinusInfinityIsUsage", Where::Sim, {"dig", "--hold", "-inf"}, kExitUsage, {}, "must be a finite number"},
    {"WatchNegativeCountIsUsage", Where::Sim, {"watch", "--count", "-1"}, kExitUsage, {}, "--count: COUNT is a whole number, 0 or more, not -1"},
    {"LedHoldNotANumberIsUsage", Where::Sim, {"leds", "0", "0", "--hold", "soon"}, kExitUsage, {}, "SECONDS is a number"},
    // A name the driver cannot open is refused before the recording, not after it.
    {"RecordToARelativeNameIsUsage", Where::Sim, {"record", "1", "train.vks"}, kExitUsage, {}, "Windows path"},
    {"RecordToAnObjectManagerName", Where::Sim, {"record", "0.05", "\\??\\C:\\om.vks"}, 0, {"bytes: "}, "", false,
     [](const Outcome& o) { EXPECT_TRUE(std::filesystem::exists(o.files / "C" / "om.vks")); }},
    {"NoCommandIsUsage", Where::Sim, {}, kExitUsage, {}, "subcommand is required"},
    {"UnknownOptionIsUsage", Where::Sim, {"info", "--frobnicate"}, kExitUsage, {}, "frobnicate"},
    {"HelpListsTheCommands", Where::Sim, {"--help"}, 0, {"info", "status", "pots", "leds", "reg", "clock", "counts", "watch", "record", "dig"}, ""},
};

class VekctlCase : public ::testing::TestWithParam<Case> {};

TEST_P(VekctlCase, OutputAndExitCode) {
  const Case& c = GetParam();
  TempDir dir;
  Outcome o;
  o.files = dir.path() / "files";
  std::unique_ptr<SocketRig> server;
  vek_device* held = nullptr;
  std::string device;
  switch (c.where) {
    case Where::Sim: device = "sim:files=" + o.files.string(); break;
    case Where::SimOriginal: device = "sim:board=original,files=" + o.files.string(); break;
    case Where::Server:
    case Where::ServerHeld:
      server = std::make_unique<SocketRig>();
      device = server->path();
      o.files = server->files();
      if (c.setup) server->onMachine(c.setup);
      break;
  }
  if (c.where == Where::ServerHeld) {
    ASSERT_EQ(server->open(VEK_ACCESS_READ, &held), VEK_OK);
  }

  // A case that names its own device keeps it.
  std::vector<std::string> args;
  if (std::find(c.args.begin(), c.args.end(), "--device") == c.args.end()) args = {"--device", device};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::ostringstream out, err;
  std::atomic<bool> interrupted{c.interrupted};
  gInterrupted = &interrupted;
  o.exit = run(args, out, err, &interrupted);
  o.out = out.str();
  o.err = err.str();
  vek_close(held);

  EXPECT_EQ(o.exit, c.exit) << o.err;
  size_t at = 0;
  for (const auto& want : c.out) {
    size_t found = o.out.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << want << "\n--- output:\n" << o.out;
    if (found != std::string::npos) at = found + want.size();
  }
  if (c.err.empty())
    EXPECT_EQ(o.err, "");
  else
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
  if (json) expectJson(o.out);
  if (c.check) c.check(o);
}

INSTANTIATE_TEST_SUITE_P(Commands, VekctlCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM (a service manager stopping the tool) ends a wait as Ctrl-C does,
// instead of killing vekctl before a recording is written.
TEST(VekctlSignals, TerminateSetsTheStopFlagLikeInterrupt) {
  const std::atomic<bool>* stop = stopOnSignals();
  for (int signal : {SIGTERM, SIGINT}) {
    const_cast<std::atomic<bool>*>(stop)->store(false);
    std::raise(signal);
    EXPECT_TRUE(stop->load()) << signal;
  }
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

// Help reads as text for a person: ranges as "(1 to 2)", choices as a
// set, no stored value after a negated flag, no ":TYPE in [...]".
TEST(ToolHelp, HasNoParserNotation) {
  CLI::App app("test", "tool");
  tool::setUp(app, "tool");
  bool wheels = true;
  double spacing = 0;
  int mode = 0;
  std::string file, perm;
  app.add_flag("!--no-wheels", wheels, "leave them off");
  app.add_option("--spacing", spacing, "metres")->check(CLI::Range(0.001, 100.0));
  app.add_option("--mode", mode, "mode")->check(CLI::Range(1, 2));
  app.add_option("--scenario", file, "a file")->check(CLI::ExistingFile);
  app.add_option("--perm", perm, "permissions")->check(CLI::IsMember({"0600", "0660"}));
  const std::string help = app.help();
  for (const char* artefact : {"{false}", " in [", ":FLOAT", ":INT", ":TEXT"})
    EXPECT_EQ(help.find(artefact), std::string::npos) << artefact << "\n" << help;
  for (const char* shown : {"--no-wheels ", "--spacing FLOAT (0.001 to 100)", "--mode INT (1 to 2)", "--scenario FILE",
                            "--perm TEXT {0600,0660}", "--version"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
}

// Every vekctl command's help, through the tool.
TEST(ToolHelp, VekctlCommandsHaveNoParserNotation) {
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},          {"info", "--help"},  {"pots", "set", "--help"}, {"leds", "--help"},
      {"reg", "write", "--help"}, {"clock", "--help"}, {"watch", "--help"}, {"record", "--help"}, {"dig", "--help"}};
  for (const auto& args : commands) {
    std::ostringstream out, err;
    EXPECT_EQ(run(args, out, err), 0) << args[0];
    for (const char* artefact : {"{false}", " in [", ":FLOAT", ":INT", ":UINT", ":SECONDS"})
      EXPECT_EQ(out.str().find(artefact), std::string::npos) << args[0] << ": " << artefact << "\n" << out.str();
  }
}

TEST(VekctlVersion, PrintsTheProjectVersion) {
  std::ostringstream out, err;
  EXPECT_EQ(run({"--version"}, out, err), 0);
  EXPECT_EQ(out.str(), std::string("vekctl ") + VEK_VERSION + "\n");
}

}  // namespace
}  // namespace vek::ctl
