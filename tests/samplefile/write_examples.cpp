// Writes the sample files the Python reader's tests read, into the
// directory named on the command line: sound ones as the driver lays them
// out, damaged ones, and in driver/ files the driver itself wrote in the
// simulated machine.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/samplefile/driver_files.h"
#include "tests/samplefile/sample_file_builder.h"
#include "vek/samplefile/format.h"

namespace {

using vek::test::BuiltBlock;
using vek::test::buildSampleFile;

void save(const std::filesystem::path& dir, const std::string& name, std::vector<uint8_t> bytes) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

BuiltBlock sine(uint32_t start, uint32_t end, uint32_t n, uint8_t rate, uint8_t bit1, double phase) {
  BuiltBlock b(start, end, 0, rate, bit1);
  for (uint32_t i = 0; i < n; i++) {
    b.values.push_back(static_cast<uint16_t>(0x8000 + 12000 * __builtin_sin(phase + i * 0.05)));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const uint32_t wrap = vek::samplefile::kClockWrapMs;
    save(dir, "one_block.vks", buildSampleFile({sine(1000, 1999, 2679, 209, 0, 0)}));
    save(dir, "ring_wrap.vks", buildSampleFile({{1000, 4201, 8576}, {4201, 8465, 11424, 209, 1}}));
    save(dir, "linked_appended.vks",
         buildSampleFile({{500, 510, 20}, {510, 510, 3}, {9000, 9010, 20, 209, 2}}));
    save(dir, "rate_change.vks", buildSampleFile({sine(500, 510, 27, 209, 0, 0), sine(510, 511, 70, 5, 1, 1)}));
    save(dir, "clock_wrap.vks",
         buildSampleFile({{85899000 + wrap - 10, 85899000 + wrap, 30}, {85899400, 85899500, 40}}));
    save(dir, "empty.vks", {});
    auto truncated = buildSampleFile({{1000, 1010, 10}, {1010, 1020, 10}});
    truncated.resize(truncated.size() - 5);
    save(dir, "truncated.vks", truncated);
    BuiltBlock shortLength(1010, 1020, 10);
    shortLength.entryLength = 8;
    save(dir, "short_length.vks", buildSampleFile({{1000, 1010, 10}, shortLength, {1020, 1030, 10}}));
    // and the same scenarios the C++ tests run, written by the driver
    vek::test::writeDriverFiles((dir / "driver").string());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
