// One pass over a sample file's headers: what `vek-file info` shows and
// every fault `vek-file verify` reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vek/samplefile/reader.h"

namespace vek::samplefile {

struct BlockInfo {
  uint64_t index = 0;
  uint64_t offset = 0;
  BlockHeader header;
  uint32_t samples = 0;  // wholly present in the file
  uint32_t rateHz = 0;   // of header.rateReg
  bool truncated = false;
};

// A step between two consecutive blocks: `ms` = next start - previous end,
// positive for a gap, negative for an overlap (time going back).
struct Step {
  uint64_t entry = 0;  // the later block
  uint32_t fromMs = 0; // previous block's end
  uint32_t toMs = 0;   // this block's start
  int64_t ms = 0;
  bool clockWrap = false;  // an overlap that a board clock wrap explains
};

// A block whose time span is much shorter than its samples take at its
// rate: time went back inside it (a board clock reset while it was being
// recorded), which its header cannot show. A warning for `info`; no fault.
struct ShortSpan {
  uint64_t entry = 0;
  int64_t spanMs = 0;      // end - start
  double samplesMs = 0;    // (samples - 1) at the block's rate
};

struct Fault {
  uint64_t entry = 0;
  uint64_t offset = 0;
  std::string what;
};

struct Summary {
  std::string path;
  uint64_t fileSize = 0;
  uint64_t entries = 0;
  uint64_t samples = 0;
  double durationMs = 0;  // sum over blocks of samples / rate
  std::vector<BlockInfo> blocks;
  std::vector<Step> gaps;
  std::vector<Step> overlaps;
  std::vector<ShortSpan> shortSpans;
  std::vector<Fault> faults;

  bool sound() const { return faults.empty(); }
};

// Reads only the headers; the samples are skipped. Throws FileError.
Summary scan(const std::string& path);

}  // namespace vek::samplefile
