// File open and close, and the read path, as an application sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/driver_session.h"

namespace vek::test {
namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Wheel records reach the application buffer the way the interrupt path
// puts them there: a wheel interrupt and its deferred routine.
void enableWheelRecords(DriverSession& session) { session.ok(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, bytes({0x00})); }

class Opened : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    ASSERT_EQ(session.open(), STATUS_SUCCESS);
    session.log();
    session.ports();
  }
  DriverSession session;
};

TEST(FileOpen, ResetsTheEventStateAndQueuesTheOutputsUpdate) {
  DriverSession session;
  ASSERT_EQ(session.start(), STATUS_SUCCESS);
  session.log();
  ASSERT_EQ(session.open(), STATUS_SUCCESS);

  auto log = session.log();
  EXPECT_EQ(log, (std::vector<std::string>{"VEK310 Vek310EvtDeviceFileCreate", "Digitizer_resetStatistics",
                                           "InitializeVioCounters"}));
  PFDO_DATA fdo = session.fdo();
  EXPECT_EQ(fdo->deviceOpen, 1);
  EXPECT_EQ(fdo->keepAliveCountdown, 30);
  EXPECT_EQ(fdo->irqRecordsDisabled, 1);
  // One register update waits in the ring for the poll path: bits 5-7 of 0x06.
  EXPECT_EQ(fdo->appWriteRequestWriteIndex, 1);
  EXPECT_EQ(fdo->appWriteRequestBuffer[0], (WRITE_REQUEST{6, 0xFF, 0xE0}));
}

