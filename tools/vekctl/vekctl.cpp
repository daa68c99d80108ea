#include "vek/ctl/vekctl.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cmath>
#include <functional>
#include <memory>

#include "commands.h"
#include "vek/tool/cli.h"

namespace vek::ctl {

namespace {

// Durations in seconds: finite, above zero and at most a day, so that every
// wait is bounded and its milliseconds fit. (A range check alone lets NaN
// through: it compares false with both bounds.)
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      double v = 0;
      if (!CLI::detail::lexical_cast(text, v)) return "SECONDS is a number, not " + text;
      if (!std::isfinite(v)) return "SECONDS must be a finite number, not " + text;
      if (v < 0.001 || v > 86400.0) return "Value " + text + " not in range 0.001 to 86400 (seconds)";
      return {};
    },
    "");

struct Options {
  std::string device;
  bool json = false;
  PotArgs pot;
  LedArgs led;
  RegArgs reg;
  ClockArgs clock;
  WatchArgs watch;
  RecordArgs record;
  DigArgs dig;
  double watchSeconds = 0;
  uint64_t watchCount = 0;
  int clockMode = 0;
  double digHold = 0;
  unsigned regOffset = 0;
  uint32_t rateHz = 0;
  uint32_t rateRegister = 0;
  std::string digEnable, digMode;
};

// A count of things: the parser would take "-1" for 2^64 - 1.
const CLI::Validator kCount(
    [](std::string& text) -> std::string {
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const std::string digits = hex ? text.substr(2) : text;
      if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return "COUNT is a whole number, 0 or more, not " + text;
      return {};
    },
    "");

using Command = std::function<void(Context&, Report&)>;

// Builds the command line; `chosen` is set by the subcommand that parses.
void describe(CLI::App& app, Options& o, Command& chosen) {
  app.add_option("--device,-d", o.device,
                 "device path: \\\\.\\Vek0, sim:[KEY=VALUE,...], unix:[PATH] (default: $VEK_DEVICE)");
  app.add_flag("--json", o.json, "answer in JSON");
  app.require_subcommand(1);

  app.add_subcommand("info", "versions, board, FPGA revision, counters")->callback([&] { chosen = cmdInfo; });
  app.add_subcommand("status", "inputs, outputs, readers, LEDs, train state")->callback([&] { chosen = cmdStatus; });

  auto* pots = app.add_subcommand("pots", "potentiometers: get, set, step, centre");
  pots->require_subcommand(0, 1);
  pots->callback([&, pots] {
    if (pots->get_subcommands().empty()) chosen = [&](Context& c, Report& r) { cmdPotsGet(c, r, o.pot); };
  });
  auto* get = pots->add_subcommand("get", "positions of one pot or all, one segment or both");
  get->add_option("pot", o.pot.pot, "gain, threshold, null");
  get->add_option("segment", o.pot.segment, "0, 1");
  get->callback([&] { chosen = [&](Context& c, Report& r) { cmdPotsGet(c, r, o.pot); }; });
  auto* set = pots->add_subcommand("set", "move a pot to a position (0-99)");
  set->add_option("pot", o.pot.pot, "gain, threshold, null")->required();
  set->add_option("segment", o.pot.segment, "0, 1, both")->required();
  set->add_option("position", o.pot.value, "0 to 99")->required();
  set->callback([&] { chosen = [&](Context& c, Report& r) { cmdPotsSet(c, r, o.pot); }; });
  auto* step = pots->add_subcommand("step", "step a pot up (+) or down (-)");
  step->add_option("pot", o.pot.pot, "gain, threshold, null")->required();
  step->add_option("segment", o.pot.segment, "0, 1, both")->required();
  step->add_option("steps", o.pot.value, "-99 to 99")->required();
  step->callback([&] { chosen = [&](Context& c, Report& r) { cmdPotsStep(c, r, o.pot); }; });
  auto* centre = pots->add_subcommand("centre", "centre every pot");
  centre->alias("center");
  centre->callback([&] { chosen = cmdPotsCentre; });

  auto* leds = app.add_subcommand("leds", "light a panel LED and hold the device open");
  leds->add_option("led", o.led.led, "0 to 5")->required();
  leds->add_option("state", o.led.state, "0 both banks, 1 bank 1 only, 2 bank 0 only")->required();
  leds->add_option("--hold", o.led.holdSeconds, "seconds to hold, 0.001 to 86400 (default: until Ctrl-C)")->check(kSeconds);
  leds->callback([&] { chosen = [&](Context& c, Report& r) { cmdLeds(c, r, o.led); }; });

  auto* reg = app.add_subcommand("reg", "board registers: read the driver's images, write through the poll tick");
  reg->require_subcommand(1);
  auto* read = reg->add_subcommand("read", "the driver's image of one register or all 32");
  read->add_option("offset", o.regOffset, "0x00 to 0x1F (default: all)");
  read->callback([&, read] {
    if (read->count("offset") > 0) o.reg.offset = o.regOffset;
    chosen = [&](Context& c, Report& r) { cmdRegRead(c, r, o.reg); };
  });
  auto* write = reg->add_subcommand("write", "register = (register AND mask) OR value, at the next poll tick");
  write->add_option("offset", o.regOffset, "register offset")->required();
  write->add_option("value", o.reg.value, "byte ORed in")->required();
  write->add_option("--and", o.reg.andMask, "bits kept before the OR (default 0x00: the value replaces the byte)");
  write->callback([&] {
    o.reg.offset = o.regOffset;
    chosen = [&](Context& c, Report& r) { cmdRegWrite(c, r, o.reg); };
  });

  auto* clock = app.add_subcommand("clock", "the board clock and its mode");
  clock->add_option("--mode", o.clockMode, "set 50 or 200 ticks per ms first");
  clock->callback([&, clock] {
    if (clock->count("--mode") > 0) o.clock.ticksPerMs = o.clockMode;
    chosen = [&](Context& c, Report& r) { cmdClock(c, r, o.clock); };
  });

  auto* counts = app.add_subcommand("counts", "interrupt and input counters; `counts reset` zeroes them");
  counts->require_subcommand(0, 1);
  counts->callback([&, counts] {
    if (counts->get_subcommands().empty()) chosen = cmdCounts;
  });
  counts->add_subcommand("get", "the counters")->callback([&] { chosen = cmdCounts; });
  counts->add_subcommand("reset", "zero the interrupt counters and the poll count")->callback([&] {
    chosen = cmdCountsReset;
  });

  auto* watch = app.add_subcommand("watch", "events as they come, one line each, until Ctrl-C");
  watch->add_option("--count,-n", o.watchCount, "stop after this many events")->check(kCount);
  watch->add_option("--seconds,-s", o.watchSeconds, "stop after this many seconds of device time (0.001 to 86400)")->check(kSeconds);
  watch->add_flag("!--no-wheels", o.watch.wheels, "leave wheel records off (they are off after every open)");
  watch->add_flag("--arm", o.watch.arm, "set ready for the next train");
  watch->callback([&, watch] {
    if (watch->count("--count") > 0) o.watch.count = o.watchCount;
    if (watch->count("--seconds") > 0) o.watch.seconds = o.watchSeconds;
    chosen = [&](Context& c, Report& r) { cmdWatch(c, r, o.watch); };
  });

  auto* record = app.add_subcommand("record", "run the digitizer SECONDS, then write its samples to FILE");
  record->add_option("seconds", o.record.seconds, "seconds of device time (0.001 to 86400)")->required()->check(kSeconds);
  record->add_option("file", o.record.file, "file as the driver names it: C:\\data\\train.vks")->required();
  record->add_option("--rate", o.rateHz, "sample rate in Hz (default: the driver's)");
  record->callback([&, record] {
    if (record->count("--rate") > 0) o.record.rateHz = o.rateHz;
    chosen = [&](Context& c, Report& r) { cmdRecord(c, r, o.record); };
  });

  auto* dig = app.add_subcommand("dig", "the digitizer: rate, mode, flags, statistics");
  dig->add_option("--enable", o.digEnable, "on or off");
  dig->add_option("--rate", o.rateHz, "sample rate in Hz");
  dig->add_option("--rate-register", o.rateRegister, "sample-rate register value (5 to 255)")
      ->check(CLI::Range(5u, 255u));
  dig->add_option("--mode", o.digMode, "stopped, running or hold");
  dig->add_flag("--reset-stats", o.dig.resetStats, "zero the statistics first");
  dig->add_flag("--reset", o.dig.reset, "reset the digitizer first");
  dig->add_option("--hold", o.digHold, "seconds of device time to run before reporting (0.001 to 86400)")->check(kSeconds);
  dig->callback([&, dig] {
    if (dig->count("--enable") > 0) o.dig.enable = o.digEnable;
    if (dig->count("--rate") > 0) o.dig.rateHz = o.rateHz;
    if (dig->count("--rate-register") > 0) o.dig.rateRegister = o.rateRegister;
    if (dig->count("--mode") > 0) o.dig.mode = o.digMode;
    if (dig->count("--hold") > 0) o.dig.holdSeconds = o.digHold;
    chosen = [&](Context& c, Report& r) { cmdDig(c, r, o.dig); };
  });
}

