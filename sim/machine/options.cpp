// The table of machine options every front door shares.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "vek/sim/machine_options.h"

namespace vek::sim {

namespace {

// Decimal or 0x hex, all of the text, within [min, max].
bool whole(std::string_view v, uint64_t min, uint64_t max, uint64_t& out) {
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v.remove_prefix(2);
    base = 16;
  }
  if (v.empty()) return false;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max) return false;
  out = n;
  return true;
}

bool board(std::string_view v, MachineOptions& o) {
  uint64_t n = 0;
  if (v == "original") o.boardVersionByte = version_byte::kOriginal;
  else if (v == "2015") o.boardVersionByte = version_byte::k2015;
  else if (v == "2016") o.boardVersionByte = version_byte::k2016;
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && whole(v, 0, 0xFF, n))
    o.boardVersionByte = uint8_t(n);
  else return false;
  return true;
}

std::string hexByte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

std::string paceText(double pace) {
  std::ostringstream s;
  s << pace;
  return s.str();
}

// A time in whole microseconds, 0 to a second, kept in ns.
constexpr uint64_t kMaxTimeUs = 1'000'000;
bool microseconds(std::string_view v, uint64_t& ns) {
  uint64_t us = 0;
  if (!whole(v, 0, kMaxTimeUs, us)) return false;
  ns = us * 1000;
  return true;
}

// Whole microseconds where the value is; ns otherwise would not round-trip,
// so a value set in ns elsewhere shows as a fraction ("15625.5").
std::string microsecondsText(uint64_t ns) {
  std::string text = std::to_string(ns / 1000);
  if (ns % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03u", unsigned(ns % 1000));
    text += frac;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

constexpr uint64_t kMinCounterHz = 1000;
constexpr uint64_t kMaxCounterHz = 10'000'000'000ull;
constexpr uint64_t kMaxCpus = 64;

const MachineOption kOptions[] = {
    {"board", "original, 2015, 2016 or a byte 0xNN", "original|2015|2016|0xNN", "the version byte the board answers (default 2015)", board,
     [](const MachineOptions& o) { return hexByte(o.boardVersionByte); }},
    {"seed", "a whole number", "N", "all randomness of the model (default 1)",
     [](std::string_view v, MachineOptions& o) { return whole(v, 0, UINT64_MAX, o.seed); },
     [](const MachineOptions& o) { return std::to_string(o.seed); }},
    {"files", "a folder", "DIR", "where object-manager file names map (default ./vek-files)",
     [](std::string_view v, MachineOptions& o) {
       if (v.empty()) return false;
       o.platform.dataDirectory = std::string(v);
       return true;
     },
     [](const MachineOptions& o) { return o.platform.dataDirectory; }},
    {"trace", nullptr, nullptr, "debug output live on standard error",
     [](std::string_view, MachineOptions& o) {
       o.platform.liveTrace = true;
       return true;
     },
     [](const MachineOptions& o) { return std::string(o.platform.liveTrace ? "1" : ""); }},
    {"bus-ns", "a whole number of ns, 1 to 1000000000", "N", "time of one 8-bit port access in ns (default 1000)",
     [](std::string_view v, MachineOptions& o) { return whole(v, 1, host::kMaxBusNs8, o.platform.busNs8); },
     [](const MachineOptions& o) { return std::to_string(o.platform.busNs8); }},
    {"counter-hz", "ticks a second, from 1000 to 10000000000", "N",
     "what the performance counter counts in (default 10000000)",
     [](std::string_view v, MachineOptions& o) {
       return whole(v, kMinCounterHz, kMaxCounterHz, o.platform.counterFrequencyHz);
     },
     [](const MachineOptions& o) { return std::to_string(o.platform.counterFrequencyHz); }},
    {"cpus", "a number of processors, 1 to 64", "N", "virtual processors (default 1)",
     [](std::string_view v, MachineOptions& o) {
       uint64_t n = 0;
       if (!whole(v, 1, kMaxCpus, n)) return false;
       o.platform.cpus = unsigned(n);
       return true;
     },
     [](const MachineOptions& o) { return std::to_string(o.platform.cpus); }},
    {"interleave-seed", "a whole number", "N",
     "which processor goes on at each switch point (default: with more than one processor derived from the seed, else 0, a fixed order)",
     [](std::string_view v, MachineOptions& o) {
       if (!whole(v, 0, UINT64_MAX, o.platform.interleaveSeed)) return false;
       o.deriveInterleaveSeed = false;
       return true;
     },
     [](const MachineOptions& o) { return std::to_string(o.platform.interleaveSeed); }},
    {"pace", "0 or a number from 0.001 to 1000000", "X",
     "virtual time runs at most this many times the wall clock (default 0: as fast as it can)",
     [](std::string_view v, MachineOptions& o) {
       double pace = -1;
       auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pace);
       if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !host::paceInRange(pace)) return false;
       o.platform.pace = pace;
       return true;
     },
     [](const MachineOptions& o) { return paceText(o.platform.pace); }},
    // Whole microseconds: Windows's 15.625 ms tick is 15625 of them.
    {"tick-us", "0 or a whole number of us, up to 1000000", "N",
     "the clock tick that timers and timed waits end on (default 15625, Windows's; 1000 a raised resolution; 0 ideal time)",
     [](std::string_view v, MachineOptions& o) { return microseconds(v, o.platform.clockTickNs); },
     [](const MachineOptions& o) { return microsecondsText(o.platform.clockTickNs); }},
    {"quantum-us", "0 or a whole number of us, up to 1000000", "N",
     "how long a busy wait keeps the processor from a ready context of its priority (default 31250, two ticks; 0 hands over at once)",
     [](std::string_view v, MachineOptions& o) { return microseconds(v, o.platform.quantumNs); },
     [](const MachineOptions& o) { return microsecondsText(o.platform.quantumNs); }},
};

}  // namespace

