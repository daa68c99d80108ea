// The run-time histogram's percentiles against the nearest rank of the
// sorted runs, rounded down to the bucket's lower bound as reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "run_histogram.h"

namespace {

using vek::host::RunHistogram;

uint64_t expected(std::vector<uint64_t> runs, unsigned percent) {
  std::sort(runs.begin(), runs.end());
  const uint64_t rank = (runs.size() * percent + 99) / 100;
  if (rank >= runs.size()) return runs.back();
  return RunHistogram::lowerBound(RunHistogram::index(runs[rank - 1]));
}

struct HistogramCase {
  const char* name;
  std::vector<uint64_t> runs;
};

// Orders that put a repeated length before, between and after the others,
// so that the runs of the last bucket are counted wherever it falls.
const HistogramCase kCases[] = {
    {"one length", {5000, 5000, 5000, 5000}},
    {"repeats last, largest", {10, 20, 30, 900000, 900000, 900000, 900000}},
    {"repeats last, smallest", {900000, 20, 30, 10, 10, 10, 10, 10}},
    {"repeats last, in the middle", {10, 900000, 3000, 3000, 3000, 3000}},
    {"alternating", {10, 3000, 10, 3000, 10, 3000, 10}},
    {"returns to an earlier bucket", {3000, 3000, 10, 10, 3000, 3000, 3000}},
    {"one run", {123456}},
    {"wide lengths", {1, 1023, 1024, 1025, 1u << 20, (1u << 20) + 1, 5000000000ull, 5000000000ull}},
};

TEST(RunHistogram, PercentilesAreTheNearestRankWhateverTheOrderOfRuns) {
  for (const HistogramCase& c : kCases) {
    RunHistogram h;
    for (uint64_t v : c.runs) h.add(v);
    EXPECT_EQ(h.count(), c.runs.size()) << c.name;
    for (unsigned p : {1u, 10u, 25u, 50u, 75u, 90u, 99u, 100u}) {
      EXPECT_EQ(h.percentile(p), expected(c.runs, p)) << c.name << ", percentile " << p;
    }
  }
}

TEST(RunHistogram, NoRunsGiveZero) {
  RunHistogram h;
  EXPECT_EQ(h.percentile(50), 0u);
}

}  // namespace
