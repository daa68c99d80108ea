// Reading back the sample file the driver wrote: blocks of samples with
// their board-ms times (docs/sample-file.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek::monitor {

struct Samples {
  std::vector<double> ms;        // each sample's time, interpolated across its block
  std::vector<uint16_t> values;
  unsigned blocks = 0;
};

// Whole entries only; a cut-off last entry ends the reading. False when
// the file cannot be opened.
bool readSamples(const std::string& path, Samples& out);

}  // namespace vek::monitor
