// The generic value requests over their device-context fields, and what
// the handlers do when the framework refuses them a buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/session.h"

namespace vek::test {
namespace {


struct ByteField {
  const char* set;
  const char* get;
  const char* field;
};

// A byte set stores input byte 0 of any value and nothing of the rest; the
// get answers it.
TEST(ByteValues, StoreByteZeroAndAnswerIt) {
  const std::vector<ByteField> fields = {
      {"SET_IRQ_RECORDS_DISABLED", "GET_IRQ_RECORDS_DISABLED", "irqRecordsDisabled"},
      {"SET_PRESENCE_INPUT_ENABLE", "GET_PRESENCE_INPUT_ENABLE", "presenceInputEnable"},
      {"SET_FORCE_READERS_ON", "GET_FORCE_READERS_ON", "forceReadersOn"},
      {"SET_AUTO_CLOCK_RESET", "GET_AUTO_CLOCK_RESET", "autoClockReset"},
      {"SET_TRAIN_ACTIVE", "GET_TRAIN_ACTIVE", "trainActive"},
  };
  for (const auto& f : fields) {
    Session session;
    opened(session);
    EXPECT_EQ(session.ok(std::string("ioctl ") + f.set + " in=a5ffffff")["status"], kStatusSuccess) << f.set;
    EXPECT_EQ(session.fdo(f.field), 0xA5) << f.field;
    Json get = session.ok(std::string("ioctl ") + f.get + " out=4");
    EXPECT_EQ(get["info"], 1) << f.get;
    EXPECT_EQ(get["out"], "a5") << f.get;
    session.ok(std::string("ioctl ") + f.set + " in=00");
    EXPECT_EQ(session.ok(std::string("ioctl ") + f.get + " out=1")["out"], "00") << f.get;
  }
}

struct BoundedCase {
  const char* code;
  const char* field;
  const char* input;
  const char* status;
  long long stored;  // the field afterwards; it held `before` until then
};

// The bounded sets compare signed and keep the field on a refusal.
TEST(BoundedValues, StoreInRangeKeepOutOfRange) {
  const std::vector<BoundedCase> rows = {
      {"SET_USER_DEFINED_BIT_MODE", "userDefinedBitMode", "03000000", kStatusSuccess, 3},
      {"SET_USER_DEFINED_BIT_MODE", "userDefinedBitMode", "00000000", kStatusSuccess, 0},
      {"SET_USER_DEFINED_BIT_MODE", "userDefinedBitMode", "04000000", kStatusInvalidParameter, 2},
      {"SET_USER_DEFINED_BIT_MODE", "userDefinedBitMode", "ffffffff", kStatusInvalidParameter, 2},
      {"SET_USER_DEFINED_BIT_MODE", "userDefinedBitMode", "03000001", kStatusInvalidParameter, 2},
      {"SET_PRESENCE_REASON", "presenceReason", "34120000", kStatusSuccess, 0x1234},
      {"SET_PRESENCE_REASON", "presenceReason", "ffff0000", kStatusSuccess, 0xFFFF},
      {"SET_PRESENCE_REASON", "presenceReason", "00000100", kStatusInvalidParameter, 2},
      {"SET_PRESENCE_REASON", "presenceReason", "ffffffff", kStatusInvalidParameter, 2},
  };
  for (const auto& row : rows) {
    Session session;
    opened(session);
    ASSERT_EQ(session.ok(std::string("ioctl ") + row.code + " in=02000000")["status"], kStatusSuccess);
    session.log();
    Json answer = session.ok(std::string("ioctl ") + row.code + " in=" + row.input);
    EXPECT_EQ(answer["status"], row.status) << row.code << " " << row.input;
    EXPECT_EQ(session.fdo(row.field), row.stored) << row.code << " " << row.input;
    auto log = session.log();
    bool traced = !log.empty() && log.front() == "HandleInt32Set: setting value to " + std::to_string(row.stored);
    EXPECT_EQ(traced, std::string(row.status) == kStatusSuccess) << row.code << " " << row.input;
  }
}

// The 32-bit gets: signed and unsigned traces, little-endian replies.
TEST(Int32Values, GetsTraceTheirOwnSignedness) {
  Session session;
  opened(session);
  session.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00");
  session.ok("input clock=0xfffffff0");
  session.ok("irq a");
  session.log();
  Json stamp = session.ok("ioctl GET_LAST_IRQ_TIMESTAMP out=8");
  EXPECT_EQ(stamp["info"], 4);
  EXPECT_EQ(stamp["out"], "f0ffffff");
  EXPECT_EQ(session.log(), (std::vector<std::string>{"HandleUInt32Get: getting value 4294967280"}));

  session.ok("ioctl SET_PRESENCE_REASON in=ffff0000");
  session.log();
  Json reason = session.ok("ioctl GET_PRESENCE_REASON out=4");
  EXPECT_EQ(reason["out"], "ffff0000");
  EXPECT_EQ(session.log(), (std::vector<std::string>{"HandleInt32Get: getting value 65535"}));
}

struct FetchFailure {
  const char* function;  // the framework call that fails
  const char* request;
  const char* status;
  unsigned info;
  std::vector<std::string> trace;
  const char* unchangedField;  // nullptr: none to look at
  long long unchangedValue;
};

// A refused buffer completes the request with the framework's status and
// changes nothing; the handlers that say so trace it.
TEST(FetchFailures, CompleteWithTheFrameworkStatus) {
  const std::vector<FetchFailure> rows = {
      {"WdfRequestRetrieveOutputMemory", "GET_VERSION out=16", "0xc000009a", 0,
       {"HandleGetVersionControlRequest: WdfRequestRetrieveOutputMemory failed with status c000009a"}, nullptr, 0},
      {"WdfRequestRetrieveOutputMemory", "READ_FUSES in=00000000 out=1", "0xc000009a", 0,
       {"ReadFuses: WdfRequestRetrieveOutputMemory failed with status c000009a"}, nullptr, 0},
      {"WdfRequestRetrieveInputBuffer", "READ_FUSES in=00000000 out=1", "0xc000009a", 0,
       {"ReadFuses: WdfRequestRetrieveInputBuffer failed with status c000009a"}, nullptr, 0},
      {"WdfRequestRetrieveInputBuffer", "SET_GAIN in=00000500", "0xc000009a", 0, {}, "potPosition[0][0]", 50},
      {"WdfRequestRetrieveInputBuffer", "STEP_NULL in=00000500", "0xc000009a", 0, {}, "potPosition[2][0]", 0},
      {"WdfRequestRetrieveInputBuffer", "SET_READY in=01", "0xc000009a", 0, {}, "readyForNextTrain", 0},
      {"WdfRequestRetrieveInputBuffer", "SET_RF_STATE in=01", "0xc000009a", 0, {"ioctl: IOCTL_VEK_SET_RF_STATE"},
       "appWriteRequestWriteIndex", 1},
      {"WdfRequestRetrieveInputBuffer", "WRITE_REGISTER in=01000f05", "0xc000009a", 0, {},
       "appWriteRequestWriteIndex", 1},
      {"WdfRequestRetrieveInputBuffer", "SET_PRESENCE_INPUT_ENABLE in=01", "0xc000009a", 0, {},
       "presenceInputEnable", 0},
      {"WdfRequestRetrieveInputBuffer", "LED_CONTROL in=0100000001000000", "0xc000009a", 0, {}, "ledRequestIndex",
       -1},
      {"WdfRequestRetrieveOutputBuffer", "GET_WD_COUNTS out=28", "0xc0000001", 28,
       {"ioctl: IOCTL_VEK_GET_WD_COUNTS"}, nullptr, 0},
      {"WdfRequestRetrieveOutputBuffer", "GET_BOARD_COUNTER out=8", "0xc000009a", 8, {}, nullptr, 0},
      {"WdfRequestRetrieveOutputBuffer", "READ_CLOCK out=12", "0xc000009a", 0, {}, nullptr, 0},
  };
  for (const auto& row : rows) {
    Session session;
    opened(session);
    session.log();
    session.ports();
    session.ok(std::string("fault ") + row.function + " status=0xc000009a");
    Json answer = session.ok(std::string("ioctl ") + row.request);
    EXPECT_EQ(answer["status"], row.status) << row.request;
    EXPECT_EQ(answer["info"], row.info) << row.request;
    EXPECT_EQ(session.log(), row.trace) << row.request;
    EXPECT_TRUE(session.ports().empty()) << row.request;
    if (row.unchangedField != nullptr) {
      EXPECT_EQ(session.fdo(row.unchangedField), row.unchangedValue) << row.request;
    }
    // The queue goes on.
    EXPECT_EQ(session.ok("ioctl GET_VERSION out=16")["status"], kStatusSuccess) << row.request;
  }
}

}  // namespace
}  // namespace vek::test
