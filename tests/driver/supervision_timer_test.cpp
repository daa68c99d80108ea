// The one-second supervision timer: keep-alive records after 30 silent
// seconds, the lines of the watched values, the wheel counts at a train's
// end, and the reports of full rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/driver/poll_fixture.h"

namespace vek::test {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

// An open at rest whose time is known: the timer is due at openTime + k s
// and runs at the clock tick that notices it (up to a tick later).
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    session.board().setStatus(kStatusAtRest);
    openTime = session.now();
    ASSERT_EQ(session.open(), STATUS_SUCCESS);
    session.advanceMs(1);
    ASSERT_EQ(session.readRecord().kind, EVENT_KIND_INPUT_CHANGE);
    session.log();
  }
  void advanceTo(uint64_t t) { session.advance(t - session.now()); }
  // When the k-th expiry runs: its due instant on the next clock tick. The
  // period is a whole number of ticks, so every expiry is as late.
  uint64_t timerRunsAt(unsigned k) { return session.noticedAt(openTime + k * kSecond); }
  // Just past the k-th timer expiry (less than a poll tick later).
  void advancePastTimer(unsigned k, uint64_t after = 100'000) { advanceTo(timerRunsAt(k) + after); }
  unsigned pending() {
    PFDO_DATA fdo = session.fdo();
    return RingPendingCount(fdo->appBufferWriteIndex, fdo->appBufferReadIndex, APP_EVENT_BUFFER_SIZE);
  }
  // The timer's own lines since the last call.
  std::vector<std::string> timerLines() {
    std::vector<std::string> lines;
    for (const std::string& line : session.log()) {
      if (line.find(" -> ") != std::string::npos || line.rfind("Wheel records", 0) == 0 ||
          line.rfind("fdoData->", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  DriverSession session;
  uint64_t openTime = 0;
};

// Thirty seconds without a record: a parked read completes with a
// keep-alive stamped with the poll count (which a reset restarts); the
// next one follows thirty seconds later.
TEST_F(Supervision, KeepAliveAfterThirtySilentSeconds) {
  Reply parked = session.read();
  ASSERT_TRUE(parked.pending);
  advanceTo(openTime + 10 * kSecond + 500'000);
  session.ok(IOCTL_VEK_RESET_POLL_COUNT);
  advanceTo(openTime + 30 * kSecond - 100'000);
  EXPECT_TRUE(session.completions().empty());

  // On the tick a poll interrupt may follow the timer closely: just past it.
  advancePastTimer(30, 20'000);
  std::vector<Reply> done = session.completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, parked.id);
  EVENT_RECORD keepAlive = done[0].as<EVENT_RECORD>();
  PFDO_DATA fdo = session.fdo();
  EXPECT_EQ(keepAlive.kind, EVENT_KIND_KEEP_ALIVE);
  // No poll tick has come since the timer ran.
  EXPECT_EQ(keepAlive.timestamp, fdo->pollInterruptCount);
  // Polls counted from the reset to the tick the timer ran on.
  const double lateMs = double(timerRunsAt(30) - (openTime + 30 * kSecond)) / kMs;
  EXPECT_NEAR(keepAlive.timestamp, 20000 + lateMs, 1);
  EXPECT_EQ(keepAlive.data1, fdo->portShadow[0] | uint32_t(fdo->portShadow[4]) << 8 |
                                 uint32_t(fdo->portShadow[2]) << 16);
  EXPECT_EQ(fdo->appBufferCurrentDepth, 0);

  parked = session.read();
  ASSERT_TRUE(parked.pending);
  advanceTo(openTime + 60 * kSecond - 100'000);
  EXPECT_TRUE(session.completions().empty());
  advancePastTimer(60, 20'000);
  done = session.completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].as<EVENT_RECORD>().kind, EVENT_KIND_KEEP_ALIVE);
  EXPECT_NEAR(done[0].as<EVENT_RECORD>().timestamp, 50000 + lateMs, 1);
}

// A record moved in at second 29 restarts the countdown.
TEST_F(Supervision, RecordAtSecond29RestartsTheCountdown) {
  advanceTo(timerRunsAt(29) + 500'000);
  session.board().setStatus(kStatusAtRest | 0x08);
  advancePastTimer(30);
  ASSERT_EQ(pending(), 1u);
  EXPECT_EQ(session.readRecord().kind, EVENT_KIND_INPUT_CHANGE);

  advanceTo(openTime + 59 * kSecond - 100'000);
  EXPECT_EQ(pending(), 0u);
  advancePastTimer(59);
  ASSERT_EQ(pending(), 1u);
  EXPECT_EQ(session.readRecord().kind, EVENT_KIND_KEEP_ALIVE);
}

// A full buffer keeps what it holds: no keep-alive over the oldest record,
// the countdown reloaded all the same, and the report on every tick while
// it is full, keep-alive records included.
TEST_F(Supervision, FullBufferGetsNoKeepAlive) {
  session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0);
  session.irq(sim::InterruptLine::A, 210);
  session.advanceMs(2);
  ASSERT_EQ(pending(), 199u);
  USHORT writeIndex = session.fdo()->appBufferWriteIndex;
  session.log();

  advancePastTimer(31);
  EXPECT_EQ(session.fdo()->appBufferWriteIndex, writeIndex);
  EXPECT_EQ(session.fdo()->keepAliveCountdown, 29);
  const std::string full = "fdoData->appBufferCurrentDepth == APP_EVENT_BUFFER_SIZE";
  std::vector<std::string> lines = timerLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), full), 31);

  EXPECT_EQ(session.readRecord().kind, EVENT_KIND_WHEEL_A);
  advancePastTimer(59);
  EXPECT_EQ(pending(), 198u);
  EXPECT_TRUE(timerLines().empty());
  advancePastTimer(60);
  EXPECT_EQ(pending(), 199u);
  EXPECT_EQ(session.fdo()->appBuffer[writeIndex].kind, EVENT_KIND_KEEP_ALIVE);
  EXPECT_EQ(timerLines(), std::vector<std::string>{full});
}

struct FirstLinesCase {
  const char* name;
  uint8_t status;
  std::vector<std::string> lines;
};

void PrintTo(const FirstLinesCase& c, std::ostream* os) { *os << c.name; }

class FirstTimerTick : public ::testing::TestWithParam<FirstLinesCase> {};

// The copies are zero after an open: the first tick prints every watched
// value that is not.
TEST_P(FirstTimerTick, PrintsTheNonzeroValues) {
  const FirstLinesCase& c = GetParam();
  DriverSession session;
  ASSERT_EQ(session.start(), STATUS_SUCCESS);
  session.board().setStatus(c.status);
  const uint64_t opened = session.now();
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  session.log();
  session.advance(session.noticedAt(opened + kSecond) + kMs - session.now());
  std::vector<std::string> lines = session.log();
  std::erase_if(lines, [](const std::string& line) { return line.rfind("Vek310PollDPC: new HW mark", 0) == 0; });
  EXPECT_EQ(lines, c.lines);
  session.advance(kSecond);
  EXPECT_TRUE(session.log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FirstTimerTick,
    ::testing::Values(FirstLinesCase{"at_rest", 0xC0, {"PRESENCE -> 128", "CLOCK_SYNC_IN -> 64"}},
                      // Presence ignored (its image forced to 1), clock sync asserted.
                      FirstLinesCase{"both_asserted", 0x00, {"PRESENCE -> 128", "presenceReason -> 16"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A train from arming to its end, as the timer tells it, and the next
// train's counts starting from zero.
TEST_F(Supervision, TrainLinesInTheirOrder) {
  okWith(session, IOCTL_VEK_SET_RF_CONTROL_MASK, uint32_t{0x05});
  session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0);
  session.ioctlByte(IOCTL_VEK_SET_READY, 1);
  advancePastTimer(2);
  EXPECT_EQ(timerLines(), (std::vector<std::string>{"fdoData->readyForNextTrain -> 1", "PRESENCE -> 128",
                                                    "CLOCK_SYNC_IN -> 64"}));

  session.irq(sim::InterruptLine::A, 4);
  session.readRecord();
  session.readRecord();
  advancePastTimer(3);
  EXPECT_EQ(timerLines(),
            (std::vector<std::string>{"fdoData->readyForNextTrain -> 0", "fdoData->readersOn -> 1",
                                      "fdoData->recordFlag -> 1", "WDI timer reset count -> 1", "RF request -> 1",
                                      "presenceReason -> 1"}));

  // Clock sync at 0 with wheels counted keeps the clock for the next train.
  session.board().setStatus(0x80);
  advancePastTimer(4);
  EXPECT_EQ(timerLines(), (std::vector<std::string>{"CLOCK_SYNC_IN -> 0", "presenceReason -> 17",
                                                    "preserveCounterState -> 1"}));

  session.ioctlByte(IOCTL_VEK_SET_RECORD_FLAG, 0);
  advancePastTimer(5);
  EXPECT_EQ(timerLines(), (std::vector<std::string>{"fdoData->recordFlag -> 0", "Wheel records created:   4",
                                                    "Wheel records delivered: 2"}));
  EXPECT_EQ(session.fdo()->wheelRecordsCreated, 0u);
  EXPECT_EQ(session.fdo()->wheelRecordsDelivered, 0u);

  session.board().setStatus(kStatusAtRest);
  session.ioctlByte(IOCTL_VEK_SET_READY, 1);
  session.irq(sim::InterruptLine::B);
  advancePastTimer(6);
  timerLines();
  session.ioctlByte(IOCTL_VEK_SET_RECORD_FLAG, 0);
  advancePastTimer(7);
  std::vector<std::string> lines = timerLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Wheel records created:   1");
  EXPECT_EQ(lines[lines.size() - 1], "Wheel records delivered: 0");
}

struct FullRingCase {
  const char* name;
  bool pollRing;
  std::string line;
};

void PrintTo(const FullRingCase& c, std::ostream* os) { *os << c.name; }

class FullRingReport : public Supervision, public ::testing::WithParamInterface<FullRingCase> {};

// A producer ring that holds 19 records when the timer runs is reported.
// The deferred routines are held from before the timer's expiry, so the
// timer runs first when they are let go.
TEST_P(FullRingReport, ReportedWhileFull) {
  const FullRingCase& c = GetParam();
  session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0);
  advanceTo(timerRunsAt(1) - 300'000);
  session.log();
  session.platform().holdDeferred(true);
  session.advance(400'000);  // the timer's expiry waits
  for (int i = 1; i <= 19; i++) {
    if (c.pollRing) {
      session.board().setPort0(uint8_t(i));
      session.advanceMs(1);
    } else {
      session.irq(sim::InterruptLine::A);
    }
  }
  session.platform().holdDeferred(false);
  session.advance(0);
  std::vector<std::string> lines = timerLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << testing::PrintToString(lines);
  EXPECT_EQ(session.fdo()->pollEventDropCount + session.fdo()->irqEventDropCount, 0u);
  EXPECT_EQ(pending(), 19u);

  // Emptied by the deferred routine: no more reports.
  advancePastTimer(2);
  lines = timerLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 0);
}

INSTANTIATE_TEST_SUITE_P(Rings, FullRingReport,
                         ::testing::Values(FullRingCase{"poll", true, "fdoData->pollEventBufferCount == "
                                                                      "POLL_EVENT_BUFFER_SIZE"},
                                           FullRingCase{"irq", false, "fdoData->irqEventBufferCount == "
                                                                      "IRQ_EVENT_BUFFER_SIZE"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
