/*
 * Turns block descriptions into the bytes of a sample file and puts them on disk in a directory
 * that lives as long as its object. Each block is written as a 16-byte header followed by its
 * samples, low byte first whatever the host's byte order. Nothing is checked for consistency, so
 * tests can describe damaged files too.
 */
#include "tests/samplefile/sample_file_builder.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace vek::test {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::vector<uint16_t> BuiltBlock::sampleValues() const {
  if (!values.empty()) return values;
  std::vector<uint16_t> v(samples);
  // The ramp wraps at 16 bits: from 65,535 the next value is 0.
  for (uint32_t i = 0; i < samples; i++) v[i] = static_cast<uint16_t>(firstValue + i);
  return v;
}

std::vector<uint8_t> buildSampleFile(const std::vector<BuiltBlock>& blocks) {
  std::vector<uint8_t> out;
  for (const BuiltBlock& b : blocks) {
    const std::vector<uint16_t> v = b.sampleValues();
    // Without an override the length covers header and samples: 3 samples give 16 + 6 = 22.
    put16(out, b.entryLength.value_or(static_cast<uint16_t>(16 + 2 * v.size())));
    put16(out, b.reserved0);
    put32(out, b.startMs);
    put32(out, b.endMs);
    out.push_back(b.rateReg);
    out.push_back(b.statusBit1Count);
    put16(out, b.reserved1);
    for (uint16_t s : v) put16(out, s);
  }
  return out;
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("vek-samplefile-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::vector<uint8_t>& bytes,
                              std::optional<size_t> keep) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  const size_t n = keep.value_or(bytes.size());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

}  // namespace vek::test
