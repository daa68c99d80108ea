// Every typed call against a recording transport: the control code, the
// input bytes and the output length it sends, and what it makes of the
// reply. This is where a call whose handler is not in the driver yet is
// checked: the request it sends is the one the control-code table names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "client/transport.h"

namespace {

// What one ioctl carried. The input is held as a copy, so a test can look at it after the call has
// returned and its request buffer is gone. Code 0 is the resting value: a test that clears the
// record and still finds 0 knows that nothing was sent.
struct Recorded {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t outputLength = 0;
};

// The far end of the fixture's device. A test sets status and reply before a call and reads last
// after it; the device's impl pointer leads fakeIoctl here.
struct Fake {
  Recorded last;
  int32_t status = 0;
  std::vector<uint8_t> reply;  // returned up to the output length
};

// Stands in for the driver. The request is recorded before the status is looked at, so a call that
// is made to fail can still be checked for what it sent.
vek_io_result fakeIoctl(void* impl, uint32_t code, const void* input, uint32_t inputLength, void* output,
                        uint32_t outputLength) {
  auto& f = *static_cast<Fake*>(impl);
  auto* in = static_cast<const uint8_t*>(input);
  // A call without input gives a length of 0 and so an empty vector, which is what the {} rows of
  // the table compare with.
  f.last = Recorded{code, std::vector<uint8_t>(in, in + inputLength), outputLength};
  vek_io_result r = vek_transport_result(VEK_OK, f.status);
  // The test is on the sign, as for an NTSTATUS: 0xC000000D is negative and leaves output and
  // information alone, while 0x00000102 is positive and fills both, although the client reports it
  // as a timeout.
  if (f.status >= 0) {
    r.information = outputLength;
    // The whole output is written whatever the size of reply: a short or empty reply is padded
    // with zeros and a long one is cut. With information equal to the length asked for, the
    // client's short-reply check does not fire here; ShortRepliesAreErrorsNotGarbage uses its own
    // transport for that.
    for (uint32_t i = 0; i < outputLength; ++i) static_cast<uint8_t*>(output)[i] = i < f.reply.size() ? f.reply[i] : 0;
  }
  return r;
}
// Fills the read slot of the table; the Marshal tests make typed ioctl calls and read no events.
vek_io_result fakeRead(void*, void*, uint32_t, int32_t) { return vek_transport_result(VEK_E_TIMEOUT, 0x103); }
vek_io_result fakeClose(void*) { return vek_transport_result(VEK_OK, 0); }
const vek_transport_ops kFakeOps = {"fake", fakeIoctl, fakeRead, fakeClose, nullptr};

// Googletest builds a new fixture for each test, so status, reply and the last request start at
// their defaults and nothing leaks from one test into the next.
class Marshal : public ::testing::Test {
 protected:
  // The handle has to be adopted before a typed call may use it. A failure here is fatal, so the
  // test body is not run on a handle that was not taken.
  void SetUp() override { ASSERT_EQ(vek_device_adopt(&device), VEK_OK); }
  // The device is a member of the fixture and not heap memory, so it is given up with
  // vek_device_forget; vek_close is for handles it may free.
  void TearDown() override { vek_device_forget(&device); }
  Fake fake;
  vek_device device{&kFakeOps, &fake, 0, 0, 0};
  vek_device* d = &device;
};

// Takes ints so that rows can mix decimal and hex without casts; each value is cut to its low
// byte. The parentheses pick the vector's range constructor.
std::vector<uint8_t> bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// One row of the table: the call to make and the request it must produce. The device is passed to
// run as an argument, so the rows hold no pointer to a fixture.
struct Request {
  const char* call;
  std::function<int(vek_device*)> run;
  uint32_t code;
  std::vector<uint8_t> input;
  uint32_t outputLength;
};

// Checks the sending side only. The expected lengths are plain numbers and not sizeof, so a
// structure that changes its size fails its row (28 for WD_COUNTS, 124 for DIGITIZER_STATISTICS)
// instead of moving the expectation along with it.
TEST_F(Marshal, EveryTypedCallSendsItsCodeInputAndOutputLength) {
  // The targets are static so that the lambdas below can name them without capturing anything.
  // Their contents are not checked here; RepliesAreDecodedIntoTheirFields does that for a few
  // calls.
  static uint8_t u8;
  static uint16_t u16;
  static uint32_t u32;
  static int32_t i32;
  static VERSION_INFO version;
  static WD_COUNTS counts;
  static QUERY_ENTRY entry;
  static C_EVENT_MODE cmode;
  static CLOCK_READING clock;
  static REGISTERS_10_11 regs;
  static DIGITIZER_STATISTICS stats;
  static uint8_t shadow[VEK_PORT_SHADOW_SIZE];
  // The nonzero values differ so that each can be found in the eight bytes the row expects: 7 at
  // offset 0, 4 at 2, 0x30 at 4 and 3 at 6. A swapped or widened field would show.
  static const VIO_COUNTER_REQUEST counter = {7, 4, 0x30, 0, 3};
  // Input bytes are little-endian and the values are chosen to show it: 0x01020304 goes as 4 3 2
  // 1, 300 (0x12C) as 2C 01 00 00, and -12 in 16 bits as F4 FF. A pot is read with a 32-bit
  // segment but set or stepped with two 16-bit halves, so segment 0 and step -2 give 00 00 FE FF.
  // Reading a pot asks for 4 bytes though the caller gets 16 bits, because the reply carries the
  // segment too.
  const std::vector<Request> table = {
      {"get_version", [](vek_device* d) { return vek_get_version(d, &version); }, IOCTL_VEK_GET_VERSION, {}, 16},
      {"get_version_any_access", [](vek_device* d) { return vek_get_version_any_access(d, &version); },
       IOCTL_VEK_GET_VERSION_ANY_ACCESS, {}, 16},
      {"get_dig_version", [](vek_device* d) { return vek_get_dig_version(d, &version); }, IOCTL_VEK_GET_DIG_VERSION,
       {}, 16},
      {"get_wd_counts", [](vek_device* d) { return vek_get_wd_counts(d, &counts); }, IOCTL_VEK_GET_WD_COUNTS, {}, 28},
      {"reset_wd_counts", [](vek_device* d) { return vek_reset_wd_counts(d); }, IOCTL_VEK_RESET_WD_COUNTS, {}, 0},
      {"reset_poll_count", [](vek_device* d) { return vek_reset_poll_count(d); }, IOCTL_VEK_RESET_POLL_COUNT, {}, 0},
      {"get_input_change_count", [](vek_device* d) { return vek_get_input_change_count(d, &u32); },
       IOCTL_VEK_GET_INPUT_CHANGE_COUNT, {}, 4},
      {"get_last_irq_timestamp", [](vek_device* d) { return vek_get_last_irq_timestamp(d, &u32); },
       IOCTL_VEK_GET_LAST_IRQ_TIMESTAMP, {}, 4},
      {"get_last_input_change_timestamp", [](vek_device* d) { return vek_get_last_input_change_timestamp(d, &u32); },
       IOCTL_VEK_GET_LAST_INPUT_CHANGE_TIMESTAMP, {}, 4},
      {"query_entry", [](vek_device* d) { return vek_query_entry(d, 0x01020304, &entry); }, IOCTL_VEK_QUERY_ENTRY,
       bytes({4, 3, 2, 1}), 12},
      {"set_ready", [](vek_device* d) { return vek_set_ready(d, 1); }, IOCTL_VEK_SET_READY, bytes({1}), 0},
      {"get_ready", [](vek_device* d) { return vek_get_ready(d, &u8); }, IOCTL_VEK_GET_READY, {}, 1},
      {"set_record_flag", [](vek_device* d) { return vek_set_record_flag(d, 0); }, IOCTL_VEK_SET_RECORD_FLAG,
       bytes({0}), 0},
      {"get_record_flag", [](vek_device* d) { return vek_get_record_flag(d, &u8); }, IOCTL_VEK_GET_RECORD_FLAG, {}, 1},
      {"set_train_active", [](vek_device* d) { return vek_set_train_active(d, 2); }, IOCTL_VEK_SET_TRAIN_ACTIVE,
       bytes({2}), 0},
      {"get_train_active", [](vek_device* d) { return vek_get_train_active(d, &u8); }, IOCTL_VEK_GET_TRAIN_ACTIVE,
       {}, 1},
      {"set_irq_records_disabled", [](vek_device* d) { return vek_set_irq_records_disabled(d, 0); },
       IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, bytes({0}), 0},
      {"get_irq_records_disabled", [](vek_device* d) { return vek_get_irq_records_disabled(d, &u8); },
       IOCTL_VEK_GET_IRQ_RECORDS_DISABLED, {}, 1},
      {"set_presence_input_enable", [](vek_device* d) { return vek_set_presence_input_enable(d, 1); },
       IOCTL_VEK_SET_PRESENCE_INPUT_ENABLE, bytes({1}), 0},
      {"get_presence_input_enable", [](vek_device* d) { return vek_get_presence_input_enable(d, &u8); },
       IOCTL_VEK_GET_PRESENCE_INPUT_ENABLE, {}, 1},
      {"set_force_readers_on", [](vek_device* d) { return vek_set_force_readers_on(d, 1); },
       IOCTL_VEK_SET_FORCE_READERS_ON, bytes({1}), 0},
      {"get_force_readers_on", [](vek_device* d) { return vek_get_force_readers_on(d, &u8); },
       IOCTL_VEK_GET_FORCE_READERS_ON, {}, 1},
      {"set_auto_clock_reset", [](vek_device* d) { return vek_set_auto_clock_reset(d, 0); },
       IOCTL_VEK_SET_AUTO_CLOCK_RESET, bytes({0}), 0},
      {"get_auto_clock_reset", [](vek_device* d) { return vek_get_auto_clock_reset(d, &u8); },
       IOCTL_VEK_GET_AUTO_CLOCK_RESET, {}, 1},
      {"set_user_defined_bit_mode", [](vek_device* d) { return vek_set_user_defined_bit_mode(d, -1); },
       IOCTL_VEK_SET_USER_DEFINED_BIT_MODE, bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0},
      {"get_user_defined_bit_mode", [](vek_device* d) { return vek_get_user_defined_bit_mode(d, &i32); },
       IOCTL_VEK_GET_USER_DEFINED_BIT_MODE, {}, 4},
      {"set_presence_reason", [](vek_device* d) { return vek_set_presence_reason(d, 0x1234); },
       IOCTL_VEK_SET_PRESENCE_REASON, bytes({0x34, 0x12, 0, 0}), 0},
      {"get_presence_reason", [](vek_device* d) { return vek_get_presence_reason(d, &u32); },
       IOCTL_VEK_GET_PRESENCE_REASON, {}, 4},
      {"set_c_event_mode", [](vek_device* d) { return vek_set_c_event_mode(d, 2, 300); },
       IOCTL_VEK_SET_C_EVENT_MODE, bytes({2, 0, 0, 0, 0x2C, 1, 0, 0}), 0},
      {"get_c_event_mode", [](vek_device* d) { return vek_get_c_event_mode(d, &cmode); },
       IOCTL_VEK_GET_C_EVENT_MODE, {}, 8},
      {"create_counter", [](vek_device* d) { return vek_create_counter(d, &counter); }, IOCTL_VEK_CREATE_COUNTER,
       bytes({7, 0, 4, 0, 0x30, 0, 3, 0}), 0},
      {"set_rf_state", [](vek_device* d) { return vek_set_rf_state(d, 1); }, IOCTL_VEK_SET_RF_STATE, bytes({1}), 0},
      {"get_rf_state", [](vek_device* d) { return vek_get_rf_state(d, &u8); }, IOCTL_VEK_GET_RF_STATE, {}, 1},
      {"set_rf_control_mask", [](vek_device* d) { return vek_set_rf_control_mask(d, 0x1FF); },
       IOCTL_VEK_SET_RF_CONTROL_MASK, bytes({0xFF, 1, 0, 0}), 0},
      {"get_rf_control_mask", [](vek_device* d) { return vek_get_rf_control_mask(d, &u32); },
       IOCTL_VEK_GET_RF_CONTROL_MASK, {}, 4},
      {"led_control", [](vek_device* d) { return vek_led_control(d, 5, 2); }, IOCTL_VEK_LED_CONTROL,
       bytes({5, 0, 0, 0, 2, 0, 0, 0}), 0},
      {"stall_microseconds", [](vek_device* d) { return vek_stall_microseconds(d, 1000); },
       IOCTL_VEK_STALL_MICROSECONDS, bytes({0xE8, 3, 0, 0}), 0},
      {"get_pot gain", [](vek_device* d) { return vek_get_pot(d, VEK_POT_GAIN, 1, &u16); }, IOCTL_VEK_GET_GAIN,
       bytes({1, 0, 0, 0}), 4},
      {"get_pot threshold", [](vek_device* d) { return vek_get_pot(d, VEK_POT_THRESHOLD, 0, &u16); },
       IOCTL_VEK_GET_THRESHOLD, bytes({0, 0, 0, 0}), 4},
      {"get_pot null", [](vek_device* d) { return vek_get_pot(d, VEK_POT_NULL, 1, &u16); }, IOCTL_VEK_GET_NULL,
       bytes({1, 0, 0, 0}), 4},
      {"set_pot gain", [](vek_device* d) { return vek_set_pot(d, VEK_POT_GAIN, 2, 99); }, IOCTL_VEK_SET_GAIN,
       bytes({2, 0, 99, 0}), 0},
      {"set_pot threshold", [](vek_device* d) { return vek_set_pot(d, VEK_POT_THRESHOLD, 0, 10); },
       IOCTL_VEK_SET_THRESHOLD, bytes({0, 0, 10, 0}), 0},
      {"set_pot null", [](vek_device* d) { return vek_set_pot(d, VEK_POT_NULL, 1, 0); }, IOCTL_VEK_SET_NULL,
       bytes({1, 0, 0, 0}), 0},
      {"step_pot gain", [](vek_device* d) { return vek_step_pot(d, VEK_POT_GAIN, 0, -2); }, IOCTL_VEK_STEP_GAIN,
       bytes({0, 0, 0xFE, 0xFF}), 0},
      {"step_pot threshold", [](vek_device* d) { return vek_step_pot(d, VEK_POT_THRESHOLD, 1, 3); },
       IOCTL_VEK_STEP_THRESHOLD, bytes({1, 0, 3, 0}), 0},
      {"step_pot null", [](vek_device* d) { return vek_step_pot(d, VEK_POT_NULL, 0, 1); }, IOCTL_VEK_STEP_NULL,
       bytes({0, 0, 1, 0}), 0},
      {"center_pots", [](vek_device* d) { return vek_center_pots(d); }, IOCTL_VEK_CENTER_POTS, {}, 0},
      {"get_port_shadow", [](vek_device* d) { return vek_get_port_shadow(d, shadow); }, IOCTL_VEK_GET_PORT_SHADOW,
       {}, 32},
      {"write_register", [](vek_device* d) { return vek_write_register(d, 0x17, 0xFB, 0x04); },
       IOCTL_VEK_WRITE_REGISTER, bytes({0x17, 0, 0xFB, 0x04}), 0},
      {"read_clock", [](vek_device* d) { return vek_read_clock(d, &clock); }, IOCTL_VEK_READ_CLOCK, {}, 12},
      {"set_clock_mode", [](vek_device* d) { return vek_set_clock_mode(d, 1); }, IOCTL_VEK_SET_CLOCK_MODE,
       bytes({1, 0, 0, 0}), 0},
      {"get_clock_mode", [](vek_device* d) { return vek_get_clock_mode(d, &i32); }, IOCTL_VEK_GET_CLOCK_MODE, {}, 4},
      {"get_registers_10_11", [](vek_device* d) { return vek_get_registers_10_11(d, &regs); },
       IOCTL_VEK_GET_REGISTERS_10_11, {}, 6},
      {"get_board_counter", [](vek_device* d) { return vek_get_board_counter(d, &u32); },
       IOCTL_VEK_GET_BOARD_COUNTER, {}, 4},
      {"set_segment_level", [](vek_device* d) { return vek_set_segment_level(d, 1, -12); },
       IOCTL_VEK_SET_SEGMENT_LEVEL, bytes({1, 0, 0xF4, 0xFF}), 0},
      {"set_reg17_bit1", [](vek_device* d) { return vek_set_reg17_bit1(d, 1); }, IOCTL_VEK_SET_REG17_BIT1,
       bytes({1}), 0},
      {"read_fuse", [](vek_device* d) { return vek_read_fuse(d, 1, &u8); }, IOCTL_VEK_READ_FUSES,
       bytes({1, 0, 0, 0}), 1},
      {"set_dig_enable", [](vek_device* d) { return vek_set_dig_enable(d, 1); }, IOCTL_VEK_SET_DIG_ENABLE,
       bytes({1}), 0},
      {"get_dig_enable", [](vek_device* d) { return vek_get_dig_enable(d, &u8); }, IOCTL_VEK_GET_DIG_ENABLE, {}, 1},
      {"set_dig_sample_rate", [](vek_device* d) { return vek_set_dig_sample_rate(d, 209); },
       IOCTL_VEK_SET_DIG_SAMPLE_RATE, bytes({209, 0, 0, 0}), 0},
      {"get_dig_sample_rate", [](vek_device* d) { return vek_get_dig_sample_rate(d, &u32); },
       IOCTL_VEK_GET_DIG_SAMPLE_RATE, {}, 4},
      {"set_dig_sample_rate_hz", [](vek_device* d) { return vek_set_dig_sample_rate_hz(d, 2679); },
       IOCTL_VEK_SET_DIG_SAMPLE_RATE_HZ, bytes({0x77, 0x0A, 0, 0}), 0},
      {"get_dig_sample_rate_hz", [](vek_device* d) { return vek_get_dig_sample_rate_hz(d, &u32); },
       IOCTL_VEK_GET_DIG_SAMPLE_RATE_HZ, {}, 4},
      {"set_dig_default_rate", [](vek_device* d) { return vek_set_dig_default_rate(d, 255); },
       IOCTL_VEK_SET_DIG_DEFAULT_RATE, bytes({255, 0, 0, 0}), 0},
      {"set_dig_mode", [](vek_device* d) { return vek_set_dig_mode(d, VEK_DIG_MODE_RUNNING); },
       IOCTL_VEK_SET_DIG_MODE, bytes({2, 0, 0, 0}), 0},
      {"get_dig_mode", [](vek_device* d) { return vek_get_dig_mode(d, &i32); }, IOCTL_VEK_GET_DIG_MODE, {}, 4},
      {"get_dig_samples_in_buffer", [](vek_device* d) { return vek_get_dig_samples_in_buffer(d, &u32); },
       IOCTL_VEK_GET_DIG_SAMPLES_IN_BUFFER, {}, 4},
      {"get_dig_flags", [](vek_device* d) { return vek_get_dig_flags(d, &u32); }, IOCTL_VEK_GET_DIG_FLAGS, {}, 4},
      {"get_dig_stats", [](vek_device* d) { return vek_get_dig_stats(d, &stats); }, IOCTL_VEK_GET_DIG_STATS, {},
       124},
      {"reset_dig_stats", [](vek_device* d) { return vek_reset_dig_stats(d); }, IOCTL_VEK_RESET_DIG_STATS, {}, 0},
      {"reset_dig", [](vek_device* d) { return vek_reset_dig(d); }, IOCTL_VEK_RESET_DIG, {}, 0},
  };
  for (const auto& r : table) {
    // All rows share the same assertions, so the trace is what tells which call failed.
    SCOPED_TRACE(r.call);
    // Without this, a call that returned success but sent nothing would be judged by the request
    // of the row before it.
    fake.last = {};
    // The reply is empty here, so each call sees a success whose output is all zeros. A failure is
    // fatal and ends the loop, leaving later rows untried.
    ASSERT_EQ(r.run(d), VEK_OK);
    EXPECT_EQ(fake.last.code, r.code);
    // Vector equality covers the length as well as the bytes, so trailing padding or a missing
    // byte fails too.
    EXPECT_EQ(fake.last.input, r.input);
    EXPECT_EQ(fake.last.outputLength, r.outputLength);
  }
}

// The receiving side: the replies are laid out by hand and the fields must come out of the right
// offsets.
TEST_F(Marshal, RepliesAreDecodedIntoTheirFields) {
  // The position is the second 16-bit half, at offset 2. Decoding from offset 0 would give 1, the
  // segment, and not 0x42.
  fake.reply = bytes({0x01, 0x00, 0x42, 0x00});  // {segment 1, position 0x42}
  uint16_t pos = 0;
  ASSERT_EQ(vek_get_pot(d, VEK_POT_GAIN, 1, &pos), VEK_OK);
  EXPECT_EQ(pos, 0x42);

  // Four different bytes, so a wrong byte order cannot pass: 78 56 34 12 must read as 0x12345678.
  fake.reply = bytes({0x78, 0x56, 0x34, 0x12});
  uint32_t v = 0;
  ASSERT_EQ(vek_get_board_counter(d, &v), VEK_OK);
  EXPECT_EQ(v, 0x12345678u);

  // Three 32-bit words. The first repeats the entry number asked for, 9, so word1 and word2 come
  // from offsets 4 and 8.
  fake.reply = bytes({9, 0, 0, 0, 0xAA, 0, 0, 0, 0xBB, 0, 0, 0});
  QUERY_ENTRY q{};
  ASSERT_EQ(vek_query_entry(d, 9, &q), VEK_OK);
  EXPECT_EQ(q.word1, 0xAAu);
  EXPECT_EQ(q.word2, 0xBBu);

  fake.reply = bytes({1});
  uint8_t fuse = 0;
  ASSERT_EQ(vek_read_fuse(d, 0, &fuse), VEK_OK);
  EXPECT_EQ(fuse, 1);
}

// Each status has to do two things: turn into the client's own error, and stay readable through
// vek_last_status. The second matters because the mapping loses detail, as with 0xC0000206 and
// 0xC0000023, which both become VEK_E_BUFFER_SIZE.
TEST_F(Marshal, StatusesMapToErrorsAndAreKept) {
  struct Row {
    uint32_t status;
    int error;
  };
  // The timeout row is a positive status that is still an error, so the sign alone cannot decide
  // success. The last two rows are statuses without a mapping of their own, one from the 0xC range
  // and one from 0x8; both must fall back to VEK_E_FAILED.
  const Row rows[] = {
      {0xC000000Du, VEK_E_INVALID_PARAMETER}, {0xC0000010u, VEK_E_INVALID_REQUEST},
      {0xC0000206u, VEK_E_BUFFER_SIZE},       {0xC0000023u, VEK_E_BUFFER_SIZE},
      {0xC00000BBu, VEK_E_NOT_SUPPORTED},     {0xC0000022u, VEK_E_ACCESS_DENIED},
      {0xC0000120u, VEK_E_CANCELLED},         {0xC00000E9u, VEK_E_IO},
      {0xC000000Eu, VEK_E_NO_DEVICE},         {0x00000102u, VEK_E_TIMEOUT},
      {0xC0000001u, VEK_E_FAILED},            {0xC0001234u, VEK_E_FAILED},
      {0x80001234u, VEK_E_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // The table keeps statuses unsigned for reading in hex, while the transport carries them
    // signed: 0xC000000D becomes -1073741811.
    fake.status = static_cast<int32_t>(row.status);
    uint8_t v = 0;
    EXPECT_EQ(vek_get_ready(d, &v), row.error);
    EXPECT_EQ(vek_last_status(d), static_cast<int32_t>(row.status));
    // Every error a row can produce must have a text of its own and not the fallback.
    EXPECT_NE(std::string(vek_strerror(row.error)), "unknown error");
  }
  EXPECT_STREQ(vek_status_name(static_cast<int32_t>(0xC000000Du)), "STATUS_INVALID_PARAMETER");
  // A status without a name gives a null pointer and not an empty string, so a caller has to test
  // the result before printing it.
  EXPECT_EQ(vek_status_name(0x1234), nullptr);
}

// A sample file the driver could not write is a problem of the file: an
// I/O error said in its terms, never "no such device"; a device that is
// gone stays one.
TEST_F(Marshal, FileWriteFailuresAreSaidAsTheFilesProblem) {
  struct Row {
    uint32_t status;
    int error;
    const char* said;  // nullptr: nothing about the file
  };
  // Writing a file has a mapping of its own: 0xC0000022 is VEK_E_IO here but VEK_E_ACCESS_DENIED
  // for vek_get_ready in the test above. The two rows with nullptr keep their general error and
  // must get no text about a file.
  const Row rows[] = {
      {0xC0000034u, VEK_E_IO, "the driver cannot create a file of that name"},  // name not found: a relative name
      {0xC0000033u, VEK_E_IO, "the driver cannot create a file of that name"},  // name invalid
      {0xC000003Bu, VEK_E_IO, "the driver cannot create a file of that name"},  // path syntax bad
      {0xC000003Au, VEK_E_IO, "the folder for the file does not exist"},
      {0xC000007Fu, VEK_E_IO, "the disk is full"},
      {0xC0000022u, VEK_E_IO, "the file cannot be written there (access denied)"},
      {0xC000000Eu, VEK_E_NO_DEVICE, nullptr},  // no such device: the device's problem
      {0x00000102u, VEK_E_TIMEOUT, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    fake.status = static_cast<int32_t>(row.status);
    EXPECT_EQ(vek_dig_write_to_file(d, "C:\\x.vks", 0, nullptr), row.error);
    // The text is looked up from the kept status, not from the returned error. Six of the rows
    // return the same VEK_E_IO, so the error alone could not tell a full disk from a missing
    // folder.
    const char* said = vek_file_status_text(vek_last_status(d));
    if (row.said == nullptr) {
      EXPECT_EQ(said, nullptr);
    } else {
      // Fatal, because the next line builds a std::string from the pointer, which is undefined for
      // null.
      ASSERT_NE(said, nullptr);
      // Searches for the phrase instead of comparing the whole, so the text may say more around
      // it.
      EXPECT_NE(std::string(said).find(row.said), std::string::npos) << said;
    }
  }
  EXPECT_STREQ(vek_status_name(static_cast<int32_t>(0xC000007Fu)), "STATUS_DISK_FULL");
}

TEST_F(Marshal, ShortRepliesAreErrorsNotGarbage) {
  // A transport that answers success with fewer bytes than the record.
  struct Short {
    // Reports success and 2 bytes while leaving the output untouched. The version record takes 16,
    // so the client must go by information and not by the status alone.
    static vek_io_result ioctl(void*, uint32_t, const void*, uint32_t, void*, uint32_t) {
      vek_io_result r = vek_transport_result(VEK_OK, 0);
      r.information = 2;
      return r;
    }
  };
  const vek_transport_ops shortOps = {"short", Short::ioctl, fakeRead, fakeClose, nullptr};
  // A second handle, adopted beside the fixture's. Its impl is null because this ioctl ignores it.
  // It lives on the stack, so it is forgotten before the test returns.
  vek_device shortDevice{&shortOps, nullptr, 0, 0, 0};
  ASSERT_EQ(vek_device_adopt(&shortDevice), VEK_OK);
  VERSION_INFO version{};
  EXPECT_EQ(vek_get_version(&shortDevice, &version), VEK_E_IO);
  vek_device_forget(&shortDevice);
}

TEST_F(Marshal, FileNamesBecomeObjectManagerNamesInUtf16) {
  // Little-endian again: the count written reads as 0x2010.
  fake.reply = bytes({0x10, 0x20, 0, 0});
  uint32_t written = 0;
  ASSERT_EQ(vek_dig_write_to_file(d, "C:\\d\xC3\xA9p\xF0\x9F\x9A\x82.vks", 1000, &written), VEK_OK);
  EXPECT_EQ(written, 0x2010u);
  ASSERT_EQ(fake.last.code, IOCTL_VEK_DIG_WRITE_TO_FILE);
  // Fatal, since the copy below reads a whole request out of this vector.
  ASSERT_EQ(fake.last.input.size(), sizeof(DIG_WRITE_FILE_REQUEST));
  EXPECT_EQ(fake.last.outputLength, 4u);
  DIG_WRITE_FILE_REQUEST req;
  std::memcpy(&req, fake.last.input.data(), sizeof req);
  const std::u16string expected = u"\\??\\C:\\d\u00E9p\U0001F682.vks";
  // The string is built up to the first zero unit, so equality also shows that the name is
  // terminated right behind its last character.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(req.fileName)), expected);
  EXPECT_EQ(req.requestedTimeMs, 1000u);

  // An object-manager name goes as it is.
  ASSERT_EQ(vek_dig_write_to_file(d, "\\DosDevices\\C:\\x", VEK_DIG_WRITE_ALL_MS, nullptr), VEK_OK);
  std::memcpy(&req, fake.last.input.data(), sizeof req);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(req.fileName)), u"\\DosDevices\\C:\\x");
  // The constant for writing everything travels in the same field as an ordinary time and must
  // arrive as 0xFFFF.
  EXPECT_EQ(req.requestedTimeMs, 0xFFFFu);

  // What cannot be sent is refused before anything is.
  fake.last = {};
  // The byte FF cannot occur in UTF-8 at all.
  EXPECT_EQ(vek_dig_write_to_file(d, "C:\\\xFF", 0, nullptr), VEK_E_INVALID_ARGUMENT);
  // One character too many: the prefix takes 4 units, so 252 characters make 256 and leave no
  // place for the terminator, while 251 make 255 and fit.
  EXPECT_EQ(vek_dig_write_to_file(d, std::string(252, 'a').c_str(), 0, nullptr), VEK_E_INVALID_ARGUMENT);
  EXPECT_EQ(vek_dig_write_to_file(d, "", 0, nullptr), VEK_E_INVALID_ARGUMENT);
  // The record was cleared before these calls, so code 0 shows that the refusals came from the
  // client and not from the transport.
  EXPECT_EQ(fake.last.code, 0u);
  // Text that is not UTF-8 is refused, overlong forms above all: each
  // hides a character the driver would see (a NUL that cuts the name, a
  // dot or a backslash that climbs out of the folder).
  const char* const notUtf8[] = {
      "a\xC0\x80.vks",               // NUL in two bytes
      "C:\\\xC0\xAE\xC0\xAE.vks",  // ".." in two bytes each
      "C:\\x\xE0\x80\xAE.vks",      // '.' in three bytes
      "C:\\x\xF0\x80\x80\xAE",     // '.' in four bytes
      "C:\xC1\x9C..\xC1\x9Cx",      // '\\' in two bytes
      "C:\\\xE0\x9F\xBF",          // U+07FF in three bytes
      "C:\\\xF0\x8F\xBF\xBF",      // U+FFFF in four bytes
      "C:\\\xED\xA0\x80",          // a surrogate
      "C:\\\xF4\x90\x80\x80",      // above U+10FFFF
      "C:\\\xC3",                   // cut short
  };
  for (const char* name : notUtf8) {
    // PrintToString escapes the bytes that are not printable, so a failing name can be read in the
    // log.
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    EXPECT_EQ(vek_dig_write_to_file(d, name, 0, nullptr), VEK_E_INVALID_ARGUMENT);
  }
  EXPECT_EQ(fake.last.code, 0u);
  // The shortest forms at each length's edge are fine.
  EXPECT_EQ(vek_dig_write_to_file(d, "C:\\\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 0, nullptr), VEK_OK);
  fake.last = {};

  // 251 characters and the prefix fill the field with its terminator.
  EXPECT_EQ(vek_dig_write_to_file(d, std::string(251, 'a').c_str(), 0, nullptr), VEK_OK);
}

TEST(ClientArguments, NullPointersAndBadPathsAreRefused) {
  // Starts as a non-null value that is no handle, so the null check after the failed open shows
  // that vek_open itself cleared it.
  vek_device* d = reinterpret_cast<vek_device*>(1);
  EXPECT_EQ(vek_open("nowhere:", VEK_ACCESS_READ_WRITE, &d), VEK_E_BAD_PATH);
  EXPECT_EQ(d, nullptr);
  // An access of 0 asks for nothing and 4 is outside the accepted values. Both are argument
  // errors, told apart from a bad path even though the path here is good.
  EXPECT_EQ(vek_open("sim:", 0, &d), VEK_E_INVALID_ARGUMENT);
  EXPECT_EQ(vek_open("sim:", 4, &d), VEK_E_INVALID_ARGUMENT);
  EXPECT_EQ(vek_open("sim:", VEK_ACCESS_READ, nullptr), VEK_E_INVALID_ARGUMENT);
  EXPECT_EQ(vek_open("sim:colour=blue", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  EXPECT_EQ(vek_open("sim:board=2017", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  EXPECT_EQ(vek_open("sim:pace=-1", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  EXPECT_EQ(vek_open("sim:seed=12x", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  EXPECT_EQ(vek_open("sim:bus-ns=0", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  // A scenario that is no file is refused at once (vek-monitor --scenario
  // reads its file this way), not read for ever.
  EXPECT_EQ(vek_open("sim:scenario=/dev/urandom", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  EXPECT_EQ(vek_open("sim:scenario=/dev/zero", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  // Windows device paths name no transport on this host.
  EXPECT_EQ(vek_open("\\\\.\\Vek0", VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
  // Closing null does nothing and succeeds, unlike closing a handle a second time, which the
  // handle test below expects to be refused.
  EXPECT_EQ(vek_close(nullptr), VEK_OK);
}

// A sim: path names the transport; what is wrong is its option, and the
// standard error says which.
TEST(ClientArguments, BadSimOptionsAreSaidAsOptions) {
  struct Case {
    const char* path;
    const char* said;
  };
  // The messages are compared word for word. The first one lists the known keys, so adding a key
  // or changing a range means changing its row here as well.
  const Case cases[] = {
      {"sim:colour=blue", "vek: sim: unknown key \"colour\" (board, seed, files, trace, bus-ns, counter-hz, cpus, interleave-seed, pace, tick-us, quantum-us, scenario)"},
      {"sim:board=2017", "vek: sim: board takes original, 2015, 2016 or a byte 0xNN, not \"2017\""},
      {"sim:pace=-1", "vek: sim: pace takes 0 or a number from 0.001 to 1000000, not \"-1\""},
      {"sim:seed=12x", "vek: sim: seed takes a whole number, not \"12x\""},
      {"sim:bus-ns=0", "vek: sim: bus-ns takes a whole number of ns, 1 to 1000000000, not \"0\""},
      {"sim:trace=yes", "vek: sim: trace takes no value"},
  };
  for (const Case& c : cases) {
    vek_device* d = nullptr;
    // Capturing has to start before the open, and each capture is ended by the GetCapturedStderr
    // below before the next round starts one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek_open(c.path, VEK_ACCESS_READ, &d), VEK_E_BAD_PATH) << c.path;
    // The whole output is compared, so a bad option must give exactly one line: nothing before it
    // and no second message after it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.said) + "\n") << c.path;
  }
  EXPECT_NE(std::string(vek_strerror(VEK_E_BAD_PATH)).find("an option it does not take"), std::string::npos);
}

// The "sim:" keys take the ranges of the console and the server: a pace
// that would overflow the scheduler's wall-clock arithmetic or stretch a
// 5 ms read over years, and a bus time whose first port access never ends,
// are refused before a machine is made.
TEST(ClientArguments, SimKeysOutsideTheConsolesRangesAreRefused) {
  // Several values sit just past a limit: 0.0009 under the lowest pace of 0.001, 1000001 over the
  // highest, and 1000000001 one over the longest bus time. nan needs a case of its own because it
  // compares false with both limits, so a plain "below or above" check would let it through.
  const char* const refused[] = {
      "sim:pace=1e-300", "sim:pace=1e-12", "sim:pace=0.0009", "sim:pace=1000001", "sim:pace=nan",
      "sim:pace=inf",    "sim:bus-ns=1000000001", "sim:bus-ns=18446744073709551615",
  };
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    vek_device* d = nullptr;
    EXPECT_EQ(vek_open(path, VEK_ACCESS_READ, &d), VEK_E_BAD_PATH);
    EXPECT_EQ(d, nullptr);
  }
  // The fastest pace is still a machine.
  vek_device* d = nullptr;
  // The upper limit itself is accepted, so the range includes its end. This open makes a real
  // handle, which has to be closed.
  ASSERT_EQ(vek_open("sim:pace=1000000", VEK_ACCESS_READ, &d), VEK_OK);
  EXPECT_EQ(vek_close(d), VEK_OK);
}

}  // namespace

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A transport whose read waits until the test lets it go, and that counts
// the calls inside it at once: a second call while the read is in would be
// two threads in one handle's transport.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool readIn = false, release = false;
  int inside = 0, most = 0, closes = 0;
  // most keeps the highest count seen. A second caller that slipped in and left again would bring
  // inside back to 1, but most would stay at 2 for the test to find.
  void in() {
    std::lock_guard<std::mutex> g(m);
    most = std::max(most, ++inside);
  }
  void out() {
    std::lock_guard<std::mutex> g(m);
    --inside;
  }
};
// The gate functions find their state here and not through impl, which is null in the test's
// zeroed handle. It must be set before the first call on that handle.
Gate* g_gate = nullptr;

// in() and out() take the mutex themselves, and std::mutex cannot be locked twice by one thread,
// so both are called outside the locked block.
vek_io_result gateRead(void*, void* buffer, uint32_t length, int32_t) {
  g_gate->in();
  {
    std::unique_lock<std::mutex> l(g_gate->m);
    g_gate->readIn = true;
    g_gate->cv.notify_all();
    // Waiting gives up the mutex, so a second call could still enter and be counted. The predicate
    // covers a wakeup without cause and a release that came before the wait.
    g_gate->cv.wait(l, [] { return g_gate->release; });
  }
  std::memset(buffer, 0, length);
  g_gate->out();
  vek_io_result r = vek_transport_result(VEK_OK, 0);
  // Reports a full record; a smaller count would look like a short reply.
  r.information = length;
  return r;
}
// In and straight out again: if this ran while the read was waiting, the count would reach 2.
vek_io_result gateIoctl(void*, uint32_t, const void*, uint32_t, void*, uint32_t) {
  g_gate->in();
  g_gate->out();
  return vek_transport_result(VEK_OK, 0);
}
vek_io_result gateClose(void*) {
  ++g_gate->closes;
  return vek_transport_result(VEK_OK, 0);
}
const vek_transport_ops kGateOps = {"gate", gateIoctl, gateRead, gateClose, nullptr};

// One handle is used by one thread at a time: a call (or a close) from a
// second thread while the first is inside is refused with VEK_E_BUSY and
// never reaches the transport; a use after close and a second close are
// refused with VEK_E_INVALID_ARGUMENT without touching the freed handle.
TEST(ClientHandles, ASecondThreadAUseAfterCloseAndADoubleCloseAreRefused) {
  Gate gate;
  g_gate = &gate;
  // From the heap, since a successful vek_close frees the handle. calloc leaves everything but ops
  // at zero.
  auto* d = static_cast<vek_device*>(std::calloc(1, sizeof(vek_device)));
  ASSERT_NE(d, nullptr);
  d->ops = &kGateOps;
  ASSERT_EQ(vek_device_adopt(d), VEK_OK);

  // Written by the reader thread and read here only after join, which orders the two accesses, so
  // it needs no lock.
  int readResult = -1;
  std::thread reader([&] {
    EVENT_RECORD record;
    readResult = vek_read_event(d, &record, VEK_WAIT_FOREVER);
  });
  {
    std::unique_lock<std::mutex> l(gate.m);
    // Holds the test back until the read is inside the transport. Without it the calls below could
    // run first, and whether they met a busy handle would be down to chance.
    gate.cv.wait(l, [&] { return gate.readIn; });
  }
  uint8_t out[4];
  // These checks are EXPECT and not ASSERT: a fatal one would return while the reader is still
  // joinable, and destroying such a thread ends the whole program.
  EXPECT_EQ(vek_ioctl(d, 0x222000, nullptr, 0, out, sizeof out, nullptr), VEK_E_BUSY);
  EVENT_RECORD record;
  EXPECT_EQ(vek_read_event(d, &record, 0), VEK_E_BUSY);
  // A refused close must leave the handle whole, as the reader is still using it; the calls after
  // the join depend on that.
  EXPECT_EQ(vek_close(d), VEK_E_BUSY);
  // Asking for the name is not refused while the handle is busy.
  EXPECT_STREQ(vek_transport_name(d), "gate");
  {
    std::lock_guard<std::mutex> l(gate.m);
    // Set under the mutex, so the change cannot fall between the reader's check of the flag and
    // its going to sleep.
    gate.release = true;
    gate.cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(readResult, VEK_OK);
  EXPECT_EQ(gate.most, 1) << "two threads were inside one handle's transport";

  // Free again: the calls go through, then the close.
  EXPECT_EQ(vek_ioctl(d, 0x222000, nullptr, 0, nullptr, 0, nullptr), VEK_OK);
  EXPECT_EQ(vek_close(d), VEK_OK);
  EXPECT_EQ(gate.closes, 1);
  // After the close (the sanitizer build sees any read of the freed handle).
  EXPECT_EQ(vek_close(d), VEK_E_INVALID_ARGUMENT);
  EXPECT_EQ(vek_ioctl(d, 0x222000, nullptr, 0, nullptr, 0, nullptr), VEK_E_INVALID_ARGUMENT);
  EXPECT_EQ(vek_read_event(d, &record, 0), VEK_E_INVALID_ARGUMENT);
  // These two return no error code, so a closed handle gives neutral answers: status 0 and an
  // empty name, not a null pointer.
  EXPECT_EQ(vek_last_status(d), 0);
  EXPECT_STREQ(vek_transport_name(d), "");
  // Still 1: the second close was refused before it reached the transport.
  EXPECT_EQ(gate.closes, 1);
  // The gate is a local of this test, so the pointer must not outlive it.
  g_gate = nullptr;
}

}  // namespace
