#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "board_fixture.h"
#include "tests/support/param_name.h"

using ::vek::test::HexName;
using ::vek::test::NumberName;
using ::vek::test::ParamName;

namespace vek::sim::test {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;

// Instant of sample k (k >= 1) after sampling started at `start`.
uint64_t instant(uint64_t start, uint64_t k, uint32_t hz) { return start + k * kSec / hz; }

// Drives the digitizer registers through the window without bus time, so
// sample instants can be placed exactly.
class Digitizer : public ::testing::Test {
 protected:
  host::PortWindow& w() { return b.model().registerWindow(); }
  void rate(uint8_t reg) { w().out(0x13, reg); }
  uint32_t fifo() { return b.model().snapshot().fifo; }

  struct Sample {
    uint16_t value;
    uint8_t status;
  };
  // As the driver reads one sample: low byte with 0x17 bit 7 set, high byte
  // with it clear, then the status.
  Sample read() {
    const uint8_t v = static_cast<uint8_t>(w().in(0x17, 1));
    w().out(0x17, v | 0x80);
    const uint8_t lo = static_cast<uint8_t>(w().in(0x12, 1));
    w().out(0x17, v & 0x7F);
    const uint8_t hi = static_cast<uint8_t>(w().in(0x12, 1));
    return {static_cast<uint16_t>(lo | (hi << 8)), static_cast<uint8_t>(w().in(0x14, 1))};
  }
  // Exactly n samples in the FIFO (n <= 4096) at rate register 5, then stopped.
  void fill(uint64_t n) {
    const uint64_t start = b.now();
    rate(5);
    b.advance(instant(start, n, 69746) - start);
    rate(0);
  }

  BoardBench b;
};

struct RateCase {
  uint8_t reg;
  uint32_t samplesIn20ms;
};

class DigitizerRate : public Digitizer, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DigitizerRate, SamplesAtTheTableFrequency) {
  const RateCase& c = GetParam();
  rate(c.reg);
  b.advance(20 * kMs);
  EXPECT_EQ(fifo(), c.samplesIn20ms);
}

INSTANTIATE_TEST_SUITE_P(Rates, DigitizerRate,
                         ::testing::Values(RateCase{5, 1394}, RateCase{100, 110}, RateCase{209, 53},
                                           RateCase{254, 44}, RateCase{255, 0}, RateCase{0, 0},
                                           RateCase{1, 0}, RateCase{4, 0}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return "reg" + std::to_string(info.param.reg);
                         });

TEST(DigitizerTable, MatchesTheBoardsDividerAtItsLandmarks) {
  EXPECT_EQ(boardSampleRateHz(0), 4294967295u);
  EXPECT_EQ(boardSampleRateHz(4), 4294967295u);
  EXPECT_EQ(boardSampleRateHz(5), 69746u);
  EXPECT_EQ(boardSampleRateHz(209), 2679u);
  EXPECT_EQ(boardSampleRateHz(227), boardSampleRateHz(228));
  EXPECT_EQ(boardSampleRateHz(254), 2210u);
  EXPECT_EQ(boardSampleRateHz(255), 0u);
  for (int r = 6; r < 256; ++r) EXPECT_LE(boardSampleRateHz(r), boardSampleRateHz(r - 1)) << r;
}

TEST_F(Digitizer, FirstSamplesFallOnExactInstants) {
  rate(209);
  const uint64_t t1 = instant(0, 1, 2679), t2 = instant(0, 2, 2679);
  b.advance(t1 - 1);
  EXPECT_EQ(fifo(), 0u);
  b.advance(1);
  EXPECT_EQ(fifo(), 1u);
  b.advance(t2 - t1 - 1);
  EXPECT_EQ(fifo(), 1u);
  b.advance(1);
  EXPECT_EQ(fifo(), 2u);
}

