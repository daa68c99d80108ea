#include "vek/console/console.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "public/public.h"
#include "public/vek_client.h"
#include "vek/console/fdo_fields.h"
#include "vek/console/format.h"
#include "vek/console/names.h"
#include "vek/console/parse.h"
#include "vek/sim/machine_options.h"
#include "vek/sim/scenario.h"

namespace vek::console {

namespace {

using host::NtStatus;

constexpr int32_t kStatusPending = 0x00000103;
constexpr const char16_t* kDevicePath = u"\\\\.\\Vek0";

// A command that was understood but cannot be carried out now.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::u16string widen(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}

// The input record of DIG_WRITE_TO_FILE: a plain name lands in the data
// directory's drive C (\??\C:\NAME); a name starting with a backslash is
// passed as it is. The name is UTF-8 and travels as UTF-16, encoded by the
// library as every application's request is.
DIG_WRITE_FILE_REQUEST writeFileRequest(const std::string& name, uint32_t requestedMs) {
  const std::string path = !name.empty() && name[0] == '\\' ? name : "\\??\\C:\\" + name;
  DIG_WRITE_FILE_REQUEST request{};
  if (vek_dig_write_file_request(path.c_str(), requestedMs, &request) != VEK_OK) {
    throw ParseError("file=: UTF-8 text of at most " + std::to_string(VEK_DIG_FILE_NAME_CHARS - 1) +
                     " characters with its prefix");
  }
  return request;
}

// The object-manager name of a request record, as the driver reads it.
std::u16string objectNameOf(const DIG_WRITE_FILE_REQUEST& request) {
  std::u16string name;
  for (size_t i = 0; i < VEK_DIG_FILE_NAME_CHARS && request.fileName[i] != 0; ++i) name += static_cast<char16_t>(request.fileName[i]);
  return name;
}

uint32_t parseHandle(const std::string& text) {
  return static_cast<uint32_t>(parseUnsigned(text, "handle", 0xFFFFFFFFu));
}

// A word as the answer names it: cut short when longer than a person reads.
std::string shortWord(std::string_view w) {
  constexpr size_t kShown = 60;
  if (w.size() <= kShown) return std::string(w);
  return std::string(w.substr(0, kShown)) + "...";
}

// The command of a line as the echo shows it: without a comment after an
// unquoted '#' and without blanks around it.
std::string commandText(std::string_view line) {
  bool quoted = false;
  size_t end = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) {
      end = i;
      break;
    }
  }
  std::string_view cmd = line.substr(0, end);
  size_t first = cmd.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  size_t last = cmd.find_last_not_of(" \t");
  return std::string(cmd.substr(first, last - first + 1));
}

// ns as milliseconds with `decimals` places (at most 6), cut, not rounded.
std::string msText(uint64_t ns, int decimals = 6) {
  return std::to_string(ns / 1000000) + "." + std::to_string(1000000 + ns % 1000000).substr(1, decimals) + " ms";
}

// ns since `now` of `count` steps of `every` plus `extra`, or nullopt when
// that passes the end of virtual time.
std::optional<uint64_t> laterBy(uint64_t now, uint64_t every, uint64_t count, uint64_t extra) {
  uint64_t span;
  if (__builtin_mul_overflow(every, count, &span)) return std::nullopt;
  if (__builtin_add_overflow(span, extra, &span)) return std::nullopt;
  uint64_t t;
  if (__builtin_add_overflow(now, span, &t)) return std::nullopt;
  return t;
}

// One command's answer, built once: the JSON object the contract fixes and
// the readable text for a person, filled side by side by the handler.
struct Answer {
  explicit Answer(const std::vector<Word>& w) : words(w) {}
  const std::vector<Word>& words;  // the line as split, for the readable title
  Json json;                       // "cmd", "ok", then the command's fields
  std::string title;               // the command as the readable form names it
  std::ostringstream text;         // the readable lines of a successful answer
  std::string completions;         // the readable lines of the reads that finished

  // The readable form names the control code (and decodes its reply) when it
  // follows the command word directly.
  bool codeNamed() const { return words.size() > 1 && !words[1].hasKey; }
};

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Returned bytes grouped, then decoded where the code's reply is known.
void replyLines(std::ostream& s, std::optional<uint32_t> code, const std::vector<uint8_t>& bytes, unsigned tpm,
                const char* indent) {
  if (bytes.empty()) return;
  s << groupedHex(toHex(bytes), indent) << "\n";
  if (!code) return;
  std::string decoded = describeReply(*code, bytes, tpm);
  if (!decoded.empty()) s << indent << decoded << "\n";
}

// `ioctl` as the readable form names it: with the code's full name, or the
// code as written.
std::string ioctlTitle(const std::vector<Word>& words) {
  if (words.size() < 2 || words[1].hasKey) return "ioctl";
  std::string code = words[1].value;
  if (auto c = controlCodeByName(code))
    if (const char* n = controlCodeName(*c)) code = n;
  return "ioctl " + shortWord(code);
}

std::string fdoTitle(const std::vector<Word>& words) {
  return words.size() > 1 ? "fdo " + shortWord(words[1].value) : "fdo";
}

}  // namespace

struct Console::Impl {
  ConsoleOptions options;
  std::ostream& out;
  std::unique_ptr<sim::Machine> owned;  // the machine, when the console made it
  sim::Machine* machine;
  bool malformed = false;
  std::string broken;  // why the machine can no longer run, if it cannot
  host::Handle lastHandle = 0;
  std::set<host::RequestId> pendingReads;
  uint64_t trainEndNs = 0;  // when the last scheduled train has passed
  std::map<host::RequestId, uint32_t> pendingIoctls;  // parked control requests by code
  host::CompletionQueue completed;  // where the console's pending requests report
  bool interrupted = false;   // the last command stopped at the interrupt flag
  std::string currentLine;    // the line being answered, for the readable echo
  size_t currentLineNumber = 0;

  // One row per command: what `help` says of it, whether it needs a machine
  // that can still run, the handler that fills its answer (JSON and text),
  // and how the readable form names it when that is more than its word.
  struct Command {
    const char* name;
    const char* usage;
    const char* help;
    bool runsMachine;
    void (Impl::*run)(Args&, Answer&);
    std::string (*title)(const std::vector<Word>&) = nullptr;
  };
  static const std::vector<Command>& commands();

  Impl(sim::Machine& m, const ConsoleOptions& o, std::ostream& os) : options(o), out(os), machine(&m) {}
  Impl(const ConsoleOptions& o, std::ostream& os) : options(o), out(os) {
    // `times` shows host processor time per routine: the clock is read from
    // the start, so every run is in it.
    options.machine.platform.hostTimes = true;
    owned = std::make_unique<sim::Machine>(options.machine);
    machine = owned.get();
  }

