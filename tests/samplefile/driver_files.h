// Sample files written by the driver itself in the simulated machine: an
// application's request sequences (enable, rate, mode, time, write to
// file), and what each file must then hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek::test {

struct DriverBlock {
  uint32_t samples;
  uint8_t rateReg;
};

struct DriverFile {
  std::string name;
  std::string path;                 // the file as the driver left it
  std::vector<DriverBlock> blocks;  // what the ring held, chunked as the writer must
  uint64_t bytesReported = 0;       // the write requests' replies, summed
  size_t gaps = 0;                  // unlinked requests appended
  size_t shortSpans = 0;            // blocks a clock reset ran through
};

// Runs every scenario, each in a fresh machine, and copies its file into
// `directory`.
std::vector<DriverFile> writeDriverFiles(const std::string& directory);

}  // namespace vek::test
