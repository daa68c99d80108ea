// The poll tick: input sampling and its snapshots, the input-change record
// with its clock value in milliseconds, the RF debounce, the presence and
// user-defined input settings, train starts from the inputs, and the poll
// ring that keeps what it holds.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "events/events.h"
#include "tests/driver/poll_fixture.h"

namespace vek::test {
namespace {

uint8_t shadow(DriverSession& session, int offset) { return session.fdo()->portShadow[offset]; }

// The first tick after device creation reports whatever the inputs are,
// with all three snapshots and the status flags.
TEST(PollTick, FirstTickAfterCreationReportsTheSnapshots) {
  DriverSession session;
  ASSERT_EQ(session.start(), STATUS_SUCCESS);
  session.board().setPort0(0xC5);
  session.board().setPort2Inputs(0x0A);
  session.board().setStatus(0xC1);
  advanceToPhase(session, 100'000);  // a whole millisecond before the next tick
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  uint32_t mask = 0x04;
  okWith(session, IOCTL_VEK_SET_RF_CONTROL_MASK, mask);
  session.ioctlByte(IOCTL_VEK_SET_READY, 1);
  uint8_t rf = shadow(session, 1);
  uint8_t outputs = shadow(session, 6);
  session.log();

  session.advanceMs(1);
  std::vector<EVENT_RECORD> records = drainRecords(session);
  ASSERT_EQ(records.size(), 1u);
  const EVENT_RECORD& r = records[0];
  uint8_t port2 = session.board().snapshot().regs[2];
  ASSERT_EQ(port2 & 0x0F, 0x0A);
  EXPECT_EQ(r.kind, EVENT_KIND_INPUT_CHANGE);
  // Port 0 masked to bits 6-7 and the RF inputs the mask enables.
  EXPECT_EQ(r.data1, 0xC4u | 0xC1u << 8 | uint32_t(port2) << 16);
  EXPECT_EQ(r.data2, 0xC5u | 0xC1u << 8 | uint32_t(port2) << 16);
  // Outputs as the tick found them, and bit 29: armed.
  EXPECT_EQ(r.data3, (rf | uint32_t(outputs) << 8 | uint32_t(port2 & 0xF0) << 12) | 0x20000000u);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.timestamp, session.fdo()->lastClockValue / 50);
  // Status bit 0 changed: the change time is the tick's clock value.
  EXPECT_EQ(session.fdo()->lastInputChangeBits, 0x01);
  EXPECT_EQ(session.fdo()->lastInputChangeTimestamp, session.fdo()->lastClockValue);
  EXPECT_EQ(session.log(), (std::vector<std::string>{"Vek310PollDPC: new HW mark 1"}));
}

// The snapshots of the last report survive a close: after a reopen only a
// difference is reported.
TEST_F(PollFixture, AfterAReopenOnlyADifferenceReports) {
  ASSERT_EQ(session.close(), STATUS_SUCCESS);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  session.advanceMs(3);
  EXPECT_TRUE(drainRecords(session).empty());
  EXPECT_EQ(session.fdo()->pollInterruptCount, 3u);

  session.board().setStatus(kStatusAtRest | 0x08);
  std::vector<EVENT_RECORD> records = tick();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ((records[0].data2 >> 8) & 0xFF, 0xC8u);
  EXPECT_TRUE(tick().empty());
}

struct ConversionCase {
  int32_t clockMode;
  uint32_t expectedMs;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << "clock mode " << c.clockMode; }

class ClockConversion : public PollFixture, public ::testing::WithParamInterface<ConversionCase> {};

// The record's clock value is converted by the mode in force: 50 ticks per
// ms in mode 0, 200 in mode 1. The clock is set so that the tick's latch
// reads exactly 1,000,000: a first tick measures how far the clock moves
// between setting it and the latch, at the same phase.
TEST_P(ClockConversion, MillionTicks) {
  const ConversionCase& c = GetParam();
  okWith(session, IOCTL_VEK_SET_CLOCK_MODE, c.clockMode);
  session.advanceMs(2);  // the board's rate bit follows at the next tick
  drainRecords(session);

  uint32_t latched[2] = {};
  for (int pass = 0; pass < 2; pass++) {
    advanceToPhase(session, 500'000);
    session.board().setClock(pass == 0 ? 0 : 1'000'000 - latched[0]);
    session.board().setPort2Inputs(pass == 0 ? 0x01 : 0x02);
    std::vector<EVENT_RECORD> records = tick();
    ASSERT_EQ(records.size(), 1u);
    latched[pass] = session.fdo()->lastClockValue;
    if (pass == 1) {
      ASSERT_EQ(latched[1], 1'000'000u);
      EXPECT_EQ(records[0].timestamp, c.expectedMs);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClockConversion,
                         ::testing::Values(ConversionCase{0, 20000}, ConversionCase{1, 5000}),
                         [](const auto& info) { return "mode" + std::to_string(info.param.clockMode); });

struct DebounceCase {
  const char* name;
  uint8_t rfMask;
  const char* samples;   // port 0 bit 0 on each tick
  const char* expected;  // portShadow[0] bit 0 after each tick
};

void PrintTo(const DebounceCase& c, std::ostream* os) { *os << c.name; }

class RfDebounce : public PollFixture, public ::testing::WithParamInterface<DebounceCase> {};

// A debounced RF input changes only after five equal samples in a row; an
// input the mask leaves alone follows at once.
TEST_P(RfDebounce, ImageBitFollowsFiveEqualSamples) {
  const DebounceCase& c = GetParam();
  uint32_t mask = c.rfMask;
  okWith(session, IOCTL_VEK_SET_RF_CONTROL_MASK, mask);
  std::string seen;
  for (const char* s = c.samples; *s != '\0'; s++) {
    session.board().setPort0(uint8_t(0xC0 | (*s == '1' ? 0x01 : 0x00)));
    session.advanceMs(1);
    seen += (shadow(session, 0) & 0x01) ? '1' : '0';
    EXPECT_EQ(shadow(session, 0) & 0xC0, 0xC0);
  }
  EXPECT_EQ(seen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, RfDebounce,
    ::testing::Values(DebounceCase{"toggling", 0x01, "0101010101", "0000000000"},
                      DebounceCase{"five_ones", 0x01, "11111", "00001"},
                      DebounceCase{"four_ones_then_zero", 0x01, "11110", "00000"},
                      DebounceCase{"settled_one_ignores_toggling", 0x01, "1111101010", "0000111111"},
                      DebounceCase{"five_zeros_after_one", 0x01, "1111100000", "0000111110"},
                      DebounceCase{"not_debounced", 0x00, "0101", "0101"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InputSettingCase {
  const char* name;
  int32_t userBitMode;
  uint8_t presenceEnable;
  uint8_t status;
  uint8_t image;  // portShadow[4] after the tick
  uint32_t reason;
};

void PrintTo(const InputSettingCase& c, std::ostream* os) { *os << c.name; }

class InputSettings : public PollFixture, public ::testing::WithParamInterface<InputSettingCase> {};

// The status image the train logic sees, and the causes collected in
// presenceReason, by the presence enable and the user-defined bit mode.
TEST_P(InputSettings, ForceTheStatusImage) {
  const InputSettingCase& c = GetParam();
  okWith(session, IOCTL_VEK_SET_USER_DEFINED_BIT_MODE, c.userBitMode);
  session.ioctlByte(IOCTL_VEK_SET_PRESENCE_INPUT_ENABLE, c.presenceEnable);
  session.board().setStatus(c.status);
  std::vector<EVENT_RECORD> records = tick();
  EXPECT_EQ(shadow(session, 4), c.image);
  EXPECT_EQ(session.fdo()->presenceReason, c.reason);
  // A reported change counts while the image has clock sync or the user bit at 0.
  EXPECT_EQ(session.fdo()->inputChangeCount, (c.image & 0x60) != 0x60 ? 1u : 0u);
  // The record carries the status as read, not the forced image.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ((records[0].data1 >> 8) & 0xFF, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputSettings,
    ::testing::Values(InputSettingCase{"presence_ignored", 0, 0, 0x40, 0xE0, 0x00},
                      InputSettingCase{"presence_enabled", 0, 1, 0x40, 0x60, 0x04},
                      InputSettingCase{"clock_sync", 0, 0, 0x80, 0xA0, 0x10},
                      InputSettingCase{"user_bit_presence", 1, 0, 0xC8, 0x48, 0x08},
                      InputSettingCase{"user_bit_presence_released", 1, 0, 0xE0, 0xE0, 0x00},
                      InputSettingCase{"user_bit_clock_sync", 2, 0, 0xC8, 0x88, 0x20},
                      InputSettingCase{"user_bit_clock_sync_released", 2, 0, 0xE0, 0xE0, 0x00},
                      InputSettingCase{"user_bit_held_not_yet", 3, 0, 0xC8, 0xC8, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode 3: after the user input was 1, 1400 ticks at 0 assert nothing; the
// 1401st and every later one assert presence, until the input is 1 again.
TEST_F(PollFixture, HeldUserBitAssertsPresenceFromThe1401stTick) {
  int32_t mode = 3;
  okWith(session, IOCTL_VEK_SET_USER_DEFINED_BIT_MODE, mode);
  session.board().setStatus(0xE0);
  session.advanceMs(1);
  session.board().setStatus(0xC0);

  session.advanceMs(1400);
  EXPECT_EQ(shadow(session, 4) & 0x80, 0x80);
  EXPECT_EQ(session.fdo()->presenceReason & 0x08, 0u);
  session.advanceMs(1);
  EXPECT_EQ(shadow(session, 4) & 0x80, 0);
  EXPECT_EQ(session.fdo()->presenceReason & 0x08, 0x08u);
  session.advanceMs(1);
  EXPECT_EQ(shadow(session, 4) & 0x80, 0);

  // The input at 1 reloads the hold-off.
  session.board().setStatus(0xE0);
  session.advanceMs(1);
  session.board().setStatus(0xC0);
  session.advanceMs(1);
  EXPECT_EQ(shadow(session, 4) & 0x80, 0x80);
}

struct TrainStartCase {
  const char* name;
  uint8_t presenceEnable;
  uint8_t forceReadersOn;
  bool armed;
  uint8_t status;
  bool starts;
  bool readersOn;
};

void PrintTo(const TrainStartCase& c, std::ostream* os) { *os << c.name; }

class PollTrainStart : public PollFixture, public ::testing::WithParamInterface<TrainStartCase> {};

// An armed detector starts a train on a reported change with presence or
// clock sync asserted; the readers go on with presence, or when forced.
TEST_P(PollTrainStart, StartsAndSwitchesReaders) {
  const TrainStartCase& c = GetParam();
  uint32_t mask = 0x05;
  okWith(session, IOCTL_VEK_SET_RF_CONTROL_MASK, mask);
  session.ioctlByte(IOCTL_VEK_SET_PRESENCE_INPUT_ENABLE, c.presenceEnable);
  session.ioctlByte(IOCTL_VEK_SET_FORCE_READERS_ON, c.forceReadersOn);
  if (c.armed) session.ioctlByte(IOCTL_VEK_SET_READY, 1);

  session.board().setStatus(c.status);
  std::vector<EVENT_RECORD> records = tick();
  PFDO_DATA fdo = session.fdo();
  EXPECT_EQ(fdo->recordFlag, c.starts ? 1 : 0);
  EXPECT_EQ(fdo->readyForNextTrain, c.armed && !c.starts ? 1 : 0);
  EXPECT_EQ(fdo->wdiResetCount, c.starts ? 1u : 0u);
  EXPECT_EQ(fdo->readersOn, c.readersOn ? 1 : 0);
  EXPECT_EQ(session.board().snapshot().regs[1] & 0x0F, c.readersOn ? 0x05 : 0x00);
  if (c.starts) {
    // Reason 0 replaced the causes; the poll count restarted with the clock.
    EXPECT_EQ(fdo->presenceReason, 0u);
    EXPECT_EQ(fdo->pollInterruptCount, 1u);
  }
  // The record's status flags: bit 28 recording, 29 armed, 31 readers on.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data3 >> 28, (c.starts ? 0x1u : 0) | (c.armed && !c.starts ? 0x2u : 0) |
                                        (c.readersOn ? 0x8u : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollTrainStart,
    ::testing::Values(TrainStartCase{"presence", 1, 0, true, 0x40, true, true},
                      TrainStartCase{"clock_sync_only", 0, 0, true, 0x80, true, false},
                      TrainStartCase{"clock_sync_forced_readers", 0, 1, true, 0x80, true, true},
                      TrainStartCase{"presence_not_enabled", 0, 0, true, 0x40, false, false},
                      TrainStartCase{"not_armed", 1, 1, false, 0x00, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// During a train with wheels counted, clock sync at 0 keeps the clock for
// the next train; a reported change with presence and clock sync both
// released lets it go again.
TEST_F(PollFixture, PreserveCounterStateClearedWhenBothInputsRelease) {
  enableWheelRecords();
  arm();
  session.irq(sim::InterruptLine::A);  // starts the train
  session.irq(sim::InterruptLine::A);  // a wheel counted in it
  session.ioctlByte(IOCTL_VEK_SET_PRESENCE_INPUT_ENABLE, 1);
  session.board().setStatus(0x80);
  tick();
  EXPECT_EQ(session.fdo()->preserveCounterState, 1);
  session.board().setStatus(0x00);
  tick();
  EXPECT_EQ(session.fdo()->preserveCounterState, 1);
  session.board().setStatus(0xC0);
  tick();
  EXPECT_EQ(session.fdo()->preserveCounterState, 0);
}

// Inputs that change while the deferred routine cannot run: the ring keeps
// the first 19 records and drops the rest, and every tick still remembers
// its snapshots and counts.
TEST_F(PollFixture, FullRingKeepsTheFirstNineteen) {
  uint32_t polls = session.fdo()->pollInterruptCount;
  session.platform().holdDeferred(true);
  for (int i = 1; i <= 25; i++) {
    session.board().setPort0(uint8_t(i));
    session.advanceMs(1);
  }
  EXPECT_EQ(session.fdo()->pollEventBufferCount, 19);
  session.platform().holdDeferred(false);
  session.advance(0);

  PFDO_DATA fdo = session.fdo();
  EXPECT_EQ(fdo->pollEventDropCount, 6u);
  EXPECT_EQ(fdo->pollEventBufferCount, 0);
  EXPECT_EQ(fdo->pollInterruptCount, polls + 25);
  std::vector<EVENT_RECORD> records = drainRecords(session);
  ASSERT_EQ(records.size(), 19u);
  for (size_t i = 0; i < records.size(); i++) {
    EXPECT_EQ(records[i].data2 & 0xFF, i + 1);
  }
  // The 25th tick's snapshot was stored although its record was dropped.
  EXPECT_EQ(fdo->lastPollRawInputs & 0xFF, 25u);
  EXPECT_TRUE(tick().empty());

  ASSERT_EQ(session.close(), STATUS_SUCCESS);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  EXPECT_EQ(session.fdo()->pollEventDropCount, 0u);
}

// The poll routine called for another interrupt object says so and does
// nothing else, not even count the tick.
TEST_F(PollFixture, StrayInterruptIsReportedOnly) {
  PFDO_DATA fdo = session.fdo();
  uint32_t polls = fdo->pollInterruptCount;
  session.log();
  BOOLEAN result = FALSE;
  session.platform().runWithInterruptLock(0, [&] { result = Vek310PollISR(fdo->interruptA, 0); });
  EXPECT_TRUE(result);
  EXPECT_EQ(fdo->pollInterruptCount, polls);
  EXPECT_EQ(session.log(), (std::vector<std::string>{"VEK320 - ERROR! Unexpected interrupt received on Poll IRQ! "
                                                     "This IRQ should be reserved for polling interrupt!!"}));
  EXPECT_TRUE(drainRecords(session).empty());
}

}  // namespace
}  // namespace vek::test
