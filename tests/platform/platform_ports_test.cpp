// The port bus wiring and the port trace's accounting; the armed-fault list.
#include <gtest/gtest.h>

#include "harness.h"

using harness::Driver;
using namespace vek::host;

namespace {

class NullWindow : public PortWindow {
 public:
  uint32_t in(uint16_t, unsigned) override { return 0; }
  void out(uint16_t, uint8_t) override {}
};

TEST(PlatformPorts, AWindowOverlappingAMappedOneIsRefused) {
  struct Case {
    const char* name;
    uint16_t base;
    uint16_t length;
    bool accepted;
  };
  // Against a window at [0x310, 0x330).
  const Case cases[] = {
      {"same range", 0x310, 32, false},
      {"inside", 0x318, 4, false},
      {"covers it", 0x300, 0x40, false},
      {"last port shared", 0x32F, 8, false},
      {"first port shared", 0x308, 9, false},
      {"ends right before", 0x308, 8, true},
      {"starts right after", 0x330, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p{PlatformOptions{}};
    NullWindow a, b;
    p.mapPorts(0x310, 32, "reg", &a);
    if (c.accepted) {
      EXPECT_NO_THROW(p.mapPorts(c.base, c.length, "other", &b));
    } else {
      EXPECT_THROW(p.mapPorts(c.base, c.length, "other", &b), std::invalid_argument);
    }
  }
}

TEST(PlatformPorts, TheTraceCountsWhatItsLimitDropped) {
  Driver d;
  PlatformOptions o;
  o.portTraceLimit = 4;
  d.makePlatform(o);
  NullWindow w;
  d.platform().mapPorts(0x310, 32, "reg", &w);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  uint64_t dropped = 99;
  d.platform().takePortTrace(&dropped);
  d.inRequest([] {
    for (USHORT i = 0; i < 10; ++i) __outbyte(USHORT(0x310 + i), UCHAR(i));
  });
  auto trace = d.platform().takePortTrace(&dropped);
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(dropped, 6u);
  EXPECT_EQ(trace.front().port, 0x316);  // the newest are kept, oldest first
  EXPECT_EQ(trace.back().port, 0x319);
  // The count starts again with each take.
  d.inRequest([] { __outbyte(0x310, 1); });
  EXPECT_EQ(d.platform().takePortTrace(&dropped).size(), 1u);
  EXPECT_EQ(dropped, 0u);
}

TEST(PlatformFaults, ArmedFaultsCountDownToTheirCall) {
  Driver d;
  const NtStatus kFail = static_cast<NtStatus>(0xC000009A);
  d.platform().injectFault("WdfDriverCreate", 2, kFail);
  auto armed = d.platform().armedFaults();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].function, "WdfDriverCreate");
  EXPECT_EQ(armed[0].inCalls, 2u);
  EXPECT_EQ(armed[0].status, kFail);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);  // the first call
  armed = d.platform().armedFaults();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].inCalls, 1u);
}

}  // namespace
