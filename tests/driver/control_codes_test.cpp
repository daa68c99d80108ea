// Every control code the driver knows, and a few it does not, as one table:
// a valid request with its status, byte count, reply and trace lines, and
// the rows where the buffers, the board or the handle's access refuse it.
// Each row runs on a freshly started and opened machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/driver/session.h"

namespace vek::test {
namespace {

constexpr uint32_t kSuccess = 0x00000000;
constexpr uint32_t kUnsuccessful = 0xC0000001;
constexpr uint32_t kInvalidParameter = 0xC000000D;
constexpr uint32_t kInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kAccessDenied = 0xC0000022;
constexpr uint32_t kBufferTooSmall = 0xC0000023;
constexpr uint32_t kInvalidBufferSize = 0xC0000206;
constexpr uint32_t kNotSupported = 0xC00000BB;

constexpr uint8_t k2015 = 0x90;
constexpr uint8_t kOriginal = 0x6F;
constexpr uint8_t kUnknownBoard = 0x42;

using Lines = std::vector<std::string>;

std::string statusText(uint32_t status) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", status);
  return text;
}

struct CodeCase {
  const char* name;     // the test's name
  const char* request;  // the console's ioctl arguments: code, in=, out=
  uint32_t status;
  unsigned info;
  const char* reply;  // the returned bytes as hex; nullptr: not compared
  Lines trace;        // the debug output of this request, exactly
  uint8_t board = k2015;
  const char* access = "rw";
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name << ": ioctl " << c.request; }

// The version record on the 2015 board with the console's FPGA revision
// 0x17: board version 2, revision, driver 2.2.11.
constexpr const char* kVersionRecord = "0200000017000000020002000b000000";
// A digitizer statistics record right after an open: 124 zero bytes.
const std::string kZeroStatsText(248, '0');
const char* const kZeroStats = kZeroStatsText.c_str();

Lines unknownCode(const char* code) { return {std::string("VEK310 Vek310EvtIoDeviceControl: ? Code ") + code}; }

Lines potSet(int pot, int segment, int value) {
  std::string prefix = "stepping digi pots- pot: " + std::to_string(pot) + ", segment: " + std::to_string(segment);
  return {"Adjust: seg:" + std::to_string(segment) + ", val:" + std::to_string(value), prefix + ", count: -99",
          prefix + ", count: " + std::to_string(value)};
}

Lines potStep(const std::string& label, int pot, int segment, int count) {
  return {"HandleStepPot:" + label,
          "HandleStepPot:seg " + std::to_string(segment),
          "HandleStepPot:adj " + std::to_string(count),
          label + ": seg:" + std::to_string(segment) + ", counts:" + std::to_string(count),
          "stepping digi pots- pot: " + std::to_string(pot) + ", segment: " + std::to_string(segment) +
              ", count: " + std::to_string(count)};
}

const std::vector<CodeCase>& cases() {
  static const std::vector<CodeCase> rows = {
      // The 75 codes, in function-number order, each with a valid request.
      {"GET_PORT_SHADOW", "GET_PORT_SHADOW out=32", kSuccess, 32,
       "0000309100f3e090000000000000000000000000000000000000000000000000", {}},
      {"WRITE_REGISTER", "WRITE_REGISTER in=01000f05", kSuccess, 0, "", {}},
      {"GET_GAIN", "GET_GAIN in=01000000 out=4", kSuccess, 4, "01003200", {}},
      {"SET_GAIN", "SET_GAIN in=00001e00", kSuccess, 0, "", potSet(0, 0, 30)},
      {"GET_THRESHOLD", "GET_THRESHOLD in=00000000 out=4", kSuccess, 4, "00003200", {}},
      {"SET_THRESHOLD", "SET_THRESHOLD in=01000700", kSuccess, 0, "", potSet(1, 1, 7)},
      {"GET_NULL", "GET_NULL in=01000000 out=4", kSuccess, 4, "01000000", {}},
      {"SET_NULL", "SET_NULL in=00000500", kSuccess, 0, "", potSet(2, 0, 5)},
      {"READ_CLOCK", "READ_CLOCK out=12", kSuccess, 12, nullptr, {}},
      {"RESET_POLL_COUNT", "RESET_POLL_COUNT", kSuccess, 0, "", {}},
      {"GET_RF_STATE", "GET_RF_STATE out=1", kSuccess, 1, "00", {"ioctl: IOCTL_VEK_GET_RF_STATE"}},
      {"SET_RF_STATE", "SET_RF_STATE in=01", kSuccess, 0, "",
       {"ioctl: IOCTL_VEK_SET_RF_STATE", "RF ON request: or=0x00, and=0xf0"}},
      {"GET_RF_CONTROL_MASK", "GET_RF_CONTROL_MASK out=4", kSuccess, 4, "00000000", {}},
      {"SET_RF_CONTROL_MASK", "SET_RF_CONTROL_MASK in=05000000", kSuccess, 0, "", {}},
      {"GET_WD_COUNTS", "GET_WD_COUNTS out=28", kSuccess, 28,
       "00000000000000000000000000000000000000000000000000000000",
       {"ioctl: IOCTL_VEK_GET_WD_COUNTS", "VEK310 HandleGetWdCounts: 0, 0 OK"}},
      {"RESET_WD_COUNTS", "RESET_WD_COUNTS", kSuccess, 0, "", {"ioctl: IOCTL_VEK_RESET_WD_COUNTS"}},
      {"CENTER_POTS", "CENTER_POTS", kSuccess, 0, "", {"ioctl: IOCTL_VEK_CENTER_POTS"}},
      {"SET_READY", "SET_READY in=01", kSuccess, 0, "", {"IOCTL_VEK_SET_READY: 1"}},
      {"GET_READY", "GET_READY out=1", kSuccess, 1, "00", {}},
      {"GET_RECORD_FLAG", "GET_RECORD_FLAG out=1", kSuccess, 1, "00", {}},
      {"SET_RECORD_FLAG", "SET_RECORD_FLAG in=01", kSuccess, 0, "", {"ioctl: IOCTL_VEK_SET_RECORD_FLAG 1"}},
      {"SET_IRQ_RECORDS_DISABLED", "SET_IRQ_RECORDS_DISABLED in=00", kSuccess, 0, "", {}},
      {"GET_IRQ_RECORDS_DISABLED", "GET_IRQ_RECORDS_DISABLED out=1", kSuccess, 1, "01", {}},
      {"SET_PRESENCE_INPUT_ENABLE", "SET_PRESENCE_INPUT_ENABLE in=01", kSuccess, 0, "", {}},
      {"GET_PRESENCE_INPUT_ENABLE", "GET_PRESENCE_INPUT_ENABLE out=1", kSuccess, 1, "00", {}},
      {"SET_FORCE_READERS_ON", "SET_FORCE_READERS_ON in=01", kSuccess, 0, "", {}},
      {"GET_FORCE_READERS_ON", "GET_FORCE_READERS_ON out=1", kSuccess, 1, "00", {}},
      {"SET_USER_DEFINED_BIT_MODE", "SET_USER_DEFINED_BIT_MODE in=03000000", kSuccess, 0, "",
       {"HandleInt32Set: setting value to 3", "ioctl: IOCTL_VEK_SET_USER_DEFINED_BIT_MODE: 3"}},
      {"GET_USER_DEFINED_BIT_MODE", "GET_USER_DEFINED_BIT_MODE out=4", kSuccess, 4, "00000000",
       {"HandleInt32Get: getting value 0"}},
      {"SET_AUTO_CLOCK_RESET", "SET_AUTO_CLOCK_RESET in=00", kSuccess, 0, "",
       {"ioctl: IOCTL_VEK_SET_AUTO_CLOCK_RESET: 0"}},
      {"GET_AUTO_CLOCK_RESET", "GET_AUTO_CLOCK_RESET out=1", kSuccess, 1, "01", {}},
      {"SET_C_EVENT_MODE", "SET_C_EVENT_MODE in=0100000005000000", kSuccess, 0, "",
       {"ioctl: IOCTL_VEK_SET_C_EVENT_MODE: mode=1, time=5 mS"}},
      {"GET_C_EVENT_MODE", "GET_C_EVENT_MODE out=8", kSuccess, 8, "0000000001000000", {}},
      {"GET_INPUT_CHANGE_COUNT", "GET_INPUT_CHANGE_COUNT out=4", kSuccess, 4, "00000000",
       {"HandleInt32Get: getting value 0"}},
      {"SET_PRESENCE_REASON", "SET_PRESENCE_REASON in=34120000", kSuccess, 0, "",
       {"HandleInt32Set: setting value to 4660"}},
      {"GET_PRESENCE_REASON", "GET_PRESENCE_REASON out=4", kSuccess, 4, "00000000",
       {"HandleInt32Get: getting value 0"}},
      {"CREATE_COUNTER_not_built", "CREATE_COUNTER in=0000000001000000", kInvalidDeviceRequest, 0, "",
       unknownCode("0x8001a4d4")},
      {"GET_VERSION", "GET_VERSION out=16", kSuccess, 16, kVersionRecord, {}},
      {"GET_VERSION_ANY_ACCESS", "GET_VERSION_ANY_ACCESS out=16", kSuccess, 16, kVersionRecord, {}},
      {"STEP_GAIN", "STEP_GAIN in=00000500", kSuccess, 0, "", potStep("IOCTL_VEK_STEP_GAIN", 0, 0, 5)},
      {"STEP_THRESHOLD", "STEP_THRESHOLD in=0100fdff", kSuccess, 0, "",
       potStep("IOCTL_VEK_STEP_THRESHOLD", 1, 1, -3)},
      {"SET_DIG_ENABLE", "SET_DIG_ENABLE in=01", kSuccess, 0, "", {"HandleDigitizerEnable: IOCTL_VEK_SET_DIG_ENABLE: 1"}},
      {"GET_DIG_ENABLE", "GET_DIG_ENABLE out=1", kSuccess, 1, "00", {"HandleDigitizerEnable: IOCTL_VEK_GET_DIG_ENABLE: 0"}},
      {"DIG_MULTIPLE_BUFFERS_retired", "DIG_MULTIPLE_BUFFERS", kInvalidDeviceRequest, 0, "",
       {"Multiple buffers are no longer supported. The digitizer has one singular buffer initialized in the "
        "driver."}},
      // Rates are refused until the digitizer is enabled (off after every open).
      {"SET_DIG_SAMPLE_RATE_disabled", "SET_DIG_SAMPLE_RATE in=10000000", kInvalidDeviceRequest, 0, "",
       {"HandleDigitizerSetRate: Invalid request for board version 2"}},
      {"GET_DIG_SAMPLE_RATE", "GET_DIG_SAMPLE_RATE out=4", kSuccess, 4, "d1000000", {}},
      {"SET_DIG_SAMPLE_RATE_HZ_disabled", "SET_DIG_SAMPLE_RATE_HZ in=e8030000", kInvalidDeviceRequest, 0, "",
       {"HandleDigitizerSetRate: Invalid request for board version 2"}},
      {"SET_DIG_MODE", "SET_DIG_MODE in=01000000", kSuccess, 0, "",
       {"HandleDigitizerSetMode: requested=1", "HandleDigitizerSetMode: set=1"}},
      {"SET_DIG_MODE_original", "SET_DIG_MODE in=02000000", kNotSupported, 0, "", {}, kOriginal},
      {"SET_DIG_ENABLE_original", "SET_DIG_ENABLE in=01", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"GET_DIG_ENABLE_original", "GET_DIG_ENABLE out=1", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"GET_REGISTERS_10_11", "GET_REGISTERS_10_11 out=6", kSuccess, 6, "000000000000", {}},
      {"SET_DIG_DEFAULT_RATE_disabled", "SET_DIG_DEFAULT_RATE in=10000000", kInvalidDeviceRequest, 0, "",
       {"HandleDigitizerSetRate: Invalid request for board version 2"}},
      {"DIG_WRITE_TO_FILE_no_input", "DIG_WRITE_TO_FILE out=4", kBufferTooSmall, 0, "",
       {"evtdeviceIOControl: IOCTL_VEK_DIG_WRITE_TO_FILE, IRQL: 0",
        "HandleDigitizerWriteFile: WdfRequestRetrieveInputBuffer failed with status c0000023",
        "TODO: IOCTL_VEK_DIG_WRITE_TO_FILE"}},
      {"GET_DIG_SAMPLE_RATE_HZ", "GET_DIG_SAMPLE_RATE_HZ out=4", kSuccess, 4, "770a0000", {}},
      {"GET_DIG_MODE", "GET_DIG_MODE out=4", kSuccess, 4, "01000000", {}},
      {"GET_DIG_SAMPLES_IN_BUFFER", "GET_DIG_SAMPLES_IN_BUFFER out=4", kSuccess, 4, "00000000", {}},
      {"GET_DIG_FLAGS", "GET_DIG_FLAGS out=4", kSuccess, 4, "00000000", {}},
      {"GET_DIG_FLAGS_5_bytes", "GET_DIG_FLAGS out=5", kInvalidBufferSize, 0, "",
       {"HandleDigitizerGetFlags: Invalid output buffer size 5, expected 4"}},
      {"GET_DIG_VERSION", "GET_DIG_VERSION out=16", kSuccess, 16, kVersionRecord, {}},
      {"GET_DIG_STATS", "GET_DIG_STATS out=124", kSuccess, 124, kZeroStats, {}},
      {"GET_DIG_STATS_123_bytes", "GET_DIG_STATS out=123", kInvalidBufferSize, 0, "",
       {"HandleDigitizerGetStats: Invalid output buffer size 123, expected 124"}},
      {"GET_DIG_STATS_125_bytes", "GET_DIG_STATS out=125", kInvalidBufferSize, 0, "",
       {"HandleDigitizerGetStats: Invalid output buffer size 125, expected 124"}},
      {"RESET_DIG_STATS", "RESET_DIG_STATS", kSuccess, 0, "", {"Digitizer_resetStatistics"}},
      {"RESET_DIG", "RESET_DIG", kSuccess, 0, "", {"Digitizer_resetStatistics"}},
      {"GET_BOARD_COUNTER", "GET_BOARD_COUNTER out=4", kSuccess, 4, "00000000", {}},
      {"SET_CLOCK_MODE", "SET_CLOCK_MODE in=01000000", kSuccess, 0, "", {}},
      {"SET_VEK320_FAST_DEBOUNCE_retired", "SET_VEK320_FAST_DEBOUNCE", kInvalidDeviceRequest, 0, "",
       {"VEK310 Vek310EvtIoDeviceControl: IOCTL_VEK_SET_VEK320_FAST_DEBOUNCE"}},
      {"READ_FUSES", "READ_FUSES in=00000000 out=1", kSuccess, 1, "00", {}},
      {"LED_CONTROL", "LED_CONTROL in=0500000002000000", kSuccess, 0, "", {"HandleLedControl: 5  2 "}},
      {"STEP_NULL", "STEP_NULL in=00000100", kSuccess, 0, "", potStep("IOCTL_VEK_STEP_NULL", 2, 0, 1)},
      {"SET_SEGMENT_LEVEL", "SET_SEGMENT_LEVEL in=00000c00", kSuccess, 0, "", {}},
      {"SET_REG17_BIT1", "SET_REG17_BIT1 in=01", kSuccess, 0, "", {}},
      {"SET_PANEL_LED_STATE_retired", "SET_PANEL_LED_STATE", kInvalidDeviceRequest, 0, "",
       {"VEK310 Vek310EvtIoDeviceControl: IOCTL_VEK_SET_PANEL_LED_STATE"}},
      {"QUERY_ENTRY", "QUERY_ENTRY in=00000000 out=12", kSuccess, 12, "000000000000000001000000", {}},
      {"GET_LAST_IRQ_TIMESTAMP", "GET_LAST_IRQ_TIMESTAMP out=4", kSuccess, 4, "00000000",
       {"HandleUInt32Get: getting value 0"}},
      {"GET_LAST_INPUT_CHANGE_TIMESTAMP", "GET_LAST_INPUT_CHANGE_TIMESTAMP out=4", kSuccess, 4, "00000000",
       {"HandleUInt32Get: getting value 0"}},
      {"GET_CLOCK_MODE", "GET_CLOCK_MODE out=4", kSuccess, 4, "00000000", {"HandleInt32Get: getting value 0"}},
      {"GET_TRAIN_ACTIVE", "GET_TRAIN_ACTIVE out=1", kSuccess, 1, "00", {}},
      {"SET_TRAIN_ACTIVE", "SET_TRAIN_ACTIVE in=01", kSuccess, 0, "", {}},
      {"STALL_MICROSECONDS", "STALL_MICROSECONDS in=0a000000", kSuccess, 0, "",
       {"HandleStallMicroSeconds: stall microSeconds=10"}},

      // Codes nobody serves: unassigned function numbers, an assigned
      // function with another access or method, another device type, the
      // retired code encoded buffered.
      {"unassigned_0x90A", "0x80016428 out=4", kInvalidDeviceRequest, 0, "", unknownCode("0x80016428")},
      {"unassigned_0x912", "0x8001a448", kInvalidDeviceRequest, 0, "", unknownCode("0x8001a448")},
      {"unassigned_0x96F", "0x800165bc out=4", kInvalidDeviceRequest, 0, "", unknownCode("0x800165bc")},
      {"GET_VERSION_with_write_access", "0x8001a4d8 out=16", kInvalidDeviceRequest, 0, "",
       unknownCode("0x8001a4d8")},
      {"GET_VERSION_with_any_access", "0x800124d8 out=16", kInvalidDeviceRequest, 0, "", unknownCode("0x800124d8")},
      {"GET_VERSION_direct_method", "0x800164da out=16", kInvalidDeviceRequest, 0, "", unknownCode("0x800164da")},
      {"GET_VERSION_other_device_type", "0x002264d8 out=16", kInvalidDeviceRequest, 0, "",
       unknownCode("0x2264d8")},
      {"DIG_MULTIPLE_BUFFERS_buffered", "0x80012508", kInvalidDeviceRequest, 0, "", unknownCode("0x80012508")},

      // Short buffers: the fetch fails and its status completes the request.
      {"GET_PORT_SHADOW_short", "GET_PORT_SHADOW out=31", kBufferTooSmall, 0, "", {}},
      {"WRITE_REGISTER_short", "WRITE_REGISTER in=010f05", kBufferTooSmall, 0, "", {}},
      {"GET_GAIN_short_input", "GET_GAIN in=0000 out=4", kBufferTooSmall, 0, "", {}},
      {"GET_GAIN_short_output", "GET_GAIN in=00000000 out=3", kBufferTooSmall, 0, "", {}},
      {"SET_GAIN_short", "SET_GAIN in=000005", kBufferTooSmall, 0, "", {}},
      {"READ_CLOCK_short", "READ_CLOCK out=11", kBufferTooSmall, 0, "", {}},
      {"GET_RF_STATE_short", "GET_RF_STATE", kBufferTooSmall, 0, "", {"ioctl: IOCTL_VEK_GET_RF_STATE"}},
      {"SET_RF_STATE_short", "SET_RF_STATE", kBufferTooSmall, 0, "", {"ioctl: IOCTL_VEK_SET_RF_STATE"}},
      {"SET_RF_CONTROL_MASK_short", "SET_RF_CONTROL_MASK in=0500", kBufferTooSmall, 0, "", {}},
      // The watchdog counts answer a failed fetch with STATUS_UNSUCCESSFUL
      // and 28 bytes.
      {"GET_WD_COUNTS_short", "GET_WD_COUNTS out=27", kUnsuccessful, 28, "", {"ioctl: IOCTL_VEK_GET_WD_COUNTS"}},
      {"SET_RECORD_FLAG_short", "SET_RECORD_FLAG", kBufferTooSmall, 0, "", {}},
      {"GET_IRQ_RECORDS_DISABLED_short", "GET_IRQ_RECORDS_DISABLED out=0", kBufferTooSmall, 0, "", {}},
      {"SET_USER_DEFINED_BIT_MODE_short", "SET_USER_DEFINED_BIT_MODE in=030000", kBufferTooSmall, 0, "",
       {"ioctl: IOCTL_VEK_SET_USER_DEFINED_BIT_MODE: 0"}},
      {"GET_USER_DEFINED_BIT_MODE_short", "GET_USER_DEFINED_BIT_MODE out=3", kBufferTooSmall, 0, "", {}},
      {"SET_C_EVENT_MODE_short", "SET_C_EVENT_MODE in=01000000", kBufferTooSmall, 0, "", {}},
      {"GET_C_EVENT_MODE_short", "GET_C_EVENT_MODE out=7", kBufferTooSmall, 0, "", {}},
      {"STEP_GAIN_short", "STEP_GAIN in=000005", kBufferTooSmall, 0, "", {}},
      {"GET_REGISTERS_10_11_short", "GET_REGISTERS_10_11 out=4", kBufferTooSmall, 0, "", {}},
      // The counter reports the caller's output length also on failure.
      {"GET_BOARD_COUNTER_short", "GET_BOARD_COUNTER out=2", kBufferTooSmall, 2, "", {}},
      {"SET_CLOCK_MODE_short", "SET_CLOCK_MODE in=010000", kBufferTooSmall, 0, "", {}},
      {"READ_FUSES_short_input", "READ_FUSES in=000000 out=1", kBufferTooSmall, 0, "",
       {"ReadFuses: WdfRequestRetrieveInputBuffer failed with status c0000023"}},
      {"READ_FUSES_no_output", "READ_FUSES in=00000000", kBufferTooSmall, 0, "",
       {"ReadFuses: WdfRequestRetrieveOutputMemory failed with status c0000023"}},
      {"LED_CONTROL_short", "LED_CONTROL in=05000000", kBufferTooSmall, 0, "", {}},
      {"SET_SEGMENT_LEVEL_short", "SET_SEGMENT_LEVEL in=000c00", kBufferTooSmall, 0, "", {}},
      {"SET_REG17_BIT1_short", "SET_REG17_BIT1", kBufferTooSmall, 0, "", {}},
      {"QUERY_ENTRY_short_output", "QUERY_ENTRY in=00000000 out=11", kBufferTooSmall, 0, "", {}},
      {"STALL_MICROSECONDS_short", "STALL_MICROSECONDS in=0a00", kBufferTooSmall, 0, "", {}},

      // Lengths that must be exact.
      {"SET_READY_four_bytes", "SET_READY in=01000000", kInvalidBufferSize, 0, "",
       {"HandleReadyRequest: Invalid input buffer size 4, expected 1"}},
      {"SET_READY_no_input", "SET_READY", kInvalidBufferSize, 0, "",
       {"HandleReadyRequest: Invalid input buffer size 0, expected 1"}},
      {"GET_READY_two_bytes", "GET_READY out=2", kInvalidBufferSize, 0, "",
       {"HandleReadyRequest: Invalid output buffer size 2, expected 1"}},
      {"GET_VERSION_32_bytes", "GET_VERSION out=32", kInvalidBufferSize, 0, "",
       {"HandleGetVersionControlRequest: Invalid output buffer size 32, expected 16"}},
      {"GET_DIG_VERSION_15_bytes", "GET_DIG_VERSION out=15", kInvalidBufferSize, 0, "",
       {"HandleGetVersionControlRequest: Invalid output buffer size 15, expected 16"}},

      // Values out of range.
      {"SET_USER_DEFINED_BIT_MODE_4", "SET_USER_DEFINED_BIT_MODE in=04000000", kInvalidParameter, 0, "",
       {"ioctl: IOCTL_VEK_SET_USER_DEFINED_BIT_MODE: 0"}},
      {"SET_USER_DEFINED_BIT_MODE_minus_1", "SET_USER_DEFINED_BIT_MODE in=ffffffff", kInvalidParameter, 0, "",
       {"ioctl: IOCTL_VEK_SET_USER_DEFINED_BIT_MODE: 0"}},
      {"SET_PRESENCE_REASON_0x10000", "SET_PRESENCE_REASON in=00000100", kInvalidParameter, 0, "", {}},
      {"GET_GAIN_segment_2", "GET_GAIN in=02000000 out=4", kInvalidParameter, 0, "", {}},
      {"SET_C_EVENT_MODE_3", "SET_C_EVENT_MODE in=0300000005000000", kInvalidParameter, 0, "", {}},
      {"LED_CONTROL_led_6", "LED_CONTROL in=0600000000000000", kInvalidParameter, 0, "", {}},
      {"LED_CONTROL_state_3", "LED_CONTROL in=0000000003000000", kInvalidParameter, 0, "", {}},
      {"READ_FUSES_index_2", "READ_FUSES in=02000000 out=1", kInvalidDeviceRequest, 0, "", {}},
      {"QUERY_ENTRY_selector_2", "QUERY_ENTRY in=02000000 out=12", kInvalidDeviceRequest, 0, "", {}},
      {"SET_CLOCK_MODE_2", "SET_CLOCK_MODE in=02000000", kInvalidParameter, 0, "", {}},
      {"WRITE_REGISTER_register_0", "WRITE_REGISTER in=0000ff01", kInvalidParameter, 0, "", {}},
      {"STALL_MICROSECONDS_over_a_second", "STALL_MICROSECONDS in=41420f00", kInvalidParameter, 0, "",
       {"HandleStallMicroSeconds: stall of 1000001 microseconds refused, at most 1000000"}},

      // Features the original board lacks, and a board not recognised.
      {"SET_CLOCK_MODE_original", "SET_CLOCK_MODE in=01000000", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"SET_REG17_BIT1_original", "SET_REG17_BIT1 in=01", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"SET_SEGMENT_LEVEL_original", "SET_SEGMENT_LEVEL in=00000c00", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"GET_REGISTERS_10_11_original", "GET_REGISTERS_10_11 out=6", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"LED_CONTROL_original", "LED_CONTROL in=0500000002000000", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"LED_CONTROL_unknown_board", "LED_CONTROL in=0000000001000000", kInvalidDeviceRequest, 0, "", {},
       kUnknownBoard},
      {"READ_FUSES_original", "READ_FUSES in=00000000 out=1", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"GET_NULL_original", "GET_NULL in=00000000 out=4", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"SET_NULL_original", "SET_NULL in=00000500", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"SET_NULL_unknown_board", "SET_NULL in=00000500", kSuccess, 0, "", potSet(2, 0, 5), kUnknownBoard},
      // Which check comes first: the board gate before the fetch, or after.
      {"SET_CLOCK_MODE_short_original", "SET_CLOCK_MODE in=01", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"SET_REG17_BIT1_short_original", "SET_REG17_BIT1", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"GET_REGISTERS_10_11_short_original", "GET_REGISTERS_10_11 out=2", kInvalidDeviceRequest, 0, "", {},
       kOriginal},
      {"LED_CONTROL_short_original", "LED_CONTROL in=05000000", kInvalidDeviceRequest, 0, "", {}, kOriginal},
      {"SET_SEGMENT_LEVEL_short_original", "SET_SEGMENT_LEVEL in=0000", kBufferTooSmall, 0, "", {}, kOriginal},
      {"READ_FUSES_short_input_original", "READ_FUSES in=00 out=1", kBufferTooSmall, 0, "",
       {"ReadFuses: WdfRequestRetrieveInputBuffer failed with status c0000023"}, kOriginal},
      {"GET_NULL_segment_2_original", "GET_NULL in=02000000 out=4", kInvalidParameter, 0, "", {}, kOriginal},
      {"GET_NULL_short_output_original", "GET_NULL in=00000000 out=2", kBufferTooSmall, 0, "", {}, kOriginal},
      {"SET_NULL_100_original", "SET_NULL in=00006400", kInvalidParameter, 0, "", {}, kOriginal},
      // A zero-length output: the memory fetch fails before the length check;
      // the ready query checks its length before any fetch.
      {"GET_VERSION_no_output", "GET_VERSION", kBufferTooSmall, 0, "",
       {"HandleGetVersionControlRequest: WdfRequestRetrieveOutputMemory failed with status c0000023"}},
      {"GET_READY_no_output", "GET_READY", kInvalidBufferSize, 0, "",
       {"HandleReadyRequest: Invalid output buffer size 0, expected 1"}},
      // The original board answers the position of segment 0 for any segment.
      {"GET_GAIN_segment_1_original", "GET_GAIN in=01000000 out=4", kSuccess, 4, "00003200", {}, kOriginal},
      {"GET_VERSION_original", "GET_VERSION out=16", kSuccess, 16, "00000000ffffffff020002000b000000", {},
       kOriginal},
      {"GET_VERSION_unknown_board", "GET_VERSION out=16", kSuccess, 16, "ffffffffffffffff020002000b000000", {},
       kUnknownBoard},
      {"STEP_NULL_original", "STEP_NULL in=00000100", kSuccess, 0, "", potStep("IOCTL_VEK_STEP_NULL", 2, 0, 1),
       kOriginal},

      // The I/O manager checks the handle's access before the driver sees
      // the request.
      {"GET_VERSION_write_only_handle", "GET_VERSION out=16", kAccessDenied, 0, "", {}, k2015, "w"},
      {"GET_DIG_VERSION_no_access_handle", "GET_DIG_VERSION out=16", kAccessDenied, 0, "", {}, k2015, "none"},
      {"GET_VERSION_ANY_ACCESS_no_access_handle", "GET_VERSION_ANY_ACCESS out=16", kSuccess, 16, kVersionRecord, {},
       k2015, "none"},
      {"GET_VERSION_read_only_handle", "GET_VERSION out=16", kSuccess, 16, kVersionRecord, {}, k2015, "r"},
      {"GET_PRESENCE_REASON_read_only_handle", "GET_PRESENCE_REASON out=4", kAccessDenied, 0, "", {}, k2015, "r"},
      {"GET_PRESENCE_REASON_write_only_handle", "GET_PRESENCE_REASON out=4", kSuccess, 4, "00000000",
       {"HandleInt32Get: getting value 0"}, k2015, "w"},
      {"SET_READY_read_only_handle", "SET_READY in=01", kAccessDenied, 0, "", {}, k2015, "r"},
      {"GET_READY_write_only_handle", "GET_READY out=1", kAccessDenied, 0, "", {}, k2015, "w"},
      {"SET_DIG_ENABLE_no_access_handle", "SET_DIG_ENABLE in=01", kSuccess, 0, "",
       {"HandleDigitizerEnable: IOCTL_VEK_SET_DIG_ENABLE: 1"}, k2015, "none"},
      {"GET_DIG_STATS_no_access_handle", "GET_DIG_STATS out=124", kAccessDenied, 0, "", {}, k2015, "none"},
  };
  return rows;
}

class ControlCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ControlCodes, AnswerWithStatusBytesAndTrace) {
  const CodeCase& c = GetParam();
  Session session(c.board);
  session.ok("start");
  ASSERT_EQ(session.status(std::string("open access=") + c.access), kSuccess);
  session.log();

  Json answer = session.ok(std::string("ioctl ") + c.request);
  EXPECT_EQ(answer["status"], statusText(c.status));
  EXPECT_EQ(answer["info"], c.info);
  if (c.reply != nullptr) {
    EXPECT_EQ(answer["out"], c.reply);
  }
  EXPECT_EQ(session.log(), c.trace);

  // The request was completed: the sequential queue serves the next one.
  Json next = session.ok("ioctl GET_VERSION_ANY_ACCESS out=16");
  EXPECT_EQ(next["status"], "0x00000000");
  EXPECT_EQ(next["info"], 16);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlCodes, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
