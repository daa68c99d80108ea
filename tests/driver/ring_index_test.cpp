// The index arithmetic every ring of the driver shares: equal indices mean
// empty, so a ring of `size` slots holds at most size - 1 entries.
#include <gtest/gtest.h>

#include <string>

#include "driver/ring_index.h"

namespace vek::test {
namespace {

struct RingCase {
  const char* name;
  USHORT size, writeIndex, readIndex;
  USHORT next;     // RingNextIndex(writeIndex)
  bool full;
  USHORT pending;
};

class RingIndex : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingIndex, NextFullAndPendingAgree) {
  const RingCase& c = GetParam();
  EXPECT_EQ(RingNextIndex(c.writeIndex, c.size), c.next);
  EXPECT_EQ(RingIsFull(c.writeIndex, c.readIndex, c.size), c.full ? TRUE : FALSE);
  EXPECT_EQ(RingPendingCount(c.writeIndex, c.readIndex, c.size), c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, RingIndex,
    ::testing::Values(RingCase{"empty", IRQ_EVENT_BUFFER_SIZE, 0, 0, 1, false, 0},
                      RingCase{"emptyAfterAWrap", IRQ_EVENT_BUFFER_SIZE, 7, 7, 8, false, 0},
                      RingCase{"lastSlotWrapsToZero", IRQ_EVENT_BUFFER_SIZE, 19, 3, 0, false, 16},
                      RingCase{"fullWithoutWrap", IRQ_EVENT_BUFFER_SIZE, 19, 0, 0, true, 19},
                      RingCase{"fullAcrossTheWrap", IRQ_EVENT_BUFFER_SIZE, 4, 5, 5, true, 19},
                      RingCase{"writerBehindReaderIsNotFull", IRQ_EVENT_BUFFER_SIZE, 3, 5, 4, false, 18},
                      RingCase{"applicationBufferFull", APP_EVENT_BUFFER_SIZE, 198, 199, 199, true, 199},
                      RingCase{"applicationBufferOneFree", APP_EVENT_BUFFER_SIZE, 197, 199, 198, false, 198}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
