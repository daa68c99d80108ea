// Driver entry and device add: the order of their steps as the debug log
// shows it, every failing step, and the device context they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/driver_fixture.h"

namespace vek::test {
namespace {

constexpr int32_t kInjected = static_cast<int32_t>(0xC000009A);  // STATUS_INSUFFICIENT_RESOURCES

// What a successful driver load and device add print, after the build line.
const std::vector<std::string> kDeviceAddLog = {
    "VEK310 Vek310EvtDeviceAdd",
    "WdfDeviceInitSetPnpPowerEventCallbacks",
    "Digitizer_resetStatistics",
    "InitializeVioCounters",
    "VEK310 WdfInterruptCreate (A) OK",
    "VEK310 WdfInterruptCreate (B) OK",
    "VEK310 WdfInterruptCreate (Poll) OK",
    "VEK310 WdfDeviceCreateDeviceInterface OK (0x0",
    "Vek310EvtDeviceAdd DONE 0",
};

void ExpectBuildLine(const std::string& line) {
  EXPECT_EQ(line.rfind("VEK310 DriverEntry: build ", 0), 0u) << line;
}

TEST(DeviceAdd, PrintsEveryStepInOrder) {
  DriverFixture machine;
  ASSERT_EQ(machine.platform().addDevice(), 0);
  auto log = machine.log();
  ASSERT_GE(log.size(), kDeviceAddLog.size() + 1);
  ExpectBuildLine(log[0]);
  std::vector<std::string> deviceAdd(log.begin() + 1, log.begin() + 1 + kDeviceAddLog.size());
  EXPECT_EQ(deviceAdd, kDeviceAddLog);
  EXPECT_TRUE(machine.platform().deviceExists());
}

TEST(DriverEntry, FailedDriverCreateIsReportedAndReturned) {
  DriverFixture machine;
  machine.platform().injectFault("WdfDriverCreate", 1, kInjected);
  EXPECT_EQ(machine.platform().addDevice(), kInjected);
  auto log = machine.log();
  ASSERT_EQ(log.size(), 2u);
  ExpectBuildLine(log[0]);
  EXPECT_EQ(log[1], "VEK310 DriverEntry: WdfDriverCreate failed (0xc000009a");
  EXPECT_FALSE(machine.platform().deviceExists());
}

struct FailingStep {
  const char* function;
  unsigned nth;
  size_t okLinesBefore;  // lines of kDeviceAddLog printed before the failure
  const char* message;
};

class DeviceAddFailure : public ::testing::TestWithParam<FailingStep> {};

// A failing step prints its message with the status, returns that status at
// once, and everything the earlier steps printed is already there.
TEST_P(DeviceAddFailure, StopsAtTheFailingStep) {
  const FailingStep& step = GetParam();
  DriverFixture machine;
  machine.platform().injectFault(step.function, step.nth, kInjected);
  EXPECT_EQ(machine.platform().addDevice(), kInjected);

  auto log = machine.log();
  ASSERT_FALSE(log.empty());
  ExpectBuildLine(log[0]);
  std::vector<std::string> expected(kDeviceAddLog.begin(), kDeviceAddLog.begin() + step.okLinesBefore);
  expected.push_back(step.message);
  std::vector<std::string> actual(log.begin() + 1, log.end());
  // WdfDeviceCreate may leave the init record unconsumed; that note is
  // informational and comes before the failure line.
  if (std::string(step.function) == "WdfDeviceCreate" && actual.size() == expected.size() + 1) {
    EXPECT_EQ(actual[step.okLinesBefore], "VEK310 WdfDeviceCreate: deviceInit not NULL");
    actual.erase(actual.begin() + static_cast<long>(step.okLinesBefore));
  }
  EXPECT_EQ(actual, expected);
  EXPECT_FALSE(machine.platform().deviceExists());
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, DeviceAddFailure,
    ::testing::Values(
        FailingStep{"WdfDeviceInitAssignName", 1, 2, "VEK310 WdfDeviceInitAssignName FAILED"},
        FailingStep{"WdfDeviceCreate", 1, 2, "VEK310 WdfDeviceCreate failed (0xc000009a)"},
        FailingStep{"WdfDeviceCreateSymbolicLink", 1, 2,
                    "VEK310 WdfDeviceCreateSymbolicLink failed (0xc000009a)"},
        FailingStep{"WdfSpinLockCreate", 1, 2, "VEK320 WdfSpinLockCreate fifoSpinLock failed (0xc000009a)"},
        FailingStep{"WdfSpinLockCreate", 2, 2,
                    "VEK310 WdfSpinLockCreate (DigiStatsSpinLock) failed (0xc000009a)"},
        FailingStep{"WdfSpinLockCreate", 3, 4, "VEK320 WdfSpinLockCreate irqLock failed (0xc000009a)"},
        FailingStep{"WdfInterruptCreate", 1, 4, "VEK310 WdfInterruptCreate (A) failed (0xc000009a)"},
        FailingStep{"WdfInterruptCreate", 2, 5, "VEK310 WdfInterruptCreate (B) failed (0xc000009a)"},
        FailingStep{"WdfInterruptCreate", 3, 6, "VEK310 WdfInterruptCreate (Poll) failed (0xc000009a)"},
        FailingStep{"WdfDeviceCreateDeviceInterface", 1, 7,
                    "VEK310 WdfDeviceCreateDeviceInterface failed (0xc000009a"},
        FailingStep{"WdfIoQueueCreate", 1, 8, "VEK310 WdfIoQueueCreate (control queue) failed (0xc000009a"},
        FailingStep{"WdfIoQueueCreate", 2, 8, "VEK310 WdfIoQueueCreate (read queue) failed (0xc000009a"},
        FailingStep{"WdfIoQueueCreate", 3, 8, "VEK310 WdfIoQueueCreate (digitizer queue) failed (0xc000009a"},
        FailingStep{"WdfSpinLockCreate", 4, 8,
                    "VEK310 WdfSpinLockCreate (appBufferLock) failed (0xc000009a)"},
        FailingStep{"WdfSpinLockCreate", 5, 8,
                    "VEK310 WdfSpinLockCreate (appWriteRequestBufferLock) failed (0xc000009a)"},
        FailingStep{"WdfWorkItemCreate", 1, 8, "VEK310 WdfWorkItemCreate failed (0xc000009a)"},
        FailingStep{"WdfTimerCreate", 1, 8, "VEK310 WdfTimerCreate failed (0xc000009a)"}),
    [](const ::testing::TestParamInfo<FailingStep>& info) {
      return std::string(info.param.function) + "_" + std::to_string(info.param.nth);
    });

// The context after device add: zero everywhere except the fields device add
// and the event-state initialisation set. Each expected field is checked and
// then cleared in a copy, and the copy must then be all zero bytes, so a
// stray write anywhere in the 6 MiB record shows up.
TEST(DeviceAdd, LeavesTheContextAtItsStartValues) {
  DriverFixture machine;
  ASSERT_EQ(machine.platform().addDevice(), 0);
  PFDO_DATA actual = machine.fdo();
  ASSERT_NE(actual, nullptr);

  auto copy = std::make_unique<FDO_DATA>();
  std::memcpy(copy.get(), actual, sizeof(FDO_DATA));
  FDO_DATA& fdo = *copy;

  auto handle = [](auto& field, const char* name) {
    EXPECT_NE(field, nullptr) << name;
    field = {};
  };
  handle(fdo.interruptA, "interruptA");
  handle(fdo.interruptB, "interruptB");
  handle(fdo.interruptPoll, "interruptPoll");
  handle(fdo.supervisionTimer, "supervisionTimer");
  handle(fdo.device, "device");
  handle(fdo.appBufferLock, "appBufferLock");
  handle(fdo.appWriteRequestBufferLock, "appWriteRequestBufferLock");
  handle(fdo.readQueue, "readQueue");
  handle(fdo.digitizerQueue, "digitizerQueue");
  handle(fdo.readWorkItem, "readWorkItem");
  handle(fdo.digitizer.fifoSpinLock, "fifoSpinLock");
  handle(fdo.digitizer.DigiStatsSpinLock, "DigiStatsSpinLock");

  auto value = [](auto& field, auto expected, const char* name) {
    EXPECT_EQ(field, static_cast<std::remove_reference_t<decltype(field)>>(expected)) << name;
    field = {};
  };
  value(fdo.irqRecordsDisabled, 1, "irqRecordsDisabled");
  value(fdo.autoClockReset, 1, "autoClockReset");
  value(fdo.userBitHoldTime, 1400, "userBitHoldTime");
  value(fdo.userBitHoldCountdown, 1400, "userBitHoldCountdown");
  value(fdo.cEventTimeMs, 1, "cEventTimeMs");
  value(fdo.cEventLastState, 0xFF, "cEventLastState");
  value(fdo.ledRequestIndex, -1, "ledRequestIndex");
  value(fdo.lastPollRawInputs, 0xFFFFFFFFu, "lastPollRawInputs");
  for (int segment = 0; segment < 2; segment++) {
    value(fdo.potPosition[0][segment], 50, "gain");
    value(fdo.potPosition[1][segment], 50, "threshold");
    value(fdo.potPosition[2][segment], 0, "null");
  }
  for (auto& counter : fdo.vioCounters) {
    value(counter.registerIndex, 0xFFFF, "vioCounters[].registerIndex");
    value(counter.lastState, 0xFF, "vioCounters[].lastState");
  }
  value(fdo.digitizer.digitizerMode, 1, "digitizerMode");
  value(fdo.digitizer.requestedDigitizerMode, 1, "requestedDigitizerMode");
  value(fdo.digitizer.defaultRateReg, 209, "defaultRateReg");
  value(fdo.digitizer.rateReg, 209, "rateReg");
  value(fdo.digitizer.requestedRateReg, 209, "requestedRateReg");
  value(fdo.digitizer.sampleRateHz, 2679u, "sampleRateHz");
  // Nothing has initialised the board yet.
  EXPECT_EQ(fdo.boardVersion, 0);

  const auto* bytes = reinterpret_cast<const unsigned char*>(&fdo);
  size_t firstNonZero = sizeof(FDO_DATA);
  for (size_t i = 0; i < sizeof(FDO_DATA); i++) {
    if (bytes[i] != 0) {
      firstNonZero = i;
      break;
    }
  }
  EXPECT_EQ(firstNonZero, sizeof(FDO_DATA)) << "unexpected nonzero byte at offset " << firstNonZero;
}

// Device add runs before the port windows are known: nothing it does may
// reach the port bus.
TEST(DeviceAdd, TouchesNoPort) {
  DriverFixture machine;
  ASSERT_EQ(machine.platform().addDevice(), 0);
  EXPECT_TRUE(machine.platform().takePortTrace().empty());
}

}  // namespace
}  // namespace vek::test
