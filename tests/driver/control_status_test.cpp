// Board status and maintenance requests: versions, the watchdog counts and
// their reset, the train flags, C-event settings, LED requests, fuses, the
// stall and the query entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/driver/session.h"

namespace vek::test {
namespace {


long long nowNs(Session& session) { return session.ok("advance 0ns")["now_ns"].get<long long>(); }

struct VersionCase {
  uint8_t versionByte;
  const char* record;  // board version, FPGA revision 0x2a or -1, driver 2.2.11
};

class VersionRecord : public ::testing::TestWithParam<VersionCase> {};

// The three version codes answer the same record on every board, also on a
// board whose version was not recognised.
TEST_P(VersionRecord, SameRecordForAllThreeCodes) {
  Session session(GetParam().versionByte);
  session.ok("input fpga=0x2a");
  opened(session);
  for (const char* code : {"GET_VERSION", "GET_VERSION_ANY_ACCESS", "GET_DIG_VERSION"}) {
    Json answer = session.ok(std::string("ioctl ") + code + " out=16");
    EXPECT_EQ(answer["status"], kStatusSuccess) << code;
    EXPECT_EQ(answer["info"], 16) << code;
    EXPECT_EQ(answer["out"], GetParam().record) << code;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, VersionRecord,
                         ::testing::Values(VersionCase{0x90, "020000002a000000020002000b000000"},
                                           VersionCase{0x01, "010000002a000000020002000b000000"},
                                           VersionCase{0x6F, "00000000ffffffff020002000b000000"},
                                           VersionCase{0x42, "ffffffffffffffff020002000b000000"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           return "byte_" + std::to_string(info.param.versionByte);
                         });

std::string le32(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return text;
}

// The watchdog counts: A, B, C events, pending high mark, poll count,
// service-routine entries, reserved. The reset zeroes the four counters
// under the interrupt lock, resets the clock and keeps the high mark.
TEST(WatchdogCounts, ReportAndReset) {
  Session session;
  openedAtRest(session);
  session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00");
  session.ok("irq a n=4 burst");
  session.ok("irq b n=3");
  session.log();

  Json counts = session.ok("ioctl GET_WD_COUNTS out=32");
  EXPECT_EQ(counts["status"], kStatusSuccess);
  EXPECT_EQ(counts["info"], 28);
  uint32_t polls = static_cast<uint32_t>(session.fdo("pollInterruptCount"));
  EXPECT_EQ(counts["out"], le32(4) + le32(3) + le32(0) + le32(4) + le32(polls) + le32(7) + le32(0));
  EXPECT_EQ(session.log(),
            (std::vector<std::string>{"ioctl: IOCTL_VEK_GET_WD_COUNTS", "VEK310 HandleGetWdCounts: 4, 3 OK"}));

  // A wrap seen by a clock read, then the reset clears it.
  session.ok("input clock=0xfffffff0");
  session.ok("ioctl READ_CLOCK out=12");
  session.ok("advance 1ms");
  session.ok("ioctl READ_CLOCK out=12");
  ASSERT_EQ(session.fdo("clockWrapCount"), 1);
  session.ok("input clock=0x1234");
  session.ports();

  EXPECT_EQ(session.ok("ioctl RESET_WD_COUNTS")["status"], kStatusSuccess);
  auto accesses = accessStrings(session.ports());
  // The clock is read through 0x0C (status 0) before the reset pulses.
  EXPECT_EQ(accesses, (std::vector<std::string>{"in8 reg 0x5 0xf3", "out8 reg 0x5 0xff", "out8 reg 0x5 0xf3",
                                                "in32 reg 0xc 0x1234", "out8 reg 0x7 0x1", "out8 reg 0x7 0x0",
                                                "out8 reg 0x7 0x1", "out8 reg 0x7 0x0"}));
  EXPECT_EQ(session.fdo("clockAtReset"), 0x1234);
  EXPECT_EQ(session.fdo("wdiResetCount"), 1);
  EXPECT_EQ(session.fdo("clockWrapCount"), 0);
  EXPECT_EQ(session.fdo("lastClockValue"), 0);
  EXPECT_EQ(session.ok("board")["clock"], 0);
  // The poll count is not reset here.
  polls = static_cast<uint32_t>(session.fdo("pollInterruptCount"));
  ASSERT_GT(polls, 0u);
  Json after = session.ok("ioctl GET_WD_COUNTS out=28");
  EXPECT_EQ(after["out"], le32(0) + le32(0) + le32(0) + le32(4) + le32(polls) + le32(0) + le32(0));

  // The next wheel's data2 counts from 1 again, behind the 7 wheel records
  // from before the reset (and the poll tick's report of the output bits
  // the first wheel cleared).
  session.ok("irq a");
  std::vector<long long> wheelCounts;
  for (Json read = session.ok("read"); read.contains("record"); read = session.ok("read")) {
    if (read["record"]["kind"] != 2) wheelCounts.push_back(read["record"]["data2"]);
  }
  EXPECT_EQ(wheelCounts, (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 1}));
}

TEST(ReadyFlag, SetGetAndExactLengths) {
  Session session;
  opened(session);
  EXPECT_EQ(session.ok("ioctl SET_READY in=01")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("readyForNextTrain"), 1);
  EXPECT_EQ(session.ok("ioctl GET_READY out=1")["out"], "01");
  // A 4-byte input is refused before anything is stored.
  EXPECT_EQ(session.ok("ioctl SET_READY in=00000000")["status"], kStatusInvalidBufferSize);
  EXPECT_EQ(session.fdo("readyForNextTrain"), 1);
  session.ok("ioctl SET_READY in=00");
  EXPECT_EQ(session.fdo("readyForNextTrain"), 0);
  EXPECT_EQ(session.ok("ioctl GET_READY out=1")["out"], "00");
}

TEST(RecordFlag, ClearingEndsTheTrainSettingStartsNothing) {
  Session session;
  opened(session);
  session.ports();
  session.ok("ioctl SET_RECORD_FLAG in=01");
  EXPECT_EQ(session.fdo("recordFlag"), 1);
  EXPECT_EQ(session.fdo("trainActive"), 0);
  EXPECT_EQ(session.fdo("wdiResetCount"), 0);
  EXPECT_EQ(session.fdo("readersOn"), 0);
  EXPECT_TRUE(session.ports().empty());
  EXPECT_EQ(session.ok("ioctl GET_RECORD_FLAG out=1")["out"], "01");

  session.ok("ioctl SET_TRAIN_ACTIVE in=01");
  session.log();
  session.ok("ioctl SET_RECORD_FLAG in=00");
  EXPECT_EQ(session.fdo("recordFlag"), 0);
  EXPECT_EQ(session.fdo("trainActive"), 0);
  EXPECT_EQ(session.log(), (std::vector<std::string>{"ioctl: IOCTL_VEK_SET_RECORD_FLAG 0"}));
}

struct CEventCase {
  const char* input;
  const char* status;
  long long mode, timeMs;  // stored afterwards
};

// Starting from mode 2, 7 ms, each row's request and what it leaves.
TEST(CEventMode, StoresModeAndTimeWithAtLeastOneMillisecond) {
  const std::vector<CEventCase> rows = {
      {"0100000000000000", kStatusSuccess, 1, 1},           // time 0 becomes 1
      {"01000000fbffffff", kStatusSuccess, 1, 1},           // time -5 becomes 1
      {"0000ffff05000000", kStatusSuccess, 0, 5},           // the reserved word is ignored
      {"0300000005000000", kStatusInvalidParameter, 2, 7},  // mode 3 changes nothing
      {"02000000", "0xc0000023", 2, 7},               // a short input changes nothing
  };
  for (const auto& row : rows) {
    Session session;
    opened(session);
    ASSERT_EQ(session.ok("ioctl SET_C_EVENT_MODE in=0200000007000000")["status"], kStatusSuccess);
    Json answer = session.ok(std::string("ioctl SET_C_EVENT_MODE in=") + row.input);
    EXPECT_EQ(answer["status"], row.status) << row.input;
    EXPECT_EQ(session.fdo("cEventMode"), row.mode) << row.input;
    EXPECT_EQ(session.fdo("cEventTimeMs"), row.timeMs) << row.input;
    EXPECT_EQ(session.fdo("cEventCountdown"), row.timeMs) << row.input;
    Json get = session.ok("ioctl GET_C_EVENT_MODE out=8");
    EXPECT_EQ(get["out"], le32(static_cast<uint32_t>(row.mode)) + le32(static_cast<uint32_t>(row.timeMs)))
        << row.input;
  }
}

// LED requests are posted for the poll path: state first, then the index.
// A second request replaces the first; a refused one leaves it.
TEST(LedControl, PostsTheRequestWithoutTouchingTheBoard) {
  Session session;
  opened(session);
  EXPECT_EQ(session.fdo("ledRequestIndex"), -1);
  session.ports();
  EXPECT_EQ(session.ok("ioctl LED_CONTROL in=0500000002000000")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("ledRequestIndex"), 5);
  EXPECT_EQ(session.fdo("ledRequestState"), 2);
  EXPECT_EQ(session.ok("ioctl LED_CONTROL in=0000000001000000")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("ledRequestIndex"), 0);
  EXPECT_EQ(session.fdo("ledRequestState"), 1);
  for (const char* refused : {"0600000000000000", "ffffffff00000000", "0000000003000000", "00000000ffffffff"}) {
    EXPECT_EQ(session.ok(std::string("ioctl LED_CONTROL in=") + refused)["status"], kStatusInvalidParameter) << refused;
  }
  EXPECT_EQ(session.fdo("ledRequestIndex"), 0);
  EXPECT_EQ(session.fdo("ledRequestState"), 1);
  EXPECT_TRUE(session.ports().empty());
}

// Fuse 0 is bit 1 of register 0x1E, fuse 1 bit 2; one read of the register.
TEST(Fuses, ReadBitsOneAndTwoOfTheFuseRegister) {
  struct Row {
    unsigned fuses;
    unsigned index;
    const char* value;
  };
  const std::vector<Row> rows = {{0x04, 1, "01"}, {0x04, 0, "00"}, {0x02, 0, "01"},
                                 {0x02, 1, "00"}, {0xF9, 0, "00"}, {0xF9, 1, "00"}};
  for (const auto& row : rows) {
    Session session;
    opened(session);
    session.ok("input fuses=" + std::to_string(row.fuses));
    session.ports();
    Json answer = session.ok("ioctl READ_FUSES in=0" + std::to_string(row.index) + "000000 out=4");
    EXPECT_EQ(answer["status"], kStatusSuccess);
    EXPECT_EQ(answer["info"], 1);
    EXPECT_EQ(answer["out"], row.value) << row.fuses << " " << row.index;
    char read[32];
    snprintf(read, sizeof read, "in8 reg 0x1e 0x%x", row.fuses);
    EXPECT_EQ(accessStrings(session.ports()), (std::vector<std::string>{read}));
  }
}

// The stall busy-waits on the calling processor: virtual time moves by at
// least the asked time; beyond a second it is refused without waiting.
TEST(Stall, WaitsTheAskedTimeAndRefusesMoreThanASecond) {
  Session session;
  opened(session);
  long long before = nowNs(session);
  EXPECT_EQ(session.ok("ioctl STALL_MICROSECONDS in=f4010000")["status"], kStatusSuccess);
  long long afterShort = nowNs(session);
  EXPECT_GE(afterShort - before, 500000);

  EXPECT_EQ(session.ok("ioctl STALL_MICROSECONDS in=40420f00")["status"], kStatusSuccess);
  long long afterSecond = nowNs(session);
  EXPECT_GE(afterSecond - afterShort, 1000000000);

  EXPECT_EQ(session.ok("ioctl STALL_MICROSECONDS in=ffffffff")["status"], kStatusInvalidParameter);
  EXPECT_LT(nowNs(session) - afterSecond, 1000000);
}

TEST(QueryEntry, EchoesTheSelector) {
  Session session;
  opened(session);
  EXPECT_EQ(session.ok("ioctl QUERY_ENTRY in=00000000 out=12")["out"], le32(0) + le32(0) + le32(1));
  EXPECT_EQ(session.ok("ioctl QUERY_ENTRY in=01000000 out=16")["out"], le32(1) + le32(0) + le32(0));
  Json refused = session.ok("ioctl QUERY_ENTRY in=02000000 out=12");
  EXPECT_EQ(refused["status"], "0xc0000010");
  EXPECT_EQ(refused["info"], 0);
}

}  // namespace
}  // namespace vek::test
