// Wheel interrupts A and B end to end: the service routine against the
// board, the records it makes, the deferred routine's move into the
// application buffer and the reads that deliver them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/fdo_data.h"
#include "tests/driver/session.h"

namespace vek::test {
namespace {


class OpenWheels : public ::testing::Test {
 protected:
  void SetUp() override { openedAtRest(session); }
  void enableRecords() { ASSERT_EQ(session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00")["status"], kStatusSuccess); }
  Json read() {
    Json answer = session.ok("read");
    EXPECT_EQ(answer["status"], kStatusSuccess) << answer.dump();
    return answer["record"];
  }
  Session session;
};

bool containsInOrder(const std::vector<std::string>& accesses, const std::vector<std::string>& sequence) {
  return std::search(accesses.begin(), accesses.end(), sequence.begin(), sequence.end()) != accesses.end();
}

// The first wheel of an armed train starts it from the interrupt: clock
// reset, reason B, readers on at once, and a record stamped 0.
TEST_F(OpenWheels, FirstWheelOnBStartsTheTrain) {
  enableRecords();
  session.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  session.ok("ioctl SET_READY in=01");
  session.ok("advance 5ms");
  session.ok("input clock=123456 status=0x81");
  session.ports();

  session.ok("irq b");
  auto accesses = accessStrings(session.ports());
  EXPECT_TRUE(containsInOrder(accesses, {"out8 reg 0x7 0x1", "out8 reg 0x7 0x0", "out8 reg 0x7 0x1",
                                         "out8 reg 0x7 0x0"}));
  // The readers go on by a direct write of register 1, not through the ring.
  EXPECT_NE(std::find(accesses.begin(), accesses.end(), "out8 reg 0x1 0x5"), accesses.end());
  EXPECT_EQ(session.fdo("presenceReason"), 2);
  EXPECT_EQ(session.fdo("recordFlag"), 1);
  EXPECT_EQ(session.fdo("trainActive"), 1);
  EXPECT_EQ(session.fdo("readyForNextTrain"), 0);
  EXPECT_EQ(session.fdo("readersOn"), 1);
  EXPECT_EQ(session.fdo("rfRequestCount"), 1);
  EXPECT_EQ(session.fdo("wdiResetCount"), 1);
  EXPECT_EQ(session.fdo("portShadow[1]"), 0x05);
  EXPECT_EQ(session.ok("board")["regs"][1], 0x05);
  // The interrupt's own clock value, taken before the reset.
  EXPECT_EQ(session.fdo("lastIrqTimestamp"), 123456);

  Json record = read();
  EXPECT_EQ(record["timestamp"], 0);
  EXPECT_EQ(record["kind"], 1);
  EXPECT_EQ(record["flags"], 0);
  EXPECT_EQ(record["data1"], 0x8181);
  // The train start zeroed the counts after this interrupt was counted.
  EXPECT_EQ(record["data2"], 0);
  EXPECT_EQ(record["data3"], 0);
  EXPECT_EQ(record["reserved"], 0);

  // Later wheels carry the running clock and count on from 1.
  session.ok("input clock=5000 status=0x42");
  session.ok("irq a");
  session.ok("input clock=7000 status=0x40");
  session.ok("irq b");
  Json second = read();
  EXPECT_EQ(second["timestamp"], 5000);
  EXPECT_EQ(second["kind"], 0);
  EXPECT_EQ(second["data1"], 0x4242);
  EXPECT_EQ(second["data2"], 1);
  Json third = read();
  EXPECT_EQ(third["timestamp"], 7000);
  EXPECT_EQ(third["kind"], 1);
  EXPECT_EQ(third["data1"], 0x4040);
  EXPECT_EQ(third["data2"], 2);
  // Only the first wheel started anything.
  EXPECT_EQ(session.fdo("wdiResetCount"), 1);
  EXPECT_EQ(session.fdo("presenceReason"), 2);
  EXPECT_EQ(session.fdo("trainWheelCount"), 3);
}

// A wheel on A while the readers were switched off by request during the
// train switches them on again.
TEST_F(OpenWheels, WheelDuringATrainSwitchesReadersBackOn) {
  enableRecords();
  session.ok("ioctl SET_RF_CONTROL_MASK in=03000000");
  session.ok("ioctl SET_READY in=01");
  session.ok("irq a");
  ASSERT_EQ(session.fdo("presenceReason"), 1);
  session.ok("ioctl SET_RF_STATE in=00");
  ASSERT_EQ(session.fdo("readersOn"), 0);
  session.ports();

  session.ok("irq a");
  EXPECT_EQ(session.fdo("readersOn"), 1);
  EXPECT_EQ(session.fdo("rfRequestCount"), 2);
  auto accesses = accessStrings(session.ports());
  EXPECT_NE(std::find(accesses.begin(), accesses.end(), "out8 reg 0x1 0x3"), accesses.end());
}

// With the clock kept across the start, the first wheel keeps its values.
TEST_F(OpenWheels, ArmedWithoutAutoResetStillStampsTheFirstWheelZero) {
  enableRecords();
  session.ok("ioctl SET_AUTO_CLOCK_RESET in=00");
  session.ok("ioctl SET_READY in=01");
  session.ok("input clock=9000");
  session.ports();
  session.ok("irq a");
  auto accesses = accessStrings(session.ports());
  EXPECT_EQ(std::count(accesses.begin(), accesses.end(), "out8 reg 0x7 0x1"), 0);
  EXPECT_EQ(session.fdo("wdiResetCount"), 0);
  EXPECT_EQ(read()["timestamp"], 0);
}

struct DeadbandCase {
  int clockMode;
  int latchStep;  // ticks between the interrupt's two clock latches
  int flags;
};

class Deadband : public ::testing::TestWithParam<DeadbandCase> {};

// In clock mode 1 the interval is divided by 4 (toward zero) so the
// threshold stays one millisecond; the mode takes effect at once.
TEST_P(Deadband, FlagsFollowTheIntervalBetweenTheLatches) {
  const DeadbandCase& c = GetParam();
  Session session;
  session.ok("start");
  session.ok("open");
  session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00");
  ASSERT_EQ(session.ok("ioctl SET_CLOCK_MODE in=0" + std::to_string(c.clockMode) + "000000")["status"], kStatusSuccess);
  session.ok("input clock=1000 latchstep=" + std::to_string(c.latchStep));
  session.ok("irq a");
  Json record = session.ok("read")["record"];
  EXPECT_EQ(record["timestamp"], 1000);
  EXPECT_EQ(record["flags"], c.flags);
}

INSTANTIATE_TEST_SUITE_P(Intervals, Deadband,
                         ::testing::Values(DeadbandCase{1, 199, 0}, DeadbandCase{1, 200, 1}, DeadbandCase{1, -1, 0},
                                           DeadbandCase{1, -2, 0}, DeadbandCase{1, -3, 0}, DeadbandCase{1, -4, 2},
                                           DeadbandCase{1, 0, 0}, DeadbandCase{0, 50, 1}, DeadbandCase{0, 49, 0},
                                           DeadbandCase{0, -1, 2}, DeadbandCase{0, 0, 0}),
                         [](const ::testing::TestParamInfo<DeadbandCase>& info) {
                           int step = info.param.latchStep;
                           return "mode" + std::to_string(info.param.clockMode) + "_" +
                                  (step < 0 ? "minus" + std::to_string(-step) : std::to_string(step));
                         });

// 25 wheels before the deferred routine runs: the ring keeps the first 19
// and drops the newest, never overwriting what is pending.
TEST_F(OpenWheels, BurstKeepsTheFirstNineteen) {
  enableRecords();
  session.ok("irq a n=25 burst");
  EXPECT_EQ(session.fdo("irqCount"), 25);
  EXPECT_EQ(session.fdo("irqACount"), 25);
  EXPECT_EQ(session.fdo("wheelRecordsCreated"), 19);
  EXPECT_EQ(session.fdo("irqEventDropCount"), 6);
  EXPECT_EQ(session.fdo("irqPendingHighMark"), 19);
  EXPECT_EQ(session.fdo("irqPendingCount"), 0);
  EXPECT_EQ(session.fdo("irqEventBufferCount"), 0);
  EXPECT_EQ(session.fdo("appBufferCurrentDepth"), 19);
  for (int n = 1; n <= 19; n++) {
    EXPECT_EQ(read()["data2"], n);
  }
  EXPECT_TRUE(session.ok("read").contains("pending"));
  // The ring works on after the burst.
  Json next = session.ok("irq b");
  ASSERT_EQ(next["completions"].size(), 1u);
  EXPECT_EQ(next["completions"][0]["record"]["data2"], 26);
}

// The application buffer holds 199 records and counts the rest. The poll
// ticks during the run report the output bits the first wheel cleared.
TEST_F(OpenWheels, ApplicationBufferKeepsTheOldest199) {
  enableRecords();
  session.ok("irq a n=210");
  EXPECT_EQ(session.fdo("appBufferCurrentDepth"), 199);
  EXPECT_EQ(session.fdo("appBufferHighMark"), 199);
  EXPECT_EQ(session.fdo("irqEventDropCount"), 0);
  EXPECT_EQ(session.fdo("pollEventDropCount"), 0);
  long long inputChanges = 0;
  long long nextWheel = 1;
  for (int n = 1; n <= 199; n++) {
    Json record = read();
    if (record["kind"] == 2) {
      inputChanges++;
      continue;
    }
    ASSERT_EQ(record["data2"], nextWheel++);
  }
  EXPECT_EQ(session.fdo("appBufferDropCount"), 210 + inputChanges - 199);
  EXPECT_TRUE(session.ok("read").contains("pending"));
}

// Right after open records are off: the interrupt is counted and the clock
// latched twice, but nothing is recorded and no deferred routine runs.
TEST_F(OpenWheels, RecordsDisabledCountsAndLatchesOnly) {
  session.ok("input status=0x01 clock=4321");
  session.ports();
  session.ok("irq a n=2");
  session.ok("irq b");
  EXPECT_EQ(session.fdo("irqCount"), 3);
  EXPECT_EQ(session.fdo("irqACount"), 2);
  EXPECT_EQ(session.fdo("irqBCount"), 1);
  EXPECT_EQ(session.fdo("wheelRecordsCreated"), 0);
  EXPECT_EQ(session.fdo("irqEventWriteIndex"), 0);
  EXPECT_EQ(session.fdo("lastIrqTimestamp"), 0);
  EXPECT_GE(session.fdo("lastClockValue"), 4321);
  // Per interrupt: the status, then two latches of the clock through 0x0C
  // (status bit 1 clear). The latch values move with time; only their
  // offsets are compared.
  auto accesses = accessStrings(session.ports());
  for (auto& access : accesses) {
    if (access.rfind("in32 ", 0) == 0) access = access.substr(0, access.rfind(' '));
  }
  std::vector<std::string> oneInterrupt = {"in8 reg 0x4 0x1",   "in8 reg 0x5 0xf3",  "out8 reg 0x5 0xff",
                                           "out8 reg 0x5 0xf3", "in32 reg 0xc",      "in8 reg 0x5 0xf3",
                                           "out8 reg 0x5 0xff", "out8 reg 0x5 0xf3", "in32 reg 0xc"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; i++) expected.insert(expected.end(), oneInterrupt.begin(), oneInterrupt.end());
  EXPECT_EQ(accesses, expected);
  for (const auto& routine : session.machine().platform().routineTimes()) {
    EXPECT_NE(routine.routine, "Vek310DPC");
  }
  EXPECT_TRUE(session.ok("read").contains("pending"));
}

// data2 counts every recognised interrupt, also those that made no record.
TEST_F(OpenWheels, Data2CountsInterruptsWithoutRecordsToo) {
  enableRecords();
  session.ok("irq a");
  session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=01");
  session.ok("irq b n=3");
  enableRecords();
  session.ok("irq a");
  EXPECT_EQ(read()["data2"], 1);
  EXPECT_EQ(read()["data2"], 5);
}

// While a train is recorded a wheel starts nothing, armed or not: the arm
// stays for the next train, no clock reset, the reason stays, the record
// keeps its clock value.
TEST_F(OpenWheels, WheelDuringARecordedTrainStartsNothing) {
  enableRecords();
  session.ok("ioctl SET_RF_CONTROL_MASK in=01000000");
  session.ok("ioctl SET_RECORD_FLAG in=01");
  session.ok("ioctl SET_PRESENCE_REASON in=30000000");
  session.ok("ioctl SET_READY in=01");
  session.ok("input clock=777");
  session.ports();
  session.ok("irq a");
  auto accesses = accessStrings(session.ports());
  EXPECT_EQ(std::count(accesses.begin(), accesses.end(), "out8 reg 0x7 0x1"), 0);
  EXPECT_EQ(session.fdo("readyForNextTrain"), 1);
  EXPECT_EQ(session.fdo("presenceReason"), 0x30);
  EXPECT_EQ(session.fdo("wdiResetCount"), 0);
  // Recording: the readers go on with the wheel.
  EXPECT_EQ(session.fdo("readersOn"), 1);
  Json record = read();
  EXPECT_EQ(record["timestamp"], 777);
  EXPECT_EQ(record["data2"], 1);
}

// A closed device counts its interrupts without touching the board.
TEST(WheelInterrupts, ClosedDeviceCountsWithoutTouchingTheBoard) {
  Session session;
  session.ok("start");
  session.ok("open");
  session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00");
  session.ok("close");
  session.ports();
  session.ok("irq a n=2");
  session.ok("irq b");
  EXPECT_TRUE(session.ports().empty());
  EXPECT_EQ(session.fdo("irqCount"), 3);
  EXPECT_EQ(session.fdo("irqACount"), 2);
  EXPECT_EQ(session.fdo("irqBCount"), 1);
  EXPECT_EQ(session.fdo("wheelRecordsCreated"), 0);
  EXPECT_EQ(session.fdo("irqStrayCount"), 0);
}

// A wheel record turns off bits 6 and 7 of the output register, once.
TEST_F(OpenWheels, RecordClearsOutputBits6And7Once) {
  enableRecords();
  ASSERT_EQ(session.fdo("portShadow[6]"), 0xE0);
  session.ports();
  session.ok("irq a");
  auto first = accessStrings(session.ports());
  EXPECT_EQ(std::count(first.begin(), first.end(), "out8 reg 0x6 0x20"), 1);
  EXPECT_EQ(session.fdo("portShadow[6]"), 0x20);
  session.ok("irq a");
  for (const auto& access : accessStrings(session.ports())) {
    EXPECT_EQ(access.rfind("out8 reg 0x6 ", 0), std::string::npos) << access;
  }
}

}  // namespace
}  // namespace vek::test
