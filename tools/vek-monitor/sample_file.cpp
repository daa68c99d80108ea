#include "sample_file.h"

#include <fstream>
#include <iterator>

namespace vek::monitor {

namespace {
uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}
}  // namespace

bool readSamples(const std::string& path, Samples& out) {
  out = Samples{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at + 16 <= b.size()) {
    const uint32_t length = le(b, at, 2);
    if (length < 16 || at + length > b.size()) break;
    const double start = le(b, at + 4, 4);
    // Signed difference: the 32-bit ms value may wrap inside a block.
    const double span = double(int32_t(le(b, at + 8, 4) - le(b, at + 4, 4)));
    const size_t n = (length - 16) / 2;
    for (size_t i = 0; i < n; ++i) {
      out.ms.push_back(n > 1 ? start + span * double(i) / double(n - 1) : start);
      out.values.push_back(uint16_t(le(b, at + 16 + 2 * i, 2)));
    }
    ++out.blocks;
    at += length;
  }
  return true;
}

}  // namespace vek::monitor
