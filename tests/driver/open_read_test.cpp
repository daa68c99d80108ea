// File open and close, and the read path, as an application sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/driver/session.h"

namespace vek::test {
namespace {

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kBufferTooSmall = 0xC0000023;
constexpr uint32_t kCancelled = 0xC0000120;

uint32_t statusOf(const Json& answer) {
  return static_cast<uint32_t>(std::stoul(answer["status"].get<std::string>(), nullptr, 16));
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Wheel records reach the application buffer the way the interrupt path
// puts them there: a wheel interrupt and its deferred routine.
void enableWheelRecords(Session& session) {
  session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00");
}

class Opened : public ::testing::Test {
 protected:
  void SetUp() override {
    session.ok("start");
    ASSERT_EQ(statusOf(session.ok("open")), kSuccess);
    session.log();
    session.ports();
  }
  Session session;
};

TEST(FileOpen, ResetsTheEventStateAndQueuesTheOutputsUpdate) {
  Session session;
  session.ok("start");
  session.log();
  ASSERT_EQ(statusOf(session.ok("open")), kSuccess);

  auto log = session.log();
  EXPECT_EQ(log, (std::vector<std::string>{"VEK310 Vek310EvtDeviceFileCreate", "Digitizer_resetStatistics",
                                           "InitializeVioCounters"}));
  EXPECT_EQ(session.fdo("deviceOpen"), 1);
  EXPECT_EQ(session.fdo("keepAliveCountdown"), 30);
  EXPECT_EQ(session.fdo("irqRecordsDisabled"), 1);
  // One register update waits in the ring for the poll path: bits 5-7 of 0x06.
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), 1);
  EXPECT_EQ(session.fdo("appWriteRequestBuffer[0].registerOffset"), 6);
  EXPECT_EQ(session.fdo("appWriteRequestBuffer[0].andMask"), 0xFF);
  EXPECT_EQ(session.fdo("appWriteRequestBuffer[0].orMask"), 0xE0);
}

// The supervision timer runs from open to close, once a second.
TEST(FileOpen, StartsTheTimerAndCloseStopsIt) {
  Session session;
  session.ok("start");
  auto timerRuns = [&] {
    for (const auto& routine : session.machine().platform().routineTimes()) {
      if (routine.routine == "Vek310EvtTimerFunc") return routine.count;
    }
    return uint64_t{0};
  };
  session.ok("advance 3s");
  EXPECT_EQ(timerRuns(), 0u);
  session.ok("open");
  session.ok("advance 2500ms");
  EXPECT_EQ(timerRuns(), 2u);
  session.ok("close");
  session.ok("advance 3s");
  EXPECT_EQ(timerRuns(), 2u);
  session.ok("open");
  session.ok("advance 1s");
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
  Session session(GetParam().versionByte);
  session.ok("start");
  session.ok("open");
  // Readers on by a train start: portShadow[1] takes the mask.
  session.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  enableWheelRecords(session);
  session.ok("ioctl SET_READY in=01");
  session.ok("irq b");
  ASSERT_EQ(session.fdo("portShadow[1]"), 0x05);
  session.ports();
  session.log();

  session.ok("close");
  std::vector<std::string> expected;
  if (GetParam().clearsLeds) {
    // The initialisation left bank 1 selected.
    expected = {"in8 reg 0x17 0x20", "out8 reg 0x17 0x0", "out8 reg 0x16 0x0", "out8 reg 0x17 0x20",
                "out8 reg 0x16 0x0"};
  }
  expected.push_back("out8 reg 0x1 0x0");
  EXPECT_EQ(accessStrings(session.ports()), expected);
  EXPECT_EQ(session.log(), (std::vector<std::string>{"VEK310 Vek310EvtFileClose"}));
  EXPECT_EQ(session.fdo("deviceOpen"), 0);
  EXPECT_EQ(session.fdo("portShadow[1]"), 0x05);
  EXPECT_EQ(session.ok("board")["regs"][1], 0);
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
  Session session;
  session.ok("start");
  session.ok("open");
  session.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  session.ok("ioctl SET_CLOCK_MODE in=01000000");
  enableWheelRecords(session);
  session.ok("ioctl SET_READY in=01");
  session.ok("irq a n=3");
  ASSERT_EQ(session.fdo("wheelRecordsCreated"), 3);
  ASSERT_EQ(session.fdo("appBufferWriteIndex"), 3);
  session.ok("close");

  session.ok("open");
  for (const char* zero : {"irqACount", "irqCount", "trainWheelCount", "appBufferWriteIndex", "appBufferReadIndex",
                           "appBufferCurrentDepth", "irqEventWriteIndex", "recordFlag", "readersOn",
                           "readyForNextTrain", "wdiResetCount"}) {
    EXPECT_EQ(session.fdo(zero), 0) << zero;
  }
  EXPECT_EQ(session.fdo("irqRecordsDisabled"), 1);
  EXPECT_EQ(session.fdo("keepAliveCountdown"), 30);
  EXPECT_EQ(session.fdo("rfControlMask"), 0x05);
  EXPECT_EQ(session.fdo("clockMode"), 1);
  EXPECT_EQ(session.fdo("potPosition[0][0]"), 50);
  EXPECT_EQ(session.fdo("lastPollRawInputs"), 0xFFFFFFFF);
  // The write-request ring survives: the first open's entry, the clock
  // mode's, and this open's are all still there.
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), 3);
  // A read finds nothing from before the reopen.
  Json read = session.ok("read");
  EXPECT_TRUE(read.contains("pending"));
}