TEST_F(Digitizer, RateChangeRestartsTheSamplePhaseAtTheWrite) {
  rate(209);
  b.advance(kMs);
  rate(209);  // same value: the phase goes on
  b.advance(instant(0, 3, 2679) - kMs);
  EXPECT_EQ(fifo(), 3u);
  const uint64_t change = b.now() + 10;
  b.advance(10);
  rate(5);
  b.advance(instant(change, 1, 69746) - change - 1);
  EXPECT_EQ(fifo(), 3u);
  b.advance(1);
  EXPECT_EQ(fifo(), 4u);
}

TEST_F(Digitizer, TenSecondsAtTopRateLoseNothingAndDriftNothing) {
  rate(5);
  uint64_t expected = 0;
  for (int slice = 0; slice < 200; ++slice) {
    b.advance(50 * kMs);
    while (fifo() > 0) {
      const Sample s = read();
      ASSERT_EQ(s.value, static_cast<uint16_t>(expected)) << "sample " << expected;
      ASSERT_EQ(s.status & 0x08, 0) << "nothing lost";
      ++expected;
    }
  }
  EXPECT_EQ(expected, 697460u);  // 10 s x 69746 Hz, to the sample
}

TEST_F(Digitizer, DaysOfSamplingKeepExactInstants) {
  std::vector<uint64_t> instants;
  rate(5);
  b.advance(360'000 * kSec);  // 100 hours into a full FIFO: almost all lost
  EXPECT_EQ(fifo(), 4096u);
  w().out(0x12, 1);
  b.model().setAnalogSource([&](uint64_t t) {
    instants.push_back(t);
    return uint16_t{0};
  });
  b.advance(kSec / 69746);
  EXPECT_EQ(fifo(), 1u);
  EXPECT_EQ(instants, (std::vector<uint64_t>{360'000 * kSec + kSec / 69746}));
}

// Every rate's instants against the formula, over reads at uneven steps
// (a few inside one period, some across several), across whole seconds
// and after a stretch of lost samples: the model steps from one instant to
// the next, and a step that drops or double-counts a remainder shows here.
TEST(DigitizerInstants, EveryRateFallsOnTheFormulaAcrossSecondsAndLosses) {
  for (int reg = 5; reg <= 254; ++reg) {
    BoardBench b;
    host::PortWindow& w = b.model().registerWindow();
    std::vector<uint64_t> got;
    b.model().setAnalogSource([&](uint64_t t) {
      got.push_back(t);
      return uint16_t{0};
    });
    const uint32_t hz = boardSampleRateHz(static_cast<uint8_t>(reg));
    const uint64_t start = 777;
    b.advance(start);
    w.out(0x13, static_cast<uint8_t>(reg));
    const uint64_t period = kSec / hz;
    uint64_t seed = 12345 + reg;
    // Reads at uneven steps up to `end`, draining the FIFO after each.
    auto runTo = [&](uint64_t end) {
      while (b.now() < end) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t step = 1 + (seed >> 33) % (3 * period);
        b.advance(std::min(step, end - b.now()));
        w.out(0x17, 0x00);
        while (w.in(0x12, 1), !(w.in(0x14, 1) & 0x01)) {
        }
      }
    };
    // The instants in (from, to], by the formula.
    auto expected = [&](uint64_t from, uint64_t to) {
      std::vector<uint64_t> want;
      for (uint64_t k = 1;; ++k) {
        const uint64_t t = instant(start, k, hz);
        if (t > to) break;
        if (t > from) want.push_back(t);
      }
      return want;
    };
    runTo(start + 200 * period);
    ASSERT_EQ(got, expected(0, b.now())) << "reg " << reg;
    // Past the FIFO's capacity with no read: the rest is lost. Then a reset
    // and reads across a whole second, twice.
    for (uint64_t second : {3, 5}) {
      const uint64_t lossEnd = start + second * kSec - 150 * period - 3;
      b.advance(lossEnd - b.now());
      w.out(0x12, 0x01);
      got.clear();
      runTo(start + second * kSec + 150 * period);
      ASSERT_EQ(got, expected(lossEnd, b.now())) << "reg " << reg << ", second " << second;
    }
    // Back on the ramp: the next sample's value counts every instant
    // before it, the lost ones included.
    const uint64_t before = expected(0, b.now()).size();
    b.model().setAnalogSource(nullptr);
    b.advance(instant(start, before + 1, hz) - b.now());
    w.out(0x17, 0x80);
    const uint32_t lo = w.in(0x12, 1);
    w.out(0x17, 0x00);
    const uint32_t hi = w.in(0x12, 1);
    EXPECT_EQ(lo | (hi << 8), static_cast<uint16_t>(before)) << "reg " << reg;
  }
}

TEST_F(Digitizer, FullFifoLosesNewSamplesAndFlagsIt) {
  rate(209);
  b.advance(2 * kSec);  // 5358 instants for 4096 places
  EXPECT_EQ(fifo(), 4096u);
  Sample s = read();
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(s.status, 0x0E) << "full, half, lost";
  for (uint16_t i = 1; i < 4096; ++i) ASSERT_EQ(read().value, i);
  rate(0);
  EXPECT_EQ(fifo(), 0u);
  rate(209);
  b.advance(kSec);
  s = read();
  EXPECT_EQ(s.value, 5358) << "lost samples still advanced the ramp";
  EXPECT_EQ(s.status & 0x08, 0x08) << "lost stays flagged until a reset";
}

TEST_F(Digitizer, ResetEmptiesClearsLossAndKeepsSampling) {
  rate(209);
  b.advance(2 * kSec);
  w().out(0x12, 0x02);  // not a reset
  EXPECT_EQ(fifo(), 4096u);
  w().out(0x12, 0x01);
  EXPECT_EQ(fifo(), 0u);
  b.advance(10 * kMs);
  EXPECT_EQ(fifo(), 26u);  // instants 5359..5384 of the running phase
  EXPECT_EQ(read().status & 0x08, 0);
}

TEST_F(Digitizer, StopKeepsTheFifoAndRestartContinues) {
  rate(209);
  b.advance(10 * kMs);
  rate(0);
  const uint32_t held = fifo();
  b.advance(kSec);
  EXPECT_EQ(fifo(), held);
  rate(209);
  b.advance(instant(0, 1, 2679));
  EXPECT_EQ(fifo(), held + 1);
  for (uint16_t i = 0; i <= held; ++i) ASSERT_EQ(read().value, i);
}

TEST_F(Digitizer, ByteSelectPicksTheByteAndOnlyTheHighByteReadPops) {
  b.model().setAnalog(Waveform::parse("const:0xA1B2"));
  fill(2);
  w().out(0x17, 0x80);
  EXPECT_EQ(w().in(0x12, 1), 0xB2u);
  EXPECT_EQ(w().in(0x12, 1), 0xB2u);
  EXPECT_EQ(fifo(), 2u);
  w().out(0x17, 0x00);
  EXPECT_EQ(w().in(0x12, 1), 0xA1u);
  EXPECT_EQ(fifo(), 1u);
  EXPECT_EQ(w().in(0x12, 1), 0xA1u);
  EXPECT_EQ(fifo(), 0u);
  w().out(0x17, 0x80);
  EXPECT_EQ(w().in(0x12, 1), 0xFFu) << "an empty FIFO answers open bus";
}

struct StatusCase {
  uint64_t held;
  uint8_t status;
};

class DigitizerStatus : public Digitizer, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DigitizerStatus, DescribesTheFifoAsTheHighByteReadFoundIt) {
  const StatusCase& c = GetParam();
  fill(c.held);
  ASSERT_EQ(fifo(), c.held);
  EXPECT_EQ(read().status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Levels, DigitizerStatus,
                         ::testing::Values(StatusCase{0, 0x01}, StatusCase{1, 0x01},
                                           StatusCase{2, 0x00}, StatusCase{2047, 0x00},
                                           StatusCase{2048, 0x02}, StatusCase{4095, 0x02},
                                           StatusCase{4096, 0x06}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                           return "held" + std::to_string(info.param.held);
                         });

TEST_F(Digitizer, StatusIsLatchedAtTheHighByteRead) {
  fill(1);
  EXPECT_EQ(read().status, 0x01);
  rate(5);
  b.advance(100 * kMs);  // the FIFO fills and overflows
  EXPECT_EQ(w().in(0x14, 1), 0x01u);
  w().out(0x17, 0x80);
  w().in(0x12, 1);  // a low-byte read latches nothing
  EXPECT_EQ(w().in(0x14, 1), 0x01u);
  w().out(0x17, 0x00);
  w().in(0x12, 1);
  EXPECT_EQ(w().in(0x14, 1), 0x0Eu);
}

TEST_F(Digitizer, ABurstLikeTheDriversEndsOnTheLastSample) {
  fill(10);
  std::vector<Sample> got;
  for (int n = 0; n < 512; ++n) {
    got.push_back(read());
    if (got.back().status & 0x01) break;
  }
  ASSERT_EQ(got.size(), 10u);
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].value, i);
}

TEST_F(Digitizer, AnalogSourceIsAskedAtEachSampleInstant) {
  std::vector<uint64_t> instants;
  b.model().setAnalogSource([&](uint64_t t) {
    instants.push_back(t);
    return static_cast<uint16_t>(t);
  });
  fill(3);
  const std::vector<uint64_t> want = {instant(0, 1, 69746), instant(0, 2, 69746), instant(0, 3, 69746)};
  EXPECT_EQ(instants, want);
  EXPECT_EQ(read().value, static_cast<uint16_t>(want[0]));
  b.model().setAnalogSource(nullptr);
  fill(1);
  read();
  read();
  EXPECT_EQ(read().value, 3) << "back on the ramp, which counted the source's samples";
}

TEST_F(Digitizer, SineSwingsAroundMidScale) {
  b.model().setAnalog(Waveform::parse("sine:1000:250"));
  rate(5);
  b.advance(kSec / 250);  // one full cycle
  rate(0);
  uint16_t lo = 0xFFFF, hi = 0;
  while (fifo() > 0) {
    const uint16_t v = read().value;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_NEAR(hi, 32768 + 1000, 2);
  EXPECT_NEAR(lo, 32768 - 1000, 2);
}

std::vector<uint16_t> noiseRun(uint64_t seed, uint64_t stepNs) {
  BoardBench b(BoardConfig{.seed = seed});
  b.model().setAnalog(Waveform::parse("noise:500"));
  host::PortWindow& w = b.model().registerWindow();
  w.out(0x13, 5);
  std::vector<uint16_t> out;
  while (out.size() < 3000) {
    b.advance(stepNs);
    w.out(0x17, 0x80);
    const uint32_t lo = w.in(0x12, 1);
    w.out(0x17, 0x00);
    const uint32_t hi = w.in(0x12, 1);
    if (w.in(0x14, 1) & 0x01 && lo == 0xFF && hi == 0xFF) continue;
    out.push_back(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

TEST(DigitizerNoise, DeterministicPerSeedWithinAmplitude) {
  const std::vector<uint16_t> a = noiseRun(7, 20'000);
  const std::vector<uint16_t> again = noiseRun(7, 3'000);  // different evaluation steps
  const std::vector<uint16_t> other = noiseRun(8, 20'000);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  for (uint16_t v : a) {
    ASSERT_GE(v, 32768 - 500);
    ASSERT_LE(v, 32768 + 500);
  }
  EXPECT_NE(*std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()));
}

}  // namespace
}  // namespace vek::sim::test