  host::Platform& platform() { return machine->platform(); }

  // Consumes the interrupt flag: true once per interruption.
  bool interruptRequested() { return options.interrupt != nullptr && options.interrupt->exchange(false); }

  // Board-clock ticks a millisecond in the clock mode the driver set, or 0
  // when there is no device (or the mode is not one the board has).
  unsigned ticksPerMs() {
    const void* ctx = platform().deviceContext();
    if (ctx == nullptr) return 0;
    switch (readSigned(ctx, resolveField(fdoDataType(), "clockMode"))) {
      case 0: return 50;
      case 1: return 200;
      default: return 0;
    }
  }

  // --- commands --------------------------------------------------------------

  void cmdResources(Args& args, Answer&) {
    sim::ResourceSettings r = machine->resources();
    if (auto v = args.take("reg"))
      r.regBase = static_cast<uint16_t>(parseUnsigned(*v, "reg", 0x10000 - sim::ResourceSettings::kRegLength));
    if (auto v = args.take("fpga"))
      r.fpgaBase = static_cast<uint16_t>(parseUnsigned(*v, "fpga", 0x10000 - sim::ResourceSettings::kFpgaLength));
    if (auto v = args.take("order")) {
      if (*v == "reg-first") r.fpgaFirst = false;
      else if (*v == "fpga-first") r.fpgaFirst = true;
      else throw ParseError("order: expected reg-first or fpga-first, not '" + *v + "'");
    }
    if (auto v = args.take("omit")) {
      if (*v == "reg") r.omit = sim::ResourceSettings::Omit::Reg;
      else if (*v == "fpga") r.omit = sim::ResourceSettings::Omit::Fpga;
      else if (*v == "none") r.omit = sim::ResourceSettings::Omit::None;
      else throw ParseError("omit: expected reg or fpga, not '" + *v + "'");
    }
    if (auto v = args.take("extra"))
      r.extraRaw =
          static_cast<uint16_t>(parseUnsigned(*v, "extra", 0x10000 - sim::ResourceSettings::kExtraLength));
    args.finish("resources");
    if (r.regBase < r.fpgaBase + sim::ResourceSettings::kFpgaLength &&
        r.fpgaBase < r.regBase + sim::ResourceSettings::kRegLength)
      throw ParseError("resources: the register window at " + hexNumber(r.regBase, 1) + " (32 ports) and the FPGA " +
                       "window at " + hexNumber(r.fpgaBase, 1) + " (8 ports) overlap");
    try {
      machine->setResources(r);
    } catch (const std::logic_error& e) {
      throw Refused(e.what());
    }
  }

  // A status field and its line: "start: STATUS_SUCCESS".
  static void status(Answer& a, NtStatus st) {
    a.json["status"] = statusField(st);
    a.text << a.title << ": " << statusText(st);
  }

  void pnp(Args& args, Answer& a, const char* name, NtStatus (sim::Machine::*fn)()) {
    args.finish(name);
    NtStatus st;
    try {
      st = ((*machine).*fn)();
    } catch (const std::logic_error& e) {
      throw Refused(e.what());
    }
    status(a, st);
    a.text << "\n";
  }
  void cmdStart(Args& args, Answer& a) { pnp(args, a, "start", &sim::Machine::start); }
  void cmdSleep(Args& args, Answer& a) { pnp(args, a, "sleep", &sim::Machine::sleep); }
  void cmdResume(Args& args, Answer& a) { pnp(args, a, "resume", &sim::Machine::resume); }
  void cmdStop(Args& args, Answer& a) { pnp(args, a, "stop", &sim::Machine::stop); }
  void cmdRebalance(Args& args, Answer& a) { pnp(args, a, "rebalance", &sim::Machine::rebalance); }

  void cmdOpen(Args& args, Answer& a) {
    host::Access access = host::Access::ReadWrite;
    if (auto v = args.take("access")) {
      if (*v == "rw") access = host::Access::ReadWrite;
      else if (*v == "r") access = host::Access::Read;
      else if (*v == "w") access = host::Access::Write;
      else if (*v == "none") access = host::Access::None;
      else throw ParseError("access: expected rw, r, w or none, not '" + *v + "'");
    }
    std::u16string name = kDevicePath;
    bool viaInterface = false;
    if (auto v = args.take("name")) {
      if (*v == "interface") viaInterface = true;
      else name = widen(*v);
    }
    args.finish("open");
    if (viaInterface) {
      auto paths = platform().deviceInterfaces();
      if (paths.empty()) throw Refused("open: the device has registered no interface");
      name = paths.front();
    }
    host::OpenResult r = platform().open(name, access);
    status(a, r.status);
    if (r.status >= 0 && r.handle != 0) {
      a.json["handle"] = r.handle;
      a.text << ", handle " << r.handle;
      lastHandle = r.handle;
    } else {
      a.json["handle"] = nullptr;
    }
    a.text << "\n";
  }

  host::Handle handleArg(Args& args) {
    if (auto v = args.take("handle")) return parseHandle(*v);
    return lastHandle;
  }

  void cmdClose(Args& args, Answer& a) {
    host::Handle h = handleArg(args);
    args.finish("close");
    status(a, platform().close(h));
    a.text << "\n";
  }

