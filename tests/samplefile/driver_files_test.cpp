// Files the driver writes in the simulated machine, each scenario once:
// info gives what the ring held, chunked as the writer must, and verify
// finds them sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/samplefile/driver_files.h"
#include "tests/samplefile/sample_file_builder.h"
#include "vek/samplefile/commands.h"
#include "vek/samplefile/scan.h"

namespace vek::test {
namespace {

namespace sf = samplefile;

TEST(DriverSampleFiles, InfoMatchesTheRingAndVerifyPasses) {
  ScratchDir dir;
  const std::vector<DriverFile> files = writeDriverFiles(dir.path().string());
  ASSERT_FALSE(files.empty());
  for (const DriverFile& f : files) {
    SCOPED_TRACE(f.name);
    const sf::Summary s = sf::scan(f.path);
    std::ostringstream out, err;
    EXPECT_EQ(sf::runVerify(f.path, out, err), 0) << out.str();
    EXPECT_EQ(s.fileSize, f.bytesReported);
    ASSERT_EQ(s.blocks.size(), f.blocks.size());
    uint64_t samples = 0;
    for (size_t i = 0; i < f.blocks.size(); i++) {
      EXPECT_EQ(s.blocks[i].samples, f.blocks[i].samples) << "block " << i;
      EXPECT_EQ(s.blocks[i].header.rateReg, f.blocks[i].rateReg) << "block " << i;
      samples += f.blocks[i].samples;
      // linked blocks share their boundary time
      const bool gapBefore = std::any_of(s.gaps.begin(), s.gaps.end(), [&](const sf::Step& g) { return g.entry == i; });
      if (i > 0 && !gapBefore) {
        EXPECT_EQ(s.blocks[i].header.startMs, s.blocks[i - 1].header.endMs) << "block " << i;
      }
    }
    EXPECT_EQ(s.samples, samples);
    EXPECT_EQ(s.gaps.size(), f.gaps);
    EXPECT_EQ(s.shortSpans.size(), f.shortSpans);
    EXPECT_TRUE(s.overlaps.empty());
  }
}

}  // namespace
}  // namespace vek::test