std::atomic<bool> gStopRequested{false};

void onStopSignal(int) { gStopRequested.store(true); }

int failDevice(const DeviceError& e, bool json, std::ostream& out, std::ostream& err) {
  int code = kExitDeviceBase + e.error();
  // A sample file the driver could not write is said as the file's problem.
  const char* fileText = e.request() == std::string("write file") ? vek_file_status_text(e.status()) : nullptr;
  const char* message = fileText != nullptr ? fileText : vek_strerror(e.error());
  err << "vekctl: " << e.request() << ": " << message;
  if (e.status() != 0) err << " (" << statusText(e.status()) << ")";
  err << "\n";
  if (json) {
    const char* name = vek_status_name(e.status());
    Json j = {{"error",
               {{"request", e.request()},
                {"error", errorNameOf(e.error())},
                {"message", message},
                {"status", static_cast<uint32_t>(e.status())},
                {"statusName", name != nullptr ? Json(name) : Json(nullptr)},
                {"exitCode", code}}}};
    out << j.dump(2) << "\n";
  }
  return code;
}

}  // namespace

const std::atomic<bool>* stopOnSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  return &gStopRequested;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::atomic<bool>* interrupted) {
  CLI::App app("vekctl: the VEK board for technicians", "vekctl");
  tool::setUp(app, "vekctl");
  auto o = std::make_unique<Options>();
  Command chosen;
  describe(app, *o, chosen);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp& e) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "vekctl: " << e.what() << "\n" << "Run with --help for more information.\n";
    return kExitUsage;
  }
  try {
    Device device(o->device);
    Context context{device, out, err, o->json, interrupted};
    Report report;
    chosen(context, report);
    report.write(out, o->json);
    return kExitOk;
  } catch (const DeviceError& e) {
    return failDevice(e, o->json, out, err);
  } catch (const UsageError& e) {
    err << "vekctl: " << e.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace vek::ctl
