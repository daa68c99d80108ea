// Three minutes of a busy board: wheels every 7 ms, an input that changes
// every 50 ms with a VIO counter on it, an application that reads
// everything except for half a minute, and a moment in which the deferred
// routines are held up. Every record the driver makes is either read or
// counted as dropped, and each kind arrives in order.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/poll_fixture.h"

namespace vek::test {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

TEST(EventAccounting, EveryRecordIsReadOrCountedAsDropped) {
  DriverSession session;
  openAtRest(session);
  session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0);
  ASSERT_EQ(session.ioctl(IOCTL_VEK_CREATE_COUNTER, VIO_COUNTER_REQUEST{1, 4, 0x10, 0, 5}).status, STATUS_SUCCESS);

  const uint64_t end = 180 * kSecond;
  const uint64_t stallFrom = 60 * kSecond, stallTo = 90 * kSecond;  // the application reads nothing
  const uint64_t holdAt = 120 * kSecond;                             // the deferred routines held up
  bool held = false;

  uint64_t wheels = 0;
  for (uint64_t t = 10 * kMs + 300'000; t < end; t += 7 * kMs, wheels++) {
    session.machine().raiseAt(sim::InterruptLine::A, t);
  }
  // Status bit 4 toggles between poll ticks; each fall to 0 holds for 50
  // ticks, long enough for the counter's debounce of 5.
  uint64_t inputChanges = 0, counterEvents = 0;
  for (uint64_t t = 50 * kMs + 500'000, k = 1; t < end; t += 50 * kMs, k++, inputChanges++) {
    bool low = k % 2 == 1;
    if (low && t + 5 * kMs < end) counterEvents++;
    session.platform().at(t, [&session, low] { session.board().setStatus(low ? 0xC0 : 0xD0); });
  }
  session.board().setStatus(0xD0);
  session.advanceMs(1);
  inputChanges++;
  // The first wheel clears output bits 6 and 7: one more reported change.
  const uint64_t outputChanges = 1;

  std::vector<EVENT_RECORD> read;
  auto readAll = [&] {
    for (const EVENT_RECORD& r : drainRecords(session)) read.push_back(r);
  };
  while (session.now() < end) {
    if (!held && session.now() >= holdAt) {
      held = true;
      // 30 wheels and 25 input changes while nothing is moved on.
      session.platform().holdDeferred(true);
      session.irq(sim::InterruptLine::A, 30);
      wheels += 30;
      for (int i = 1; i <= 25; i++) {
        session.board().setPort0(uint8_t(i));
        session.advanceMs(1);
        inputChanges++;
      }
      session.board().setPort0(0);
      session.platform().holdDeferred(false);
      session.advanceMs(1);
      inputChanges++;
    }
    session.advance(100 * kMs);
    if (session.now() < stallFrom || session.now() >= stallTo) readAll();
  }
  session.advanceMs(10);
  readAll();

  PFDO_DATA fdo = session.fdo();
  EXPECT_GT(fdo->irqEventDropCount, 0u);
  EXPECT_GT(fdo->pollEventDropCount, 0u);
  EXPECT_GT(fdo->appBufferDropCount, 0u);
  uint64_t keepAlives = ofKind(read, EVENT_KIND_KEEP_ALIVE).size();
  EXPECT_EQ(keepAlives, 0u);
  uint64_t made = wheels + inputChanges + outputChanges + counterEvents;
  uint64_t dropped = uint64_t(fdo->irqEventDropCount) + fdo->pollEventDropCount + fdo->appBufferDropCount;
  EXPECT_EQ(read.size() - keepAlives + dropped, made)
      << "read " << read.size() << ", dropped " << dropped << " (" << fdo->irqEventDropCount << " interrupt ring, "
      << fdo->pollEventDropCount << " poll ring, " << fdo->appBufferDropCount << " application buffer)";

  // Within a kind, records arrive oldest first; wheels count on.
  uint32_t lastWheelCount = 0, lastWheelTime = 0, lastChangeTime = 0;
  for (const EVENT_RECORD& r : read) {
    if (r.kind == EVENT_KIND_WHEEL_A) {
      EXPECT_GT(r.data2, lastWheelCount);
      EXPECT_GE(r.timestamp, lastWheelTime);
      lastWheelCount = r.data2;
      lastWheelTime = r.timestamp;
    } else if (r.kind == EVENT_KIND_INPUT_CHANGE) {
      EXPECT_GE(r.timestamp, lastChangeTime);
      lastChangeTime = r.timestamp;
    } else {
      EXPECT_EQ(r.kind, EVENT_KIND_VIO_COUNTER);
      EXPECT_EQ(r.data1 & VEK_VIO_RECORD_ID_MASK, 1u);
    }
  }
  EXPECT_EQ(lastWheelCount, fdo->irqACount);
}

}  // namespace
}  // namespace vek::test