  void cmdIoctl(Args& args, Answer& a) {
    auto name = args.takePositional();
    if (!name) throw ParseError("ioctl: which control code? e.g. ioctl GET_VERSION out=16");
    uint32_t code;
    if (name->size() > 2 && (*name)[0] == '0' && ((*name)[1] == 'x' || (*name)[1] == 'X')) {
      code = static_cast<uint32_t>(parseUnsigned(*name, "control code", 0xFFFFFFFFu));
    } else if (auto c = controlCodeByName(*name)) {
      code = *c;
    } else {
      std::string msg = "ioctl: unknown control code '" + *name + "'";
      std::string near;
      int shown = 0;
      for (const auto& c : controlCodes()) {
        std::string full = c.name;
        if (shown < 4 && name->size() >= 3 && full.find(*name) != std::string::npos) {
          near += (shown++ ? ", " : "") + full.substr(10);
        }
      }
      if (!near.empty()) msg += "; did you mean " + near + "?";
      else msg += " (a name such as GET_VERSION or IOCTL_VEK_GET_VERSION, or a 0x code)";
      throw ParseError(msg);
    }
    host::Handle h = handleArg(args);
    std::vector<uint8_t> in;
    if (auto v = args.take("in")) in = parseHexBytes(*v);
    std::string hostFile;
    if (auto v = args.take("file")) {
      if (code != IOCTL_VEK_DIG_WRITE_TO_FILE) throw ParseError("file=: only DIG_WRITE_TO_FILE takes a file name");
      if (!in.empty()) throw ParseError("ioctl: give in= or file=, not both");
      uint64_t ms = VEK_DIG_WRITE_ALL_MS;
      if (auto m = args.take("ms")) ms = parseUnsigned(*m, "ms", 0xFFFFFFFFu);
      std::string name = *v;
      bool plain = name.empty() || name[0] != '\\';
      if (args.takeFlag("fresh")) {
        if (!plain) throw ParseError("fresh: goes with a plain file= name (it lands in the data directory's C folder)");
        name = freshName(name);
      }
      const DIG_WRITE_FILE_REQUEST request = writeFileRequest(name, static_cast<uint32_t>(ms));
      const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
      in.assign(bytes, bytes + sizeof request);
      // Where a plain name lands on this host, for the person reading the
      // answer: said once the driver has written it (below).
      if (plain) hostFile = platform().hostPathOf(objectNameOf(request)).path;
    } else if (args.take("ms")) {
      throw ParseError("ms=: goes with file= (DIG_WRITE_TO_FILE)");
    } else if (args.takeFlag("fresh")) {
      throw ParseError("fresh: goes with file= (DIG_WRITE_TO_FILE)");
    }
    size_t outLen = 0;
    if (auto v = args.take("out")) outLen = static_cast<size_t>(parseUnsigned(*v, "out", 1u << 24));
    args.finish("ioctl");
    host::IoResult r = platform().deviceIoControl(h, code, in, outLen, completionHandler());
    // A refused name was not written: no host path for it.
    const bool written = !hostFile.empty() && !r.pending && r.completion.status >= 0;
    if (written) a.json["file"] = hostFile;
    if (r.pending) {
      status(a, kStatusPending);
      a.json["info"] = 0;
      a.json["out"] = "";
      a.json["pending"] = r.id;
      a.text << ", 0 bytes, pending #" << r.id << "\n";
      pendingIoctls[r.id] = code;
    } else {
      status(a, r.completion.status);
      a.json["info"] = r.completion.information;
      a.json["out"] = toHex(r.completion.output);
      a.text << ", " << r.completion.information << " bytes\n";
      replyLines(a.text, a.codeNamed() ? std::optional<uint32_t>(code) : std::nullopt, r.completion.output,
                 ticksPerMs(), "  ");
    }
    if (written) a.text << "  file " << hostFile << "\n";
  }

  // A returned record and its readable description: null when fewer bytes
  // than a record came back.
  Json record(const std::vector<uint8_t>& bytes, std::ostream& text) {
    if (bytes.size() < kEventRecordSize) return nullptr;
    EventRecord r = decodeRecord(bytes.data());
    text << ": " << describeRecord(r, ticksPerMs());
    return recordJson(r);
  }

  void cmdRead(Args& args, Answer& a) {
    host::Handle h = handleArg(args);
    size_t len = kEventRecordSize;
    if (auto v = args.take("len")) len = static_cast<size_t>(parseUnsigned(*v, "len", 1u << 24));
    args.finish("read");
    host::IoResult r = platform().read(h, len, completionHandler());
    if (r.pending) {
      a.json["status"] = statusField(kStatusPending);
      a.json["info"] = 0;
      a.json["pending"] = r.id;
      a.text << a.title << ": pending #" << r.id << "\n";
      pendingReads.insert(r.id);
    } else {
      status(a, r.completion.status);
      a.json["info"] = r.completion.information;
      a.text << ", " << r.completion.information << " bytes";
      a.json["record"] = record(r.completion.output, a.text);
      a.text << "\n";
    }
  }

  void cmdIrq(Args& args, Answer&) {
    auto which = args.takePositional();
    if (!which) throw ParseError("irq: which line? a, b or poll");
    sim::InterruptLine line;
    if (*which == "a") line = sim::InterruptLine::A;
    else if (*which == "b") line = sim::InterruptLine::B;
    else if (*which == "poll") line = sim::InterruptLine::Poll;
    else throw ParseError("irq: the line is a, b or poll, not '" + *which + "'");
    unsigned n = 1;
    if (auto v = args.take("n")) n = static_cast<unsigned>(parseUnsigned(*v, "n", 1000000));
    bool burst = args.takeFlag("burst");
    args.finish("irq");
    if (burst) {
      machine->raise(line, n, true);
      return;
    }
    // In chunks, so that an interruption stops a long series between raises.
    constexpr unsigned kChunk = 1000;
    for (unsigned done = 0; done < n;) {
      unsigned k = std::min(kChunk, n - done);
      machine->raise(line, k, false);
      done += k;
      if (done < n && interruptRequested()) {
        interrupted = true;
        throw Refused("interrupted after " + std::to_string(done) + " of " + std::to_string(n) + " raises");
      }
    }
  }

  void cmdWheel(Args& args, Answer& a) {
    auto which = args.takePositional();
    if (!which || (*which != "a" && *which != "b" && *which != "ab"))
      throw ParseError("wheel: which sensor? a, b or ab");
    unsigned n = 1;
    if (auto v = args.take("n")) n = static_cast<unsigned>(parseUnsigned(*v, "n", 1000000));
    if (n == 0) throw ParseError("n: at least 1 (n=0 is a wheel that never comes)");
    uint64_t every = 10'000'000;
    if (auto v = args.take("every")) every = parseDuration(*v);
    if (every == 0) throw ParseError("every: wheels need time between them");
    uint64_t gap = 1'000'000;
    if (auto v = args.take("gap")) {
      if (*which != "ab") throw ParseError("wheel: gap= is the time from A to B, for ab");
      gap = parseDuration(*v);
    }
    args.finish("wheel");
    uint64_t now = platform().now();
    if (!laterBy(now, every, n, *which == "ab" ? gap : 0))
      throw ParseError("wheel: the last wheel would come after the end of virtual time (2^64 ns from boot)");
    uint64_t last = now;
    for (unsigned i = 1; i <= n; ++i) {
      uint64_t t = now + every * i;
      if (*which == "b") {
        machine->raiseAt(sim::InterruptLine::B, t);
      } else {
        machine->raiseAt(sim::InterruptLine::A, t);
        if (*which == "ab") {
          machine->raiseAt(sim::InterruptLine::B, t + gap);
          t += gap;
        }
      }
      last = t;
    }
    a.json["first_ns"] = now + every;
    a.json["last_ns"] = last;
    a.text << "wheel: from " << now + every << " ns to " << last << " ns, while time runs\n";
  }