// The supervision timer runs from open to close, once a second.
TEST(FileOpen, StartsTheTimerAndCloseStopsIt) {
  DriverSession session;
  ASSERT_EQ(session.start(), STATUS_SUCCESS);
  auto timerRuns = [&] { return session.routineRuns("Vek310EvtTimerFunc"); };
  session.advanceMs(3000);
  EXPECT_EQ(timerRuns(), 0u);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  session.advanceMs(2500);
  EXPECT_EQ(timerRuns(), 2u);
  EXPECT_EQ(session.close(), STATUS_SUCCESS);
  session.advanceMs(3000);
  EXPECT_EQ(timerRuns(), 2u);
  const uint64_t reopened = session.now();
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  // A second after the open, on the clock tick that notices it.
  session.advance(session.noticedAt(reopened + 1'000'000'000) - session.now());
  EXPECT_EQ(timerRuns(), 3u);
}

struct CloseCase {
  uint8_t versionByte;
  bool clearsLeds;
};

class FileClose : public ::testing::TestWithParam<CloseCase> {};

// Close clears the LED banks on later boards and writes 0x01 = 0 directly:
// the shadow keeps the readers' image for the next write through it.
TEST_P(FileClose, ClearsOutputsButKeepsTheShadow) {
  DriverSession session(GetParam().versionByte);
  opened(session);
  // Readers on by a train start: portShadow[1] takes the mask.
  session.ok(IOCTL_VEK_SET_RF_CONTROL_MASK, uint32_t{0x05});
  enableWheelRecords(session);
  session.ok(IOCTL_VEK_SET_READY, bytes({0x01}));
  session.irq(sim::InterruptLine::B);
  ASSERT_EQ(session.fdo()->portShadow[1], 0x05);
  session.ports();
  session.log();

  EXPECT_EQ(session.close(), STATUS_SUCCESS);
  std::vector<std::string> expected;
  if (GetParam().clearsLeds) {
    // The initialisation left bank 1 selected.
    expected = {"in8 reg 0x17 0x20", "out8 reg 0x17 0x0", "out8 reg 0x16 0x0", "out8 reg 0x17 0x20",
                "out8 reg 0x16 0x0"};
  }
  expected.push_back("out8 reg 0x1 0x0");
  EXPECT_EQ(session.portStrings(), expected);
  EXPECT_EQ(session.log(), (std::vector<std::string>{"VEK310 Vek310EvtFileClose"}));
  EXPECT_EQ(session.fdo()->deviceOpen, 0);
  EXPECT_EQ(session.fdo()->portShadow[1], 0x05);
  EXPECT_EQ(session.board().snapshot().regs[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, FileClose,
                         ::testing::Values(CloseCase{0x90, true}, CloseCase{0x01, true}, CloseCase{0x6F, false},
                                           CloseCase{0x42, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return "byte_" + std::to_string(info.param.versionByte);
                         });

// A reopen starts from a clean event state; what lasts for the life of the
// device stays.
TEST(FileOpen, ReopenStartsCleanAndKeepsDeviceLongSettings) {
  DriverSession session;
  opened(session);
  session.ok(IOCTL_VEK_SET_RF_CONTROL_MASK, uint32_t{0x05});
  session.ok(IOCTL_VEK_SET_CLOCK_MODE, int32_t{VEK_CLOCK_MODE_200_TICKS_PER_MS});
  enableWheelRecords(session);
  session.ok(IOCTL_VEK_SET_READY, bytes({0x01}));
  session.irq(sim::InterruptLine::A, 3);
  ASSERT_EQ(session.fdo()->wheelRecordsCreated, 3u);
  ASSERT_EQ(session.fdo()->appBufferWriteIndex, 3);
  EXPECT_EQ(session.close(), STATUS_SUCCESS);

  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  for (const FdoField& zero :
       {VEK_FDO_FIELD(irqACount), VEK_FDO_FIELD(irqCount), VEK_FDO_FIELD(trainWheelCount),
        VEK_FDO_FIELD(appBufferWriteIndex), VEK_FDO_FIELD(appBufferReadIndex), VEK_FDO_FIELD(appBufferCurrentDepth),
        VEK_FDO_FIELD(irqEventWriteIndex), VEK_FDO_FIELD(recordFlag), VEK_FDO_FIELD(readersOn),
        VEK_FDO_FIELD(readyForNextTrain), VEK_FDO_FIELD(wdiResetCount)}) {
    EXPECT_EQ(zero.read(session.fdo()), 0) << zero.name;
  }
  PFDO_DATA fdo = session.fdo();
  EXPECT_EQ(fdo->irqRecordsDisabled, 1);
  EXPECT_EQ(fdo->keepAliveCountdown, 30);
  EXPECT_EQ(fdo->rfControlMask, 0x05);
  EXPECT_EQ(fdo->clockMode, 1);
  EXPECT_EQ(fdo->potPosition[0][0], 50);
  EXPECT_EQ(fdo->lastPollRawInputs, 0xFFFFFFFFu);
  // The write-request ring survives: the first open's entry, the clock
  // mode's, and this open's are all still there.
  EXPECT_EQ(fdo->appWriteRequestWriteIndex, 3);
  // A read finds nothing from before the reopen.
  EXPECT_TRUE(session.read().pending);
}

TEST_F(Opened, ShortReadFailsWithoutTakingARecord) {
  enableWheelRecords(session);
  session.irq(sim::InterruptLine::A);
  Reply shortRead = session.read(23);
  EXPECT_EQ(shortRead.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortRead.information, 0u);
  EXPECT_EQ(session.fdo()->appBufferCurrentDepth, 1);
}

TEST_F(Opened, ReadsReturnOneRecordOldestFirst) {
  enableWheelRecords(session);
  session.irq(sim::InterruptLine::A);
  session.irq(sim::InterruptLine::B);
  session.irq(sim::InterruptLine::A);

  Reply first = session.read(24);
  Reply second = session.read(1000);
  Reply third = session.read();
  for (const Reply* read : {&first, &second, &third}) {
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(read->information, 24u);
  }
  EXPECT_EQ(first.as<EVENT_RECORD>().data2, 1u);
  EXPECT_EQ(first.as<EVENT_RECORD>().kind, EVENT_KIND_WHEEL_A);
  EXPECT_EQ(second.as<EVENT_RECORD>().data2, 2u);
  EXPECT_EQ(second.as<EVENT_RECORD>().kind, EVENT_KIND_WHEEL_B);
  EXPECT_EQ(third.as<EVENT_RECORD>().data2, 3u);
  EXPECT_EQ(session.fdo()->appBufferCurrentDepth, 0);
  EXPECT_EQ(session.fdo()->wheelRecordsDelivered, 3u);
}

TEST_F(Opened, ParkedReadCompletesWithTheNextRecord) {
  enableWheelRecords(session);
  Reply parked = session.read();
  ASSERT_TRUE(parked.pending);

  session.irq(sim::InterruptLine::B);
  std::vector<Reply> completions = session.completions();
  ASSERT_EQ(completions.size(), 1u);
  const Reply& completion = completions[0];
  EXPECT_EQ(completion.id, parked.id);
  EXPECT_EQ(completion.status, STATUS_SUCCESS);
  EXPECT_EQ(completion.information, 24u);
  EXPECT_EQ(completion.as<EVENT_RECORD>().kind, EVENT_KIND_WHEEL_B);
}

// The deferred routine moves two records before the work item runs; the
// framework runs the work item once, and that run serves both parked reads.
TEST_F(Opened, OneWorkItemRunServesEveryParkedRead) {
  enableWheelRecords(session);
  Reply first = session.read();
  Reply second = session.read();
  ASSERT_TRUE(first.pending && second.pending);

  session.irq(sim::InterruptLine::A, 2, true);
  std::vector<Reply> completions = session.completions();
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[0].id, first.id);
  EXPECT_EQ(completions[0].as<EVENT_RECORD>().data2, 1u);
  EXPECT_EQ(completions[1].id, second.id);
  EXPECT_EQ(completions[1].as<EVENT_RECORD>().data2, 2u);
  EXPECT_FALSE(contains(session.log(), "ReadWorkItem (null)"));
}

TEST_F(Opened, CloseCancelsParkedReads) {
  Reply parked = session.read();
  ASSERT_TRUE(parked.pending);
  EXPECT_EQ(session.close(), STATUS_SUCCESS);
  std::vector<Reply> completions = session.completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].id, parked.id);
  EXPECT_EQ(completions[0].status, STATUS_CANCELLED);
  EXPECT_EQ(completions[0].information, 0u);
}

// A failed output-buffer retrieval completes the read with its status and
// loses no record: the buffer is retrieved before a record is taken.
TEST_F(Opened, FailedBufferRetrievalLosesNoRecord) {
  enableWheelRecords(session);
  session.irq(sim::InterruptLine::A);
  session.log();
  session.fault("WdfRequestRetrieveOutputBuffer", 1, STATUS_INSUFFICIENT_RESOURCES);
  Reply failed = session.read();
  EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(contains(session.log(), "Vek310EvtIoRead: fail read -1073741670"));
  EXPECT_EQ(session.readRecord().data2, 1u);
}

}  // namespace
}  // namespace vek::test
