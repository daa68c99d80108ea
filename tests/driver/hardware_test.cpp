// Hardware start and stop through the PnP manager: the board's port
// windows, the board initialisation against the port trace, sleep, resume,
// stop, a second start, and the harvest thread's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driver/fdo_data.h"
#include "tests/support/driver_session.h"

namespace vek::test {
namespace {

std::string hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string out(const char* window, unsigned offset, unsigned value) {
  return std::string("out8 ") + window + " " + hex(offset) + " " + hex(value);
}

std::string in(unsigned offset, unsigned value) { return "in8 reg " + hex(offset) + " " + hex(value); }

// Reads whose value the board model decides freely (latch bytes, 0x17) are
// compared by offset only.
std::string inAny(unsigned offset) { return "in8 reg " + hex(offset) + " *"; }

std::vector<std::string> withoutValuesWhereAny(std::vector<std::string> actual,
                                               const std::vector<std::string>& expected) {
  for (size_t i = 0; i < actual.size() && i < expected.size(); i++) {
    if (expected[i].back() == '*') actual[i] = actual[i].substr(0, actual[i].rfind(' ')) + " *";
  }
  return actual;
}

struct BoardCase {
  uint8_t versionByte;
  int boardVersion;
  const char* versionMessage;
  bool laterBoard;  // reads the FPGA revision and clears the LED banks
};

// The whole initialisation at the first D0 entry, access by access.
std::vector<std::string> expectedInitialisation(const BoardCase& board, uint8_t fpgaRevision) {
  std::vector<std::string> s;
  s.push_back(out("reg", 0x03, 0x91));
  s.push_back(out("reg", 0x07, 0x90));
  s.push_back(in(0x03, 0x91));
  s.push_back(in(0x07, board.versionByte));
  if (board.laterBoard) s.push_back(in(0x03, fpgaRevision));
  s.push_back(out("reg", 0x05, 0xF0));
  s.push_back(out("reg", 0x05, 0xF3));
  s.push_back(out("reg", 0x01, 0x00));
  s.push_back(out("reg", 0x02, 0x00));
  s.push_back(out("reg", 0x05, 0xF3));  // deselect all
  s.push_back(out("reg", 0x05, 0xF3));
  s.push_back(out("reg", 0x06, 0xE1));
  s.push_back(out("reg", 0x06, 0xE0));
  for (unsigned pulse : {1u, 0u, 1u, 0u}) s.push_back(out("reg", 0x07, pulse));
  for (unsigned offset : {0x0Cu, 0x0Du, 0x0Eu, 0x0Fu, 0x08u, 0x09u, 0x0Au, 0x0Bu}) s.push_back(inAny(offset));
  // Centring: all four selected, 99 steps up, 50 down, deselected.
  s.push_back(out("reg", 0x05, 0x03));
  for (int i = 0; i < 99; i++) {
    s.push_back(out("reg", 0x05, 0x02));
    s.push_back(out("reg", 0x05, 0x03));
  }
  for (int i = 0; i < 50; i++) {
    s.push_back(out("reg", 0x05, 0x00));
    s.push_back(out("reg", 0x05, 0x01));
  }
  s.push_back(out("reg", 0x05, 0xF1));
  s.push_back(out("reg", 0x05, 0xF3));
  if (board.laterBoard) {
    s.push_back(in(0x17, 0x00));
    s.push_back(out("reg", 0x17, 0x00));
    s.push_back(out("reg", 0x16, 0x00));
    s.push_back(out("reg", 0x17, 0x20));
    s.push_back(out("reg", 0x16, 0x00));
  }
  s.push_back(out("reg", 0x02, 0x30));
  s.push_back(out("fpga", 0x04, 0x92));
  s.push_back(out("fpga", 0x00, 0x8F));
  s.push_back(out("fpga", 0x01, 0xAD));
  return s;
}

// The harvest thread resets the digitizer FIFO when it starts; where that
// write falls among the initialisation's accesses is the scheduler's choice.
std::vector<std::string> withoutFifoReset(const std::vector<std::string>& accesses, int* resets) {
  std::vector<std::string> rest;
  for (const auto& a : accesses) {
    if (a == out("reg", 0x12, 0x01)) {
      ++*resets;
    } else {
      rest.push_back(a);
    }
  }
  return rest;
}

class HardwareStart : public ::testing::TestWithParam<BoardCase> {};

TEST_P(HardwareStart, InitialisesTheBoardOnceInOrder) {
  const BoardCase& board = GetParam();
  DriverSession session(board.versionByte);
  session.board().setFpgaRevision(0x2A);

  EXPECT_EQ(session.start(), STATUS_SUCCESS);

  int fifoResets = 0;
  auto accesses = withoutFifoReset(session.portStrings(), &fifoResets);
  auto expected = expectedInitialisation(board, 0x2A);
  EXPECT_EQ(withoutValuesWhereAny(accesses, expected), expected);
  EXPECT_EQ(fifoResets, 1);

  auto log = session.log();
  EXPECT_NE(std::find(log.begin(), log.end(), board.versionMessage), log.end()) << board.versionMessage;
  bool printsFpga = std::find(log.begin(), log.end(), "VEK FPGA rev: 42") != log.end();
  bool printsDriver = std::find(log.begin(), log.end(), "VEK Driver version: 2.2.11") != log.end();
  EXPECT_EQ(printsFpga, board.laterBoard);
  EXPECT_EQ(printsDriver, board.laterBoard);

  // The version record as the version requests return it.
  PFDO_DATA fdo = session.fdo();
  EXPECT_EQ(fdo->boardVersion, board.boardVersion);
  EXPECT_EQ(fdo->fpgaRevision, board.laterBoard ? 0x2A : -1);
  EXPECT_EQ(fdo->driverVersionMajor, 2);
  EXPECT_EQ(fdo->driverVersionMinor, 2);
  EXPECT_EQ(fdo->driverVersionBuild, 11);

  // The wipers and the driver's record of them agree after centring.
  sim::BoardSnapshot snapshot = session.board().snapshot();
  for (int segment = 0; segment < 2; segment++) {
    EXPECT_EQ(snapshot.gain[segment], 50);
    EXPECT_EQ(snapshot.threshold[segment], 50);
    EXPECT_EQ(fdo->potPosition[0][segment], 50);
    EXPECT_EQ(fdo->potPosition[1][segment], 50);
  }
  // The shadow keeps the version byte: the reset pulses were direct writes.
  EXPECT_EQ(fdo->portShadow[7], board.versionByte);
  EXPECT_EQ(fdo->portShadow[6], 0xE0);
  EXPECT_EQ(fdo->portShadow[2], 0x30);
}

INSTANTIATE_TEST_SUITE_P(
    EveryBoard, HardwareStart,
    ::testing::Values(BoardCase{0x90, 2, "VEK Version: VERSION_2015_VEK310", true},
                      BoardCase{0x01, 1, "VEK Version: VERSION_VEK320_2016", true},
                      BoardCase{0x6F, 0, "VEK Version: VERSION_ORIGINAL_VEK", false},
                      BoardCase{0x42, -1, "VEK Version: No Idea!: 0x42", false}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return "byte_" + std::to_string(info.param.versionByte); });

struct ResourceCase {
  const char* name;
  sim::ResourceSettings resources;
  ULONG portBase;
  ULONG fpgaBase;
  bool registerWindowMissing;
  bool fpgaWindowMissing;
};

// The resource lists as the PnP manager describes them, changed by `adjust`.
template <class Adjust>
sim::ResourceSettings settings(Adjust adjust) {
  sim::ResourceSettings r;
  adjust(r);
  return r;
}

class ResourceLists : public ::testing::TestWithParam<ResourceCase> {};

// The windows are told apart by raw start, stored from the translated
// list; a missing range is reported and its window left alone.
TEST_P(ResourceLists, FindTheWindows) {
  const ResourceCase& c = GetParam();
  DriverSession session;
  session.machine().setResources(c.resources);
  EXPECT_EQ(session.start(), STATUS_SUCCESS);

  EXPECT_EQ(session.fdo()->portBaseAddress, c.portBase);
  EXPECT_EQ(session.fdo()->fpgaBaseAddress, c.fpgaBase);

  auto log = session.log();
  auto has = [&](const std::string& prefix) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(has("VEK310 Vek310EvtDevicePrepareHardware: no register window"), c.registerWindowMissing);
  EXPECT_EQ(has("VEK310 Vek310EvtDevicePrepareHardware: no FPGA window"), c.fpgaWindowMissing);
  EXPECT_TRUE(has("VEK: Interrupt (xlt): Level: 0x"));
  EXPECT_TRUE(has("VEK: Interrupt (raw):Level: 0x"));

  // No access to a window whose base is unknown; every access lands in a
  // window of the board.
  for (const auto& access : session.ports()) {
    const std::string& window = access.window;
    EXPECT_FALSE(window.empty() || window == "none") << accessStrings({access}).front() << " at port " << access.port;
    if (c.registerWindowMissing) {
      EXPECT_NE(window, "reg");
    }
    if (c.fpgaWindowMissing) {
      EXPECT_NE(window, "fpga");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ResourceLists,
    ::testing::Values(
        ResourceCase{"default", {}, 0x310, 0x1F8, false, false},
        ResourceCase{"fpga_first", settings([](auto& r) { r.fpgaFirst = true; }), 0x310, 0x1F8, false, false},
        ResourceCase{"translated", settings([](auto& r) { r.regBase = 0x4310, r.fpgaBase = 0x51F8; }), 0x4310,
                     0x51F8, false, false},
        ResourceCase{"extra_range", settings([](auto& r) { r.extraRaw = 0x280; }), 0x310, 0x1F8, false, false},
        ResourceCase{"no_register_window", settings([](auto& r) { r.omit = sim::ResourceSettings::Omit::Reg; }), 0,
                     0x1F8, true, false},
        ResourceCase{"no_fpga_window", settings([](auto& r) { r.omit = sim::ResourceSettings::Omit::Fpga; }), 0x310,
                     0, false, true}),
    [](const ::testing::TestParamInfo<ResourceCase>& info) { return std::string(info.param.name); });

// Sleep: D0 exit writes two outputs. The board's bus then loses power (or,
// on a board with its own supply, keeps it); either way the resume
// initialises the board again and gives back what the application had set:
// the potentiometers, the output register and the 0x17 control bits.
class PowerStates : public ::testing::TestWithParam<bool> {};

TEST_P(PowerStates, SleepWritesTwoOutputsAndResumeInitialisesAndRestoresTheBoard) {
  SessionOptions options;
  options.boardLosesPowerInD3 = GetParam();
  DriverSession session(options);
  EXPECT_EQ(session.start(), STATUS_SUCCESS);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  ASSERT_EQ(session.ioctl(IOCTL_VEK_SET_GAIN, POT_ADJUST{0, 30}).status, STATUS_SUCCESS);
  ASSERT_EQ(session.ioctl(IOCTL_VEK_SET_THRESHOLD, POT_ADJUST{1, 7}).status, STATUS_SUCCESS);
  ASSERT_EQ(session.ioctl(IOCTL_VEK_SET_CLOCK_MODE, LONG(1)).status, STATUS_SUCCESS);
  session.advanceMs(5);  // the open's output bits and the clock rate are written at poll ticks
  ASSERT_EQ(session.board().snapshot().regs[0x17] & 0x04, 0x04);
  const sim::BoardSnapshot before = session.board().snapshot();
  session.log();
  session.ports();

  EXPECT_EQ(session.sleep(), STATUS_SUCCESS);
  EXPECT_EQ(session.portStrings(),
            (std::vector<std::string>{out("reg", 0x02, 0x00), out("reg", 0x01, 0x00)}));
  auto log = session.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Enter Vek310EvtDeviceD0Exit: targetState = 0x", 0), 0u);
  EXPECT_EQ(log[1].rfind("Exit Vek310EvtDeviceD0Exit: targetState = 0x", 0), 0u);
  EXPECT_EQ(session.fdo()->hardwarePowered, 0);
  if (GetParam()) {
    EXPECT_EQ(session.board().snapshot().gain[0], 0);  // lost with the power
  }

  LONG version = session.fdo()->boardVersion;
  EXPECT_EQ(session.resume(), STATUS_SUCCESS);
  log = session.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "VEK: Enter Vek310EvtDeviceD0Entry");
  EXPECT_EQ(log[1].rfind("VEK: D0 entry from a low-power state, the board lost its registers: initializing "
                         "hardware again and restoring the settings in use",
                         0),
            0u);
  EXPECT_EQ(log.back(), "VEK: Exit Vek310EvtDeviceD0Entry");
  EXPECT_EQ(session.fdo()->boardVersion, version);
  EXPECT_EQ(session.fdo()->hardwarePowered, 1);
  const sim::BoardSnapshot after = session.board().snapshot();
  EXPECT_EQ(after.gain, before.gain);
  EXPECT_EQ(after.threshold, before.threshold);
  EXPECT_EQ(after.regs[0x06], before.regs[0x06]);
  EXPECT_EQ(after.regs[0x17], before.regs[0x17]);
  EXPECT_EQ(session.fdo()->potPosition[0][0], 30);
  EXPECT_EQ(session.fdo()->potPosition[1][1], 7);
  EXPECT_EQ(session.close(), STATUS_SUCCESS);
}

// A close while the device sleeps touches no port: the board has no power
// (the platform reports any access), and the resume clears LEDs and outputs.
TEST(PowerStates, CloseWhileAsleepLeavesTheBoardAlone) {
  DriverSession session;
  EXPECT_EQ(session.start(), STATUS_SUCCESS);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  EXPECT_EQ(session.sleep(), STATUS_SUCCESS);
  session.ports();
  EXPECT_EQ(session.close(), STATUS_SUCCESS);
  EXPECT_TRUE(session.ports().empty());
  EXPECT_EQ(session.resume(), STATUS_SUCCESS);
  EXPECT_EQ(session.board().snapshot().regs[0x01], 0);
}

INSTANTIATE_TEST_SUITE_P(Board, PowerStates, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LosesPowerInD3" : "KeepsPowerInD3"; });

// Release hardware asks the idle thread to end; it sees the flag after at
// most one 5 ms delay, which ends on the clock tick after it is due (at
// Windows's 15.625 ms tick the step lasts a whole tick).
TEST(HarvestThread, EndsWithinOneIdleDelayAtStop) {
  DriverSession session;
  EXPECT_EQ(session.start(), STATUS_SUCCESS);
  session.advanceMs(3);
  EXPECT_NE(session.fdo()->harvestThread, nullptr);
  session.log();

  uint64_t before = session.now();
  EXPECT_EQ(session.stop(), STATUS_SUCCESS);
  uint64_t after = session.now();
  // The step under way began before the stop, so it ends by the tick that
  // notices a 5 ms wait begun at the stop.
  EXPECT_LE(after, session.noticedAt(before + 5'000'000u) + 100'000u);

  auto log = session.log();
  auto at = [&](const char* line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("Vek320EvtDeviceReleaseHardware started"), at("VEK320 - Harvest thread Exiting!"));
  EXPECT_LT(at("VEK320 - Harvest thread Exiting!"), at("VEK320 - Harvest thread successfully quit"));
  EXPECT_LT(at("VEK320 - Harvest thread successfully quit"), at("Vek320EvtDeviceReleaseHardware done"));
  EXPECT_LT(at("Vek320EvtDeviceReleaseHardware done"), static_cast<long>(log.size()));
}

// The thread's handle is a kernel handle: prepare hardware runs in whatever
// process the PnP manager is in, and a user-mode handle there could be used
// or closed by that process.
TEST(HarvestThread, IsCreatedWithAKernelHandle) {
  // The object attributes of the last system thread the driver created,
  // seen by a call hook; every call passes on unchanged.
  std::optional<ULONG> lastThreadAttributes;
  DriverSession session;
  session.platform().onCall("PsCreateSystemThread", [&lastThreadAttributes](const host::Platform::Call& call) {
    lastThreadAttributes = call.objectAttributes.value_or(0);
  });
  EXPECT_EQ(session.start(), STATUS_SUCCESS);
  ASSERT_TRUE(lastThreadAttributes.has_value()) << "no system thread created";
  EXPECT_EQ(*lastThreadAttributes & OBJ_KERNEL_HANDLE, static_cast<ULONG>(OBJ_KERNEL_HANDLE));
  EXPECT_EQ(session.fdo()->harvestThreadHandle, nullptr);
}

// A PnP stop and a new start on the same device: the new thread runs until
// the next stop instead of ending on the old stop request.
TEST(HarvestThread, RunsAgainAfterARestart) {
  DriverSession session;
  EXPECT_EQ(session.start(), STATUS_SUCCESS);
  ASSERT_EQ(session.platform().rebalance(), STATUS_SUCCESS);
  EXPECT_EQ(session.fdo()->harvestThread, nullptr);
  ASSERT_EQ(session.platform().start(), STATUS_SUCCESS);
  session.log();

  session.advanceMs(50);
  auto log = session.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "VEK320 - Harvest thread Exiting!"), 0);
  EXPECT_NE(session.fdo()->harvestThread, nullptr);
  EXPECT_EQ(session.fdo()->harvestThreadStop, 0);

  EXPECT_EQ(session.stop(), STATUS_SUCCESS);
  log = session.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "VEK320 - Harvest thread successfully quit"), 1);
}

struct ThreadFailure {
  const char* function;
  const char* name;
  uint32_t status;        // one the call can fail with
  const char* doneLine;   // prepare hardware's last line, with that status
};

class HarvestThreadFailure : public ::testing::TestWithParam<ThreadFailure> {};

// A thread that cannot be started, or whose object cannot be referenced,
// fails the start; in the second case the thread is stopped and waited for
// before prepare hardware returns.
TEST_P(HarvestThreadFailure, FailsTheStartAndLeavesNoThread) {
  DriverSession session;
  session.fault(GetParam().function, 1, static_cast<NTSTATUS>(GetParam().status));
  EXPECT_EQ(session.start(), static_cast<NTSTATUS>(GetParam().status));
  auto log = session.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "VEK320 - ERROR: unable to start the digitizer harvesting thread!!"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), GetParam().doneLine), log.end());
  bool started = std::find(log.begin(), log.end(), "VEK320 - Harvest thread Started!") != log.end();
  bool exited = std::find(log.begin(), log.end(), "VEK320 - Harvest thread Exiting!") != log.end();
  EXPECT_EQ(started, exited) << "a thread was left running";
}

INSTANTIATE_TEST_SUITE_P(Calls, HarvestThreadFailure,
                         ::testing::Values(ThreadFailure{"PsCreateSystemThread", "create", 0xC000009Au,
                                                         "Vek310EvtDevicePrepareHardware done(-1073741670)"},
                                           ThreadFailure{"ObReferenceObjectByHandle", "reference", 0xC0000008u,
                                                         "Vek310EvtDevicePrepareHardware done(-1073741816)"}),
                         [](const ::testing::TestParamInfo<ThreadFailure>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vek::test