TEST_F(Opened, ShortReadFailsWithoutTakingARecord) {
  enableWheelRecords(session);
  session.ok("irq a");
  Json shortRead = session.ok("read len=23");
  EXPECT_EQ(statusOf(shortRead), kBufferTooSmall);
  EXPECT_EQ(shortRead["info"], 0);
  EXPECT_EQ(session.fdo("appBufferCurrentDepth"), 1);
}

TEST_F(Opened, ReadsReturnOneRecordOldestFirst) {
  enableWheelRecords(session);
  session.ok("irq a");
  session.ok("irq b");
  session.ok("irq a");

  Json first = session.ok("read len=24");
  Json second = session.ok("read len=1000");
  Json third = session.ok("read");
  for (const Json* read : {&first, &second, &third}) {
    EXPECT_EQ(statusOf(*read), kSuccess);
    EXPECT_EQ((*read)["info"], 24);
  }
  EXPECT_EQ(first["record"]["data2"], 1);
  EXPECT_EQ(first["record"]["kind"], 0);
  EXPECT_EQ(second["record"]["data2"], 2);
  EXPECT_EQ(second["record"]["kind"], 1);
  EXPECT_EQ(third["record"]["data2"], 3);
  EXPECT_EQ(session.fdo("appBufferCurrentDepth"), 0);
  EXPECT_EQ(session.fdo("wheelRecordsDelivered"), 3);
}

TEST_F(Opened, ParkedReadCompletesWithTheNextRecord) {
  enableWheelRecords(session);
  Json parked = session.ok("read");
  ASSERT_TRUE(parked.contains("pending"));
  uint64_t id = parked["pending"];

  Json wheel = session.ok("irq b");
  ASSERT_EQ(wheel["completions"].size(), 1u);
  const Json& completion = wheel["completions"][0];
  EXPECT_EQ(completion["pending"], id);
  EXPECT_EQ(statusOf(completion), kSuccess);
  EXPECT_EQ(completion["info"], 24);
  EXPECT_EQ(completion["record"]["kind"], 1);
}

// The deferred routine moves two records before the work item runs; the
// framework runs the work item once, and that run serves both parked reads.
TEST_F(Opened, OneWorkItemRunServesEveryParkedRead) {
  enableWheelRecords(session);
  uint64_t first = session.ok("read")["pending"];
  uint64_t second = session.ok("read")["pending"];

  Json burst = session.ok("irq a n=2 burst");
  ASSERT_EQ(burst["completions"].size(), 2u);
  EXPECT_EQ(burst["completions"][0]["pending"], first);
  EXPECT_EQ(burst["completions"][0]["record"]["data2"], 1);
  EXPECT_EQ(burst["completions"][1]["pending"], second);
  EXPECT_EQ(burst["completions"][1]["record"]["data2"], 2);
  EXPECT_FALSE(contains(session.log(), "ReadWorkItem (null)"));
}

TEST_F(Opened, CloseCancelsParkedReads) {
  uint64_t id = session.ok("read")["pending"];
  Json close = session.ok("close");
  ASSERT_EQ(close["completions"].size(), 1u);
  EXPECT_EQ(close["completions"][0]["pending"], id);
  EXPECT_EQ(statusOf(close["completions"][0]), kCancelled);
  EXPECT_EQ(close["completions"][0]["info"], 0);
}

// A failed output-buffer retrieval completes the read with its status and
// loses no record: the buffer is retrieved before a record is taken.
TEST_F(Opened, FailedBufferRetrievalLosesNoRecord) {
  enableWheelRecords(session);
  session.ok("irq a");
  session.log();
  session.ok("fault WdfRequestRetrieveOutputBuffer status=0xc000009a");
  Json failed = session.ok("read");
  EXPECT_EQ(statusOf(failed), 0xC000009Au);
  EXPECT_TRUE(contains(session.log(), "Vek310EvtIoRead: fail read -1073741670"));
  Json next = session.ok("read");
  EXPECT_EQ(statusOf(next), kSuccess);
  EXPECT_EQ(next["record"]["data2"], 1);
}

}  // namespace
}  // namespace vek::test
