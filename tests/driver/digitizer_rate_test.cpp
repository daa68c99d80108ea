// The digitizer's rate table and its two conversions.
#include <gtest/gtest.h>

#include "digitizer/digitizer.h"
#include "tests/driver/driver_fixture.h"

namespace vek::test {
namespace {

struct FrequencyCase {
  ULONG hz;
  UCHAR rateReg;
};

// Nearest entry of the non-increasing table, ties to the entry the search
// meets first.
TEST(DigitizerRate, FrequencyToRegister) {
  const FrequencyCase cases[] = {
      {2679, 209},  // exact
      {2680, 209},
      {3000, 186},  // 3007 Hz
      {100000, 5},  // faster than the fastest
      {2000, 254},  // 2210 Hz
      {1105, 254},  // tie between 2210 and 0: 254 is met first
      {1104, 255},  // nearer to frequency 0
      {0, 255},
      {2352, 239},  // 2347 and 2357 are both 5 Hz away: 239 is met first
      {2459, 227},  // 227 and 228 are equal
      {4294967295u, 3},  // the invalid marker matches exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digitizer_Freq_to_RateReg(c.hz), c.rateReg) << c.hz << " Hz";
  }
}

TEST(DigitizerRate, RegisterToFrequency) {
  DriverFixture machine;  // the refusal of 256 prints to the debug log
  const struct {
    ULONG rateReg;
    ULONG hz;
  } cases[] = {{0, 4294967295u}, {4, 4294967295u}, {5, 69746}, {209, 2679}, {254, 2210}, {255, 0}, {256, 0}};
  machine.platform().runAtPassive([&] {
    for (const auto& c : cases) {
      EXPECT_EQ(Digitizer_RateReg_to_Freq(c.rateReg), c.hz) << c.rateReg;
    }
  });
  auto log = machine.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Digitizer_RateReg_to_Freq: Invalid rate register value 256");
}

// The conversion back from every valid register lands on a register with the
// same frequency (227 and 228 share theirs).
TEST(DigitizerRate, RoundTripsEveryValidRegister) {
  for (ULONG reg = 5; reg <= 255; reg++) {
    ULONG hz = Digitizer_RateReg_to_Freq(reg);
    EXPECT_EQ(Digitizer_RateReg_to_Freq(Digitizer_Freq_to_RateReg(hz)), hz) << reg;
  }
}

}  // namespace
}  // namespace vek::test