  // The host path of a plain file= name, as the platform maps the name the
  // driver is sent; empty for a name that maps to no file.
  std::string hostPathOf(const std::string& name) {
    return platform().hostPathOf(objectNameOf(writeFileRequest(name, 0))).path;
  }

  // NAME if no file has it yet, else NAME-2, NAME-3, ... before the
  // extension: a script run again writes a new file beside the last one's
  // instead of appending to it (or replacing it).
  std::string freshName(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(hostPathOf(name), ec)) return name;
    size_t slash = name.find_last_of('\\');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0) dot = name.size();
    for (unsigned n = 2; n < 100000; ++n) {
      std::string candidate = name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
      if (!std::filesystem::exists(hostPathOf(candidate), ec)) return candidate;
    }
    throw Refused("fresh: every name from " + name + " to its 99999th is taken");
  }

  // A train scenario placed on the machine; its ground truth in absolute
  // virtual time. One train at a time: the inputs and the analog input are
  // the scenario's until it has passed.
  void cmdTrain(Args& args, Answer& a) {
    auto file = args.takePositional();
    if (!file) throw ParseError("train: which scenario file? e.g. train examples/freight.toml");
    uint64_t delay = 0;
    if (auto v = args.take("at")) delay = parseDuration(*v);
    args.finish("train");
    // A run lasts at most a day of virtual time after its origin.
    if (!laterBy(platform().now(), delay, 1, 48ull * 3600 * 1'000'000'000))
      throw ParseError("at: the train would come after the end of virtual time (2^64 ns from boot)");
    uint64_t now = platform().now();
    if (now < trainEndNs)
      throw Refused("train: the last train runs until " + std::to_string(trainEndNs) + " ns");
    std::error_code ec;
    if (std::filesystem::is_directory(*file, ec))
      throw ParseError("train: " + *file + " is a directory; give a scenario file, e.g. train examples/freight.toml");
    sim::scenario::Scenario sc;
    try {
      sc = sim::scenario::loadScenario(*file);
    } catch (const sim::scenario::ScenarioError& e) {
      throw ParseError(std::string("train: ") + e.what());
    }
    std::shared_ptr<const sim::scenario::Compiled> run;
    try {
      run = sim::scenario::schedule(*machine, std::move(sc), now + delay);
    } catch (const sim::scenario::ScenarioError& e) {
      throw ParseError("train: " + *file + ": " + e.what());
    }
    const uint64_t origin = now + delay;
    const sim::scenario::GroundTruth& t = run->truth();
    const sim::scenario::Scenario& scenario = run->scenario();
    const char* detection = scenario.signal.detection == sim::scenario::Detection::Ideal ? "ideal" : "threshold";
    trainEndNs = origin + t.durationNs;
    a.json["name"] = scenario.name;
    a.json["start_ns"] = origin;
    a.json["end_ns"] = trainEndNs;
    a.json["duration_ns"] = t.durationNs;
    a.json["axles"] = t.axles;
    a.json["vehicles"] = scenario.train.vehicles.size();
    a.json["sensors"] = {{"a", t.passings[0].size()}, {"b", t.passings[1].size()}};
    a.json["detection"] = detection;
    a.json["seed"] = run->seed();
    a.text << "train" << (scenario.name.empty() ? "" : " \"" + scenario.name + "\"") << ": "
           << static_cast<unsigned>(t.axles) << " axles in " << scenario.train.vehicles.size() << " vehicles, "
           << detection << " detection, from " << msText(origin) << " to " << msText(trainEndNs) << "\n";
    a.text << "  sensor A " << t.passings[0].size() << " passings, sensor B " << t.passings[1].size()
           << " passings\n";
    Json truth;
    const char* names[2] = {"a", "b"};
    for (unsigned s = 0; s < 2; ++s) {
      Json list = Json::array();
      for (const auto& p : t.passings[s]) {
        list.push_back({{"axle", p.axle}, {"vehicle", p.vehicle}, {"t_ns", origin + p.tNs}, {"speed_mps", p.speed}});
        char speed[32];
        std::snprintf(speed, sizeof speed, "%.1f", static_cast<double>(p.speed) * 3.6);
        a.text << "  " << (s == 0 ? 'A' : 'B') << " axle " << static_cast<unsigned>(p.axle) + 1 << " at "
               << msText(origin + p.tNs) << ", " << speed << " km/h\n";
      }
      truth[names[s]] = std::move(list);
    }
    auto spans = [&](const char* input, const std::vector<sim::scenario::Interval>& ivs) {
      Json list = Json::array();
      for (const auto& iv : ivs) {
        list.push_back({{"from_ns", origin + iv.fromNs}, {"to_ns", iv.toNs ? Json(origin + *iv.toNs) : Json(nullptr)}});
        a.text << "  " << input << " from " << msText(origin + iv.fromNs)
               << (iv.toNs ? " to " + msText(origin + *iv.toNs) : std::string(" on")) << "\n";
      }
      truth[input] = std::move(list);
    };
    spans("presence", t.presence);
    spans("clock_sync", t.clockSync);
    spans("c_event", t.cEvent);
    spans("rf", t.rfTags);
    spans("user", t.user);
    a.json["truth"] = std::move(truth);
  }

  void cmdInput(Args& args, Answer&) {
    sim::BoardModel& b = machine->board();
    std::vector<std::function<void()>> apply;
    auto byte = [&](const char* key, void (sim::BoardModel::*set)(uint8_t), uint64_t max = 0xFF) {
      if (auto v = args.take(key)) {
        uint8_t value = static_cast<uint8_t>(parseUnsigned(*v, key, max));
        apply.push_back([&b, set, value] { (b.*set)(value); });
      }
    };
    byte("port0", &sim::BoardModel::setPort0);
    byte("port2", &sim::BoardModel::setPort2Inputs, 0x0F);
    byte("status", &sim::BoardModel::setStatus);
    byte("reg10", &sim::BoardModel::setReg10);
    byte("reg11", &sim::BoardModel::setReg11);
    byte("fuses", &sim::BoardModel::setFuses);
    byte("fpga", &sim::BoardModel::setFpgaRevision);
    if (auto v = args.take("counter")) {
      uint32_t value = static_cast<uint32_t>(parseUnsigned(*v, "counter", 0xFFFFFFFFu));
      apply.push_back([&b, value] { b.setCounter(value); });
    }
    if (auto v = args.take("clock")) {
      uint32_t value = static_cast<uint32_t>(parseUnsigned(*v, "clock", 0xFFFFFFFFu));
      apply.push_back([&b, value] { b.setClock(value); });
    }
    if (auto v = args.take("latchstep")) {
      int32_t value = static_cast<int32_t>(parseInteger(*v, "latchstep", INT32_MIN, INT32_MAX));
      apply.push_back([&b, value] { b.setLatchStep(value); });
    }
    if (auto v = args.take("analog")) {
      sim::Waveform w;
      try {
        w = sim::Waveform::parse(*v);
      } catch (const std::invalid_argument& e) {
        throw ParseError("analog: '" + *v + "': " + e.what() +
                         " (ramp, const:V, sine:AMPLITUDE:HZ or noise:AMPLITUDE)");
      }
      apply.push_back([&b, w] { b.setAnalog(w); });
    }
    args.finish("input");
    if (apply.empty())
      throw ParseError("input: give NAME=VALUE, NAME one of port0 port2 status reg10 reg11 fuses counter clock "
                       "fpga analog latchstep");
    for (auto& f : apply) f();
  }

  void cmdAdvance(Args& args, Answer& a) {
    auto d = args.takePositional();
    if (!d) throw ParseError("advance: how long? e.g. advance 10ms");
    std::string text = *d;
    // "advance 10 ms" reads like "advance 10ms".
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.back()))) {
      for (const char* unit : {"ns", "us", "ms", "s"})
        if (args.takeFlag(unit)) {
          text += unit;
          break;
        }
    }
    uint64_t ns = parseDuration(text);
    args.finish("advance");
    const uint64_t start = platform().now();
    if (ns > UINT64_MAX - start)
      throw ParseError("advance: " + quoteText(text) + " from now passes the end of virtual time (2^64 ns from boot)");
    auto done = [&] {
      a.json["now_ns"] = platform().now();
      a.text << "advance: now " << msText(platform().now()) << "\n";
    };
    if (ns <= kAdvanceSliceNs) {
      platform().advance(ns);
      done();
      return;
    }
    // A long advance runs in slices: progress between them, and a place to
    // stop with the machine between two instants, consistent.
    const uint64_t target = start + ns;
    auto report = [&](bool last) {
      if (options.progress) options.progress(std::min(platform().now(), target) - start, ns, last);
    };
    while (platform().now() < target) {
      platform().advance(std::min(kAdvanceSliceNs, target - platform().now()));
      if (platform().now() >= target) break;
      report(false);
      if (interruptRequested()) {
        report(true);
        interrupted = true;
        a.json["now_ns"] = platform().now();
        throw Refused("interrupted after " + msText(platform().now() - start, 3) + " of " + msText(ns, 3));
      }
    }
    report(true);
    done();
  }

  // The header line of a listing that keeps only its newest entries: how
  // many it shows (or `none`), and a line for the older ones it dropped.
  static void keptNewest(Answer& a, const char* none, size_t shown, uint64_t dropped, const std::string& one,
                         const std::string& many, const char* keeper) {
    if (shown == 0 && dropped == 0) {
      a.text << none << "\n";
      return;
    }
    a.text << a.title << ": " << plural(shown, one.c_str(), many.c_str()) << "\n";
    if (dropped > 0)
      a.text << "  (" << plural(dropped, ("older " + one + " was").c_str(), ("older " + many + " were").c_str())
             << " dropped: " << keeper << " keeps only the newest)\n";
  }

  // The debug output with the platform's warnings (a stall longer than the
  // documentation advises) among it at their instants, each as a line of
  // its own, "warning: ...": the contract's `lines` is where a user reads
  // what the machine said, and a warning is not the driver's output.
  // A warning that repeats (a stall in a loop warns on every pass) is one
  // line at its first instant, with how often and the last instant.
  static std::vector<host::LogLine> logWithWarnings(std::vector<host::LogLine> log,
                                                   std::vector<host::LogLine> raised) {
    if (raised.empty()) return log;
    struct Seen {
      size_t index;
      uint64_t times;
      uint64_t lastNs;
    };
    std::map<std::string, Seen> seen;
    std::vector<host::LogLine> warnings;
    for (auto& w : raised) {
      auto [it, first] = seen.try_emplace(w.text, Seen{warnings.size(), 1, w.t_ns});
      if (first) {
        warnings.push_back(std::move(w));
      } else {
        it->second.times++;
        it->second.lastNs = w.t_ns;
      }
    }
    for (const auto& [text, s] : seen) {
      std::string& line = warnings[s.index].text;
      line = "warning: " + line;
      if (s.times > 1) line += " (" + std::to_string(s.times) + " times, the last at " + msText(s.lastNs, 3) + ")";
    }
    std::vector<host::LogLine> all;
    all.reserve(log.size() + warnings.size());
    // At one instant the driver's lines come first: a warning is noticed
    // at the call, after what the driver printed before it.
    std::merge(std::make_move_iterator(log.begin()), std::make_move_iterator(log.end()),
               std::make_move_iterator(warnings.begin()), std::make_move_iterator(warnings.end()),
               std::back_inserter(all), [](const host::LogLine& w, const host::LogLine& l) { return w.t_ns < l.t_ns; });
    return all;
  }

  void cmdLog(Args& args, Answer& a) {
    args.finish("log");
    Json lines = Json::array();
    uint64_t dropped = 0;
    std::ostringstream text;
    for (const auto& l : logWithWarnings(platform().takeLog(&dropped), platform().takeWarnings())) {
      lines.push_back(l.text);
      text << l.text << "\n";
    }
    keptNewest(a, "log: nothing new", lines.size(), dropped, "line", "lines", "the log");
    a.text << text.str();
    a.json["lines"] = std::move(lines);
    a.json["dropped"] = dropped;
  }

  void cmdPorts(Args& args, Answer& a) {
    args.finish("ports");
    Json trace = Json::array();
    uint64_t dropped = 0;
    std::ostringstream text;
    for (const auto& p : platform().takePortTrace(&dropped)) {
      Json e;
      e["t_ns"] = p.t_ns;
      e["op"] = host::portOpName(p.op);
      e["port"] = hexNumber(p.port, 1);
      e["window"] = p.window.empty() ? std::string("none") : p.window;
      e["offset"] = hexNumber(p.offset, 1);
      e["value"] = hexNumber(p.value, 1);
      std::string where = p.window.empty() ? std::string("none") : p.window + "+" + hexNumber(p.offset, 1);
      text << "  " << p.t_ns << " ns  " << host::portOpName(p.op) << " " << hexNumber(p.port, 1) << " (" << where
           << ") " << hexNumber(p.value, 1) << "\n";
      trace.push_back(std::move(e));
    }
    keptNewest(a, "ports: no accesses", trace.size(), dropped, "access", "accesses", "the trace");
    a.text << text.str();
    a.json["trace"] = std::move(trace);
    a.json["dropped"] = dropped;
  }

  void cmdFdo(Args& args, Answer& a) {
    auto field = args.takePositional();
    args.finish("fdo");
    if (!field) {
      Json list = Json::array();
      std::ostringstream text;
      for (const auto& m : fdoDataType().members) {
        if (m.alias) continue;
        Json e;
        e["name"] = m.name;
        e["type"] = m.type->describe();
        e["offset"] = m.offset;
        e["size"] = m.type->size;
        const std::string name = m.name;
        text << "  " << hexNumber(m.offset, 6) << "  " << name
             << std::string(name.size() < 28 ? 28 - name.size() : 1, ' ') << m.type->describe() << "\n";
        list.push_back(std::move(e));
      }
      a.text << "fdo: " << plural(list.size(), "field", "fields") << " of " << fdoDataType().recordName << " ("
             << fdoDataType().size << " bytes); members and indices as C writes them\n"
             << text.str();
      a.json["fields"] = std::move(list);
      return;
    }
    FieldLocation loc = resolveField(fdoDataType(), *field);
    const void* ctx = platform().deviceContext();
    if (!ctx) throw Refused("fdo: there is no device context (no device: start it first)");
    a.text << a.title << " = ";
    if (loc.isSigned) {
      int64_t v = readSigned(ctx, loc);
      a.json["value"] = v;
      a.text << v;
    } else {
      uint64_t v = readUnsigned(ctx, loc);
      a.json["value"] = v;
      a.text << v << " (" << hexNumber(v, 1) << ")";
    }
    a.text << "\n";
  }

  void cmdBoard(Args& args, Answer& a) {
    args.finish("board");
    sim::BoardSnapshot s = machine->board().snapshot();
    Json pots;
    pots["gain"] = {s.gain[0], s.gain[1]};
    pots["threshold"] = {s.threshold[0], s.threshold[1]};
    pots["null"] = {s.null[0], s.null[1]};
    a.text << "board:\n  pots      gain " << pots["gain"].dump() << "  threshold " << pots["threshold"].dump()
           << "  null " << pots["null"].dump() << "\n";
    a.text << "  leds      bank0 " << hexNumber(s.leds[0], 2) << "  bank1 " << hexNumber(s.leds[1], 2) << "\n";
    Json regs = Json::array();
    std::vector<uint8_t> bytes;
    for (uint8_t r : s.regs) {
      regs.push_back(r);
      bytes.push_back(r);
    }
    a.text << "  regs 0x00 " << groupedHex(toHex(bytes.data(), 16), "") << "\n";
    a.text << "  regs 0x10 " << groupedHex(toHex(bytes.data() + 16, bytes.size() - 16), "") << "\n";
    a.text << "  clock     " << ticksText(static_cast<uint32_t>(s.clock), ticksPerMs()) << "\n";
    a.text << "  fifo      " << s.fifo << " samples\n";
    a.json["pots"] = std::move(pots);
    a.json["leds"] = {s.leds[0], s.leds[1]};
    a.json["regs"] = std::move(regs);
    a.json["clock"] = s.clock;
    a.json["fifo"] = s.fifo;
  }

  void cmdFault(Args& args, Answer& a) {
    auto fn = args.takePositional();
    if (!fn) {
      args.finish("fault");
      Json list = Json::array();
      std::ostringstream text;
      for (const auto& f : platform().armedFaults()) {
        Json e;
        e["function"] = f.function;
        e["in_calls"] = f.inCalls;
        e["status"] = statusField(f.status);
        const uint64_t n = f.inCalls;
        text << "  " << f.function << ": "
             << (n == 1 ? std::string("the next call") : "call " + std::to_string(n) + " from now") << " fails with "
             << statusText(f.status) << "\n";
        list.push_back(std::move(e));
      }
      if (list.empty()) a.text << "fault: nothing armed\n";
      else a.text << "fault: " << plural(list.size(), "fault", "faults") << " armed\n";
      a.text << text.str();
      a.json["armed"] = std::move(list);
      return;
    }
    unsigned nth = 1;
    if (auto v = args.take("nth")) nth = static_cast<unsigned>(parseUnsigned(*v, "nth", 0xFFFFFFFFu));
    if (nth == 0) throw ParseError("nth: counts from 1 (the next call)");
    std::optional<int32_t> status;
    if (auto v = args.take("status")) {
      if (auto named = statusByName(*v)) status = *named;
      else status = static_cast<int32_t>(parseUnsigned(*v, "status", 0xFFFFFFFFu));
    }
    args.finish("fault");
    auto known = host::Platform::faultableFunctions();
    if (std::find(known.begin(), known.end(), *fn) == known.end()) {
      std::string near;
      int shown = 0;
      for (const auto& k : known) {
        std::string lk = k, lf = *fn;
        auto lower = [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); };
        std::transform(lk.begin(), lk.end(), lk.begin(), lower);
        std::transform(lf.begin(), lf.end(), lf.begin(), lower);
        if (shown < 4 && lf.size() >= 3 && lk.find(lf) != std::string::npos) near += (shown++ ? ", " : "") + k;
      }
      std::string all;
      for (const auto& k : known) all += (all.empty() ? "" : " ") + k;
      throw ParseError("fault: '" + *fn + "' is not a framework or kernel function that can fail" +
                       (near.empty() ? "; those that can: " + all : "; did you mean " + near + "?"));
    }
    try {
      // Without a status the call fails with the first one it can fail with.
      if (!status) status = host::Platform::faultStatuses(*fn).front().status;
      platform().injectFault(*fn, nth, *status);
    } catch (const std::invalid_argument& e) {
      throw ParseError(std::string("fault: ") + e.what());
    }
  }

  // One routine's figures; the raised report adds its IRQL and the
  // distribution of its virtual time.
  static Json routineJson(const host::Platform::RoutineTimes& t, bool raised) {
    Json e;
    e["routine"] = t.routine;
    if (raised) e["irql"] = t.irql;
    e["count"] = t.count;
    e["max_ns"] = t.max_ns;
    e["total_ns"] = t.total_ns;
    if (raised) {
      e["histogram"] = t.histogram;
      e["median_ns"] = t.median_ns;
      e["p99_ns"] = t.p99_ns;
    }
    e["host_total_ns"] = t.host_total_ns;
    e["host_max_ns"] = t.host_max_ns;
    return e;
  }

  void cmdTimes(Args& args, Answer& a) {
    args.finish("times");
    const auto raised = platform().routineTimes();
    const auto passive = platform().passiveRoutineTimes();
    Json list = Json::array();
    for (const auto& t : raised) list.push_back(routineJson(t, true));
    a.json["routines"] = std::move(list);
    Json passiveList = Json::array();
    for (const auto& t : passive) passiveList.push_back(routineJson(t, false));
    a.json["passive_routines"] = std::move(passiveList);
    if (raised.empty() && !passive.empty()) a.text << "times: nothing recorded at raised IRQL\n";
    else if (raised.empty()) a.text << "times: nothing recorded (no routine has run yet)\n";
    else a.text << "times: " << plural(raised.size(), "routine", "routines") << "\n";
    for (const auto& r : raised)
      a.text << "  " << r.routine << " (irql " << static_cast<int>(r.irql) << "): " << r.count << " runs, median "
             << r.median_ns << " ns, p99 " << r.p99_ns << " ns, max " << r.max_ns << " ns, total " << r.total_ns
             << " ns; host " << r.host_total_ns << " ns, host max " << r.host_max_ns << " ns\n";
    if (!passive.empty()) {
      a.text << "passive: " << plural(passive.size(), "routine", "routines") << "\n";
      for (const auto& r : passive)
        a.text << "  " << r.routine << ": " << r.count << " runs; host " << r.host_total_ns << " ns, host max "
               << r.host_max_ns << " ns\n";
    }
  }

  void cmdHelp(Args& args, Answer& a) {
    auto which = args.takePositional();
    args.finish("help");
    Json list = Json::array();
    for (const Command& c : commands()) {
      if (which && *which != c.name) continue;
      Json e;
      e["usage"] = c.usage;
      e["help"] = c.help;
      a.text << "  " << c.usage << "\n      " << c.help << "\n";
      list.push_back(std::move(e));
    }
    if (which && list.empty()) throw ParseError("help: no command '" + *which + "'");
    a.json["commands"] = std::move(list);
  }

  void cmdCodes(Args& args, Answer& a) {
    auto part = args.takePositional();
    args.finish("codes");
    Json list = Json::array();
    std::ostringstream text;
    for (const auto& c : controlCodes()) {
      if (part && std::string_view(c.name).find(*part) == std::string_view::npos) continue;
      Json e;
      const std::string code = statusField(static_cast<int32_t>(c.code));
      const std::string access = accessName(c.code);
      const std::string input = c.input, output = c.output;
      e["name"] = c.name;
      e["code"] = code;
      e["access"] = access;
      e["input"] = input;
      e["output"] = output;
      e["returns"] = c.returns;
      const std::string name = std::string(c.name).substr(10);
      text << "  " << code << "  " << name << std::string(name.size() < 34 ? 34 - name.size() : 1, ' ') << access
           << std::string(7 - std::min<size_t>(6, access.size()), ' ') << "in " << input
           << std::string(7 - std::min<size_t>(6, input.size()), ' ') << "out " << output << " ("
           << static_cast<uint64_t>(c.returns) << ")\n";
      list.push_back(std::move(e));
    }
    if (part && list.empty()) throw ParseError("codes: no control code name holds '" + *part + "'");
    a.text << "codes: " << plural(list.size(), "control code", "control codes")
           << " (input and output: >=n at least n bytes, =n exactly n, - unused; returned bytes in brackets)\n"
           << text.str();
    a.json["codes"] = std::move(list);
  }

  // --- running one line ------------------------------------------------------

  const Command* find(const std::string& cmd) const {
    for (const Command& c : commands())
      if (c.run != nullptr && cmd == c.name) return &c;
    return nullptr;
  }

  bool execute(std::string_view line, size_t lineNumber) {
    interrupted = false;
    currentLine = line.size() > kMaxLineBytes ? shortWord(line) : commandText(line);
    currentLineNumber = lineNumber;
    std::vector<Word> words;
    Answer a(words);
    if (line.size() > kMaxLineBytes) {
      a.json["cmd"] = a.title = shortWord(line.substr(0, line.find_first_of(" \t")));
      a.json["ok"] = false;
      a.json["error"] = "line too long: more than " + std::to_string(kMaxLineBytes) + " bytes (the line is ignored)";
      malformed = true;
      print(a);
      return true;
    }
    try {
      words = splitLine(line);
    } catch (const ParseError& e) {
      a.json["cmd"] = a.title = shortWord(line.substr(0, line.find_first_of(" \t")));
      a.json["ok"] = false;
      a.json["error"] = e.what();
      malformed = true;
      print(a);
      return true;
    }
    if (words.empty()) return true;
    const Word& w0 = words[0];
    std::string cmd = shortWord(w0.hasKey ? w0.key + "=" + w0.value : w0.value);
    if (cmd == "quit" || cmd == "exit") return false;
    const Command* row = find(cmd);
    a.json["cmd"] = cmd;
    a.json["ok"] = true;
    a.title = row != nullptr && row->title != nullptr ? row->title(words) : cmd;
    try {
      if (row == nullptr) throw ParseError("unknown command " + quoteText(cmd) + " (try 'help')");
      if (row->runsMachine && !broken.empty())
        throw Refused("the machine stopped at an earlier failure: " + broken);
      Args args(words, 1);
      (this->*(row->run))(args, a);
    } catch (const ParseError& e) {
      fail(a, e.what());
      malformed = true;
    } catch (const Refused& e) {
      fail(a, e.what());
    } catch (const host::VerifierViolation& e) {
      // The seeds and the command that replays the run come with it.
      const sim::MachineOptions& m = machine->options();
      broken = std::string("verifier: ") + e.what() + " (" + sim::seedsText(m) +
               "; replay: " + options.replayCommand + " " + sim::machineOptionsArgs(m) + ")";
      fail(a, broken);
    } catch (const std::exception& e) {
      fail(a, e.what());
    }
    addCompletions(a, cmd == "irq" || cmd == "advance");
    print(a);
    return true;
  }

  static void fail(Answer& a, const std::string& why) {
    a.json["ok"] = false;
    a.json["error"] = why;
  }

  // Where a request of the console reports should it pend: nowhere when
  // the answers list no completions.
  host::CompletionHandler completionHandler() const {
    return options.leaveCompletions ? host::CompletionHandler() : completed.handler();
  }

  // The reads (and parked control requests) that finished during the
  // command, in the answer and in its readable lines.
  void addCompletions(Answer& a, bool always) {
    if (options.leaveCompletions) return;
    std::vector<host::Completion> done;
    if (broken.empty()) done = completed.take();
    if (done.empty() && !always) return;
    const unsigned tpm = done.empty() ? 0 : ticksPerMs();
    std::ostringstream text;
    Json list = Json::array();
    for (const auto& c : done) {
      Json e;
      e["pending"] = c.id;
      e["status"] = statusField(c.status);
      e["info"] = c.information;
      text << "  completed #" << c.id << ": " << statusText(c.status) << ", " << c.information << " bytes";
      bool isRead = pendingReads.erase(c.id) > 0;
      e["record"] = isRead ? record(c.output, text) : Json(nullptr);
      text << "\n";
      if (!isRead) {
        e["out"] = toHex(c.output);
        std::optional<uint32_t> code;
        auto it = pendingIoctls.find(c.id);
        if (it != pendingIoctls.end()) {
          code = it->second;
          pendingIoctls.erase(it);
        }
        replyLines(text, code, c.output, tpm, "    ");
      }
      list.push_back(std::move(e));
    }
    a.json["completions"] = std::move(list);
    a.completions = text.str();
  }

  // `line` (in a script) and `error` go last, where there is an error.
  void placeError(Json& a) const {
    if (!a.contains("error")) return;
    std::string err = a["error"];
    a.erase("error");
    if (currentLineNumber > 0) a["line"] = currentLineNumber;
    a["error"] = err;
  }

  // --- output ------------------------------------------------------------------

  void print(Answer& a) {
    placeError(a.json);
    if (options.json) {
      // A line need not be UTF-8; what JSON cannot carry shows as U+FFFD.
      out << a.json.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
      if (options.echoCommands) out << "> " << currentLine << "\n";
      out << readable(a);
    }
    out.flush();
  }

  // The answer for a person: the handler's lines, or the error in their
  // place, then the completions.
  std::string readable(const Answer& a) const {
    std::string s;
    if (!a.json["ok"].get<bool>()) {
      const std::string cmd = a.json["cmd"];
      std::string err = a.json["error"];
      if (err.rfind(cmd + ": ", 0) == 0) err = err.substr(cmd.size() + 2);
      if (a.json.contains("line")) s += "line " + std::to_string(a.json["line"].get<uint64_t>()) + ": ";
      s += a.title + ": error: " + err + "\n";
    } else {
      s = a.text.str();
      if (s.empty()) s = a.title + ": ok\n";
    }
    return s + a.completions;
  }
};

