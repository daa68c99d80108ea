// The port bus wiring and the port trace's accounting; the armed-fault list.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A window whose reads say which read they were, within the access's width.
class CountingWindow : public PortWindow {
 public:
  uint32_t in(uint16_t offset, unsigned width) override {
    ++reads;
    const uint32_t v = reads * 7 + offset;
    return width == 1 ? v & 0xFF : width == 2 ? v & 0xFFFF : v;
  }
  void out(uint16_t, uint8_t) override {}
  uint32_t reads = 0;
};

// The trace against a plain list of the accesses made: in order, each with
// its start, window, offset and value (the floating bus off every window),
// the newest `limit` kept and the rest counted as dropped; over limits that
// keep nothing, wrap within the ring's first block, and fill more than one.
TEST(PlatformPorts, TheTraceKeepsTheNewestAccessesWithTheirValues) {
  struct Case {
    size_t limit;
    int accesses;
  };
  for (const Case c : {Case{0, 50}, Case{1, 7}, Case{5, 23}, Case{4097, 9000}, Case{10000, 9000}}) {
    Driver d;
    PlatformOptions o;
    o.portTraceLimit = c.limit;
    d.makePlatform(o);
    CountingWindow w;
    d.platform().mapPorts(0x310, 32, "reg", &w);
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    d.platform().takePortTrace();
    std::vector<PortAccess> want;
    uint64_t t = 0;
    uint32_t reads = 0;
    d.inRequest([&] {
      t = d.platform().now();
      for (int i = 0; i < c.accesses; ++i) {
        const USHORT reg = USHORT(0x310 + i % 32);
        const USHORT off = USHORT(0x200 + i % 5);  // no window
        uint64_t width = 1;
        switch (i % 6) {
          case 0: __outbyte(reg, UCHAR(i)); want.push_back({t, PortOp::Out8, reg, "reg", USHORT(i % 32), UCHAR(i)}); break;
          case 1: want.push_back({t, PortOp::In8, reg, "reg", USHORT(i % 32), __inbyte(reg)}); ++reads; break;
          case 2: want.push_back({t, PortOp::In8, off, "none", 0, __inbyte(off)}); break;
          case 3: want.push_back({t, PortOp::In16, reg, "reg", USHORT(i % 32), __inword(reg)}); width = 2; ++reads; break;
          case 4: want.push_back({t, PortOp::In32, reg, "reg", USHORT(i % 32), __indword(reg)}); width = 4; ++reads; break;
          case 5: __outbyte(off, UCHAR(i)); want.push_back({t, PortOp::Out8, off, "none", 0, UCHAR(i)}); break;
        }
        t += width * o.busNs8;
      }
    });
    uint64_t dropped = 0;
    const std::vector<PortAccess> got = d.platform().takePortTrace(&dropped);
    const size_t kept = std::min(c.limit, want.size());
    ASSERT_EQ(got.size(), kept) << "limit " << c.limit;
    EXPECT_EQ(dropped, want.size() - kept) << "limit " << c.limit;
    for (size_t i = 0; i < kept; ++i) {
      const PortAccess& a = want[want.size() - kept + i];
      const PortAccess& b = got[i];
      ASSERT_TRUE(a.t_ns == b.t_ns && a.op == b.op && a.port == b.port && a.window == b.window &&
                  a.offset == b.offset && a.value == b.value)
          << "limit " << c.limit << ", access " << i << ": " << portOpName(b.op) << " " << b.window << "+"
          << b.offset << " = " << b.value << " at " << b.t_ns << ", expected " << portOpName(a.op) << " "
          << a.window << "+" << a.offset << " = " << a.value << " at " << a.t_ns;
    }
    EXPECT_EQ(w.reads, reads) << "every read of the window reached it once";
  }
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
