// A test-only writer of sample files, byte by byte as the driver lays them
// out (16-byte header: entry length, reserved, start ms, end ms, rate
// register, status-bit-1 count, reserved; then little-endian samples), so
// that a fault in the reader's own encoding cannot hide a fault in its
// decoding. Any field can be set to a value the driver never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vek::test {

struct BuiltBlock {
  BuiltBlock() = default;
  BuiltBlock(uint32_t start, uint32_t end, uint32_t count, uint8_t rate = 209, uint8_t bit1 = 0)
      : startMs(start), endMs(end), samples(count), rateReg(rate), statusBit1Count(bit1) {}

  uint32_t startMs = 0;
  uint32_t endMs = 0;
  uint32_t samples = 1;  // ramp values from `firstValue` unless `values` is set
  uint8_t rateReg = 209;
  uint8_t statusBit1Count = 0;
  uint16_t firstValue = 0;
  std::vector<uint16_t> values;
  std::optional<uint16_t> entryLength;  // what the header claims, if not the truth
  uint16_t reserved0 = 0;
  uint16_t reserved1 = 0;

  std::vector<uint16_t> sampleValues() const;
};

std::vector<uint8_t> buildSampleFile(const std::vector<BuiltBlock>& blocks);

// A fresh directory under the test temp directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `bytes` (optionally only the first `keep` of them) to `name`.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes,
                    std::optional<size_t> keep = std::nullopt) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vek::test
