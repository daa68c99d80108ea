// The reader's frequencies are the driver's, register by register.
#include <gtest/gtest.h>

#include "digitizer/digitizer.h"
#include "vek/samplefile/format.h"

namespace {

TEST(SampleFileRates, EveryRegisterAsTheDriverConvertsIt) {
  for (ULONG reg = 0; reg < 256; reg++) {
    EXPECT_EQ(vek::samplefile::rateHz(static_cast<uint8_t>(reg)), Digitizer_RateReg_to_Freq(reg)) << reg;
  }
}

}  // namespace