std::span<const MachineOption> machineOptions() { return kOptions; }

const MachineOption* findMachineOption(std::string_view key) {
  for (const MachineOption& o : kOptions)
    if (key == o.key) return &o;
  return nullptr;
}

std::string applyMachineOption(const MachineOption& opt, std::string_view name, bool hasValue,
                               std::string_view value, MachineOptions& o) {
  if (opt.isFlag()) {
    if (hasValue) return std::string(name) + " takes no value";
    opt.apply({}, o);
    return {};
  }
  if (!hasValue) return std::string(name) + " needs a value";
  if (opt.apply(value, o)) return {};
  return std::string(name) + " takes " + opt.want + ", not \"" + std::string(value) + "\"";
}

std::string machineOptionsUsage(size_t column) {
  std::string usage;
  for (const MachineOption& o : kOptions) {
    // Appended piece by piece: g++ 12 at -O3 misreads a chain of string
    // sums here as overlapping copies (-Wrestrict).
    std::string line = "  --";
    line.append(o.key);
    if (!o.isFlag()) {
      line.append(" ");
      line.append(o.value);
    }
    if (line.size() + 1 < column) {
      line.append(column - line.size(), ' ');
    } else {
      line.append("\n");
      line.append(column, ' ');
    }
    line.append(o.help);
    if (!o.isFlag()) {
      line.append("; ");
      line.append(o.want);
    }
    usage.append(line);
    usage.append("\n");
  }
  return usage;
}

std::string machineOptionKeys() {
  std::string keys;
  for (const MachineOption& o : kOptions) {
    if (!keys.empty()) keys += ", ";
    keys += o.key;
  }
  return keys;
}

std::string seedsText(const MachineOptions& o) {
  return "seed=" + std::to_string(o.seed) + " interleave=" + std::to_string(o.platform.interleaveSeed);
}

std::string machineOptionsArgs(const MachineOptions& o) {
  const MachineOptions defaults;
  std::string args;
  for (const MachineOption& opt : kOptions) {
    const std::string key = opt.key;
    std::string value = opt.show(o);
    if (key != "seed" && key != "interleave-seed" && value == opt.show(defaults)) continue;
    if (!args.empty()) args += ' ';
    args += "--" + key;
    if (opt.isFlag()) continue;
    // A folder with blanks or quotes, quoted as a shell reads it.
    if (value.find_first_of(" \t'\"\\$") != std::string::npos) {
      std::string q = "'";
      for (char ch : value) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      value = q + "'";
    }
    args += " " + value;
  }
  return args;
}

}  // namespace vek::sim
