// `vek-file info` and `vek-file verify`.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ostream>

#include "vek/samplefile/commands.h"
#include "vek/samplefile/scan.h"

namespace vek::samplefile {

namespace {

nlohmann::json toJson(const Summary& s) {
  using nlohmann::json;
  json blocks = json::array();
  for (const BlockInfo& b : s.blocks) {
    blocks.push_back({{"entry", b.index},
                      {"offset", b.offset},
                      {"samples", b.samples},
                      {"startMs", b.header.startMs},
                      {"endMs", b.header.endMs},
                      {"rateReg", b.header.rateReg},
                      {"rateHz", b.rateHz},
                      {"statusBit1Count", b.header.statusBit1Count},
                      {"truncated", b.truncated}});
  }
  auto steps = [](const std::vector<Step>& list) {
    json a = json::array();
    for (const Step& st : list) {
      a.push_back({{"entry", st.entry}, {"fromMs", st.fromMs}, {"toMs", st.toMs}, {"ms", st.ms},
                   {"clockWrap", st.clockWrap}});
    }
    return a;
  };
  json shortSpans = json::array();
  for (const ShortSpan& sp : s.shortSpans) {
    shortSpans.push_back({{"entry", sp.entry}, {"spanMs", sp.spanMs}, {"samplesMs", sp.samplesMs}});
  }
  json faults = json::array();
  for (const Fault& f : s.faults) faults.push_back({{"entry", f.entry}, {"offset", f.offset}, {"what", f.what}});
  json j = {{"file", s.path},         {"size", s.fileSize},        {"entries", s.entries},
            {"samples", s.samples},   {"durationMs", s.durationMs}, {"blocks", blocks},
            {"gaps", steps(s.gaps)},  {"overlaps", steps(s.overlaps)}, {"shortSpans", shortSpans}, {"sound", s.sound()},
            {"faults", faults}};
  j["startMs"] = s.blocks.empty() ? json(nullptr) : json(s.blocks.front().header.startMs);
  j["endMs"] = s.blocks.empty() ? json(nullptr) : json(s.blocks.back().header.endMs);
  return j;
}

std::string rateText(const BlockInfo& b) {
  if (!validRateReg(b.header.rateReg)) return "invalid (register " + std::to_string(b.header.rateReg) + ")";
  return std::to_string(b.rateHz) + " Hz (register " + std::to_string(b.header.rateReg) + ")";
}

// Consecutive blocks at one rate, as "blocks 0-3".
void printRates(const Summary& s, std::ostream& out) {
  size_t i = 0;
  bool first = true;
  while (i < s.blocks.size()) {
    size_t j = i;
    uint64_t samples = 0;
    while (j < s.blocks.size() && s.blocks[j].header.rateReg == s.blocks[i].header.rateReg) samples += s.blocks[j++].samples;
    out << (first ? "rates      " : "           ") << rateText(s.blocks[i]);
    if (j - i > 1) {
      out << ": blocks " << s.blocks[i].index << "-" << s.blocks[j - 1].index;
    } else {
      out << ": block " << s.blocks[i].index;
    }
    out << ", " << samples << " samples\n";
    first = false;
    i = j;
  }
}

void printSteps(const char* label, const std::vector<Step>& steps, std::ostream& out) {
  out << label;
  if (steps.empty()) {
    out << "none\n";
    return;
  }
  out << steps.size() << "\n";
  for (const Step& st : steps) {
    out << "           before block " << st.entry << ": " << st.fromMs << " ms -> " << st.toMs << " ms ("
        << (st.ms > 0 ? "+" : "") << st.ms << " ms" << (st.clockWrap ? ", board clock wrap" : "") << ")\n";
  }
}

void printText(const Summary& s, const InfoOptions& options, std::ostream& out) {
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.3f", s.durationMs);
  out << "file       " << s.path << "\n"
      << "size       " << s.fileSize << " bytes\n"
      << "entries    " << s.entries << "\n"
      << "samples    " << s.samples << "\n"
      << "duration   " << duration << " ms (samples at their blocks' rates)\n";
  if (!s.blocks.empty()) {
    const BlockHeader& a = s.blocks.front().header;
    const BlockHeader& z = s.blocks.back().header;
    out << "start      " << a.startMs << " ms\n"
        << "end        " << z.endMs << " ms (span " << msDelta(a.startMs, z.endMs) << " ms)\n";
    printRates(s, out);
    printSteps("gaps       ", s.gaps, out);
    printSteps("overlaps   ", s.overlaps, out);
    for (const ShortSpan& sp : s.shortSpans) {
      char samplesMs[32];
      std::snprintf(samplesMs, sizeof samplesMs, "%.1f", sp.samplesMs);
      out << "warning    block " << sp.entry << " spans " << sp.spanMs << " ms, its samples take " << samplesMs
          << " ms at its rate: time went back inside it (a board clock reset while recording?)\n";
    }
    out << "status bit 1 (FIFO half full), low byte of the driver's count: " << int(a.statusBit1Count)
        << " at the first block, " << int(z.statusBit1Count) << " at the last\n";
  }
  out << "verify     ";
  if (s.sound()) {
    out << "sound\n";
  } else {
    out << s.faults.size() << " faults (vek-file verify)\n";
  }
  if (!options.blocks) return;
  out << "entry offset samples start_ms end_ms rate_reg rate_hz status_bit1\n";
  for (const BlockInfo& b : s.blocks) {
    out << b.index << " " << b.offset << " " << b.samples << " " << b.header.startMs << " " << b.header.endMs << " "
        << int(b.header.rateReg) << " " << b.rateHz << " " << int(b.header.statusBit1Count)
        << (b.truncated ? " truncated" : "") << "\n";
  }
}

}  // namespace

int runInfo(const std::string& file, const InfoOptions& options, std::ostream& out, std::ostream& err) {
  try {
    const Summary s = scan(file);
    if (options.json) {
      out << toJson(s).dump() << "\n";
    } else {
      printText(s, options, out);
    }
    return 0;
  } catch (const FileError& e) {
    err << "vek-file: " << e.what() << "\n";
    return 2;
  }
}

int runVerify(const std::string& file, std::ostream& out, std::ostream& err) {
  try {
    const Summary s = scan(file);
    for (const Fault& f : s.faults) out << "entry " << f.entry << ", offset " << f.offset << ": " << f.what << "\n";
    if (!s.sound()) return 1;
    out << file << ": sound, " << s.entries << " entries, " << s.samples << " samples\n";
    return 0;
  } catch (const FileError& e) {
    err << "vek-file: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace vek::samplefile