// The commands in the order `help` lists them, the order a session uses them.
const std::vector<Console::Impl::Command>& Console::Impl::commands() {
  static const std::vector<Command> table = {
      {"resources", "resources [reg=0xT] [fpga=0xT] [order=reg-first|fpga-first] [omit=reg|fpga|none] [extra=0xRAW]",
       "before start: translated port bases, order, a missing range, an extra range", false, &Impl::cmdResources},
      {"rebalance", "rebalance", "PnP stop for a resource rebalance: hardware released, device kept; start again",
       true, &Impl::cmdRebalance},
      {"start", "start", "driver entry, device add, prepare hardware, D0 entry, interrupts connected", true,
       &Impl::cmdStart},
      {"sleep", "sleep", "interrupts disconnected, D0 exit to D3", true, &Impl::cmdSleep},
      {"resume", "resume", "D0 entry from D3, interrupts reconnected", true, &Impl::cmdResume},
      {"stop", "stop", "D0 exit to D3Final, release hardware, device removed", true, &Impl::cmdStop},
      {"open", "open [access=rw|r|w|none] [name=PATH|interface]",
       "open \\\\.\\Vek0 (or PATH, or the device interface) like an application", true, &Impl::cmdOpen},
      {"close", "close [handle=N]", "close a handle (default: the last opened)", true, &Impl::cmdClose},
      {"ioctl", "ioctl NAME|0xCODE [handle=N] [in=HEX | file=NAME [ms=N] [fresh]] [out=N]",
       "one control request with an N-byte output buffer (file= builds the DIG_WRITE_TO_FILE record; fresh: a name "
       "no file has yet)",
       true, &Impl::cmdIoctl, &ioctlTitle},
      {"read", "read [handle=N] [len=N]", "one read request (default 24 bytes)", true, &Impl::cmdRead},
      {"irq", "irq a|b|poll [n=K] [burst]", "raise an interrupt line K times", true, &Impl::cmdIrq},
      {"wheel", "wheel a|b|ab [n=K] [every=DURATION] [gap=DURATION]",
       "K wheels while time runs, one every DURATION (default 10ms) from now on; ab: A, then B gap "
       "(default 1ms) later",
       true, &Impl::cmdWheel},
      {"train", "train FILE [at=DURATION]",
       "a train scenario (TOML) from now, or DURATION from now; answers its ground truth", true, &Impl::cmdTrain},
      {"input", "input NAME=VALUE ...",
       "set board inputs: port0 port2 status reg10 reg11 fuses counter clock fpga analog latchstep", false,
       &Impl::cmdInput},
      {"advance", "advance DURATION", "run virtual time forward (ns, us, ms, s); Ctrl-C stops a long one", true,
       &Impl::cmdAdvance},
      {"log", "log", "debug output and warnings since the last log", false, &Impl::cmdLog},
      {"ports", "ports", "port accesses since the last ports", false, &Impl::cmdPorts},
      {"fdo", "fdo [FIELD]",
       "one field of the device context, e.g. portShadow[4] or digitizer.rateReg; without FIELD the list of fields",
       false, &Impl::cmdFdo, &fdoTitle},
      {"board", "board", "what the board hardware holds now", false, &Impl::cmdBoard},
      {"fault", "fault [FUNCTION [nth=N] [status=0xS|NAME]]",
       "make the N-th next call of FUNCTION fail; without FUNCTION what is armed", false, &Impl::cmdFault},
      {"codes", "codes [PART]", "the control codes (those whose name holds PART) with their buffers and access",
       false, &Impl::cmdCodes},
      {"times", "times", "time spent per routine at device IRQL and dispatch level; host time of passive routines",
       false, &Impl::cmdTimes},
      {"help", "help [COMMAND]", "this list", false, &Impl::cmdHelp},
      // Ends the session (as `exit` does) before any row is looked up.
      {"quit", "quit", "end the session", false, nullptr},
  };
  return table;
}

Console::Console(const ConsoleOptions& options, std::ostream& out)
    : impl_(std::make_unique<Impl>(options, out)) {}
Console::Console(sim::Machine& machine, const ConsoleOptions& options, std::ostream& out)
    : impl_(std::make_unique<Impl>(machine, options, out)) {}
Console::~Console() = default;

bool Console::execute(std::string_view line, size_t lineNumber) { return impl_->execute(line, lineNumber); }
bool Console::lastInterrupted() const { return impl_->interrupted; }
int Console::exitStatus() const { return impl_->malformed ? 1 : 0; }
sim::Machine& Console::machine() { return *impl_->machine; }

ScriptResult runScript(std::string_view script, const ConsoleOptions& options) {
  std::ostringstream out;
  Console console(options, out);
  size_t pos = 0;
  size_t number = 0;
  while (pos <= script.size()) {
    ++number;
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!console.execute(line, number)) break;
    pos = end + 1;
  }
  return {out.str(), console.exitStatus()};
}

}  // namespace vek::console
