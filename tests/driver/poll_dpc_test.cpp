// The poll deferred routine's second and third phases: register updates
// queued by the control side and by open reach the board at the next tick,
// and panel-LED requests change one LED in both banks.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/driver/poll_fixture.h"

namespace vek::test {
namespace {

uint8_t boardRegister(DriverSession& session, int offset) { return session.board().snapshot().regs[offset]; }

bool containsInOrder(const std::vector<std::string>& accesses, const std::vector<std::string>& sequence) {
  return std::search(accesses.begin(), accesses.end(), sequence.begin(), sequence.end()) != accesses.end();
}

std::string hex(unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

Reply writeRegister(DriverSession& session, uint16_t offset, uint8_t andMask, uint8_t orMask) {
  WRITE_REQUEST request{offset, andMask, orMask};
  return session.ioctl(IOCTL_VEK_WRITE_REGISTER, request);
}

// The readers-on request changes readersOn at once and the register at the
// next tick; the state query answers from the register image.
TEST_F(PollFixture, RfRequestReachesRegister1AtTheNextTick) {
  uint32_t mask = 0x05;
  okWith(session, IOCTL_VEK_SET_RF_CONTROL_MASK, mask);
  advanceToPhase(session, 100'000);
  session.ok(IOCTL_VEK_SET_RF_STATE, bytes({1}));
  EXPECT_EQ(session.fdo()->readersOn, 1);
  EXPECT_EQ(boardRegister(session, 1) & 0x0F, 0);
  EXPECT_EQ(session.ok(IOCTL_VEK_GET_RF_STATE, {}, 1).bytes, bytes({0}));

  tick();
  EXPECT_EQ(boardRegister(session, 1) & 0x0F, 0x05);
  EXPECT_EQ(session.ok(IOCTL_VEK_GET_RF_STATE, {}, 1).bytes, bytes({1}));
}

TEST_F(PollFixture, WriteRegisterRequestIsAppliedToTheImageAndThePort) {
  advanceToPhase(session, 100'000);
  ASSERT_EQ(writeRegister(session, 0x15, 0x00, 0x5A).status, STATUS_SUCCESS);
  EXPECT_EQ(session.fdo()->portShadow[0x15], 0);
  session.ports();
  tick();
  EXPECT_EQ(session.fdo()->portShadow[0x15], 0x5A);
  std::vector<std::string> accesses = session.portStrings();
  EXPECT_EQ(std::count(accesses.begin(), accesses.end(), "out8 reg 0x15 0x5a"), 1);
  EXPECT_EQ(session.fdo()->appWriteRequestReadIndex, session.fdo()->appWriteRequestWriteIndex);
}

// Open queues bits 5-7 of the output register on again.
TEST_F(PollFixture, OpenQueuesTheOutputBitsOn) {
  ASSERT_EQ(writeRegister(session, 0x06, 0x0F, 0x00).status, STATUS_SUCCESS);
  session.advanceMs(1);
  ASSERT_EQ(boardRegister(session, 6) & 0xC0, 0);

  ASSERT_EQ(session.close(), STATUS_SUCCESS);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  EXPECT_EQ(boardRegister(session, 6) & 0xC0, 0);
  session.advanceMs(1);
  EXPECT_EQ(boardRegister(session, 6) & 0xE0, 0xE0);
}

// Register 0x17 is modified from its hardware value, whatever the image
// held: here the LED phase left bit 5 set on the board behind the image's
// back, and the image was spoilt on purpose.
TEST_F(PollFixture, Register17IsReadFromTheBoardFirst) {
  int32_t fast = 1;
  okWith(session, IOCTL_VEK_SET_CLOCK_MODE, fast);
  okWith(session, IOCTL_VEK_LED_CONTROL, LED_CONTROL{0, 0});
  tick();
  uint8_t hardware = boardRegister(session, 0x17);
  ASSERT_EQ(hardware & 0x24, 0x24);
  session.fdo()->portShadow[0x17] = 0xFF;

  advanceToPhase(session, 100'000);
  int32_t slow = 0;
  okWith(session, IOCTL_VEK_SET_CLOCK_MODE, slow);
  session.ports();
  tick();
  uint8_t expected = uint8_t(hardware & 0xFB);
  EXPECT_EQ(boardRegister(session, 0x17), expected);
  EXPECT_EQ(session.fdo()->portShadow[0x17], expected);
  EXPECT_TRUE(containsInOrder(session.portStrings(),
                              {"in8 reg 0x17 " + hex(hardware), "out8 reg 0x17 " + hex(expected)}));
}

// An entry past the register window is dropped without a port access; the
// entries behind it are applied.
TEST_F(PollFixture, EntryPastTheWindowIsDropped) {
  PFDO_DATA fdo = session.fdo();
  USHORT slot = fdo->appWriteRequestWriteIndex;
  fdo->appWriteRequestBuffer[slot] = WRITE_REQUEST{32, 0x00, 0xFF};
  fdo->appWriteRequestWriteIndex = RingNextIndex(slot, APP_WRITE_REQUEST_BUFFER_SIZE);
  ASSERT_EQ(writeRegister(session, 0x15, 0x00, 0x11).status, STATUS_SUCCESS);
  session.ports();
  session.log();

  tick();
  for (const host::PortAccess& access : session.ports()) {
    EXPECT_NE(access.window, "none");
    EXPECT_LT(access.offset, 32u);
  }
  EXPECT_EQ(boardRegister(session, 0x15), 0x11);
  EXPECT_EQ(fdo->appWriteRequestReadIndex, fdo->appWriteRequestWriteIndex);
  EXPECT_TRUE(session.log().empty());
}

struct LedCase {
  int32_t led;
  int32_t state;
  uint8_t bank0, bank1;
};

void PrintTo(const LedCase& c, std::ostream* os) { *os << "led " << c.led << " state " << c.state; }

class LedRequest : public PollFixture, public ::testing::WithParamInterface<LedCase> {};

// Both banks are read, the LED's bit set in both and cleared in bank 0
// (state 1) or bank 1 (state 2); the other LEDs keep their bits. Port 0x17
// is left with the bank-1 select set.
TEST_P(LedRequest, ChangesOneLedInBothBanks) {
  const LedCase& c = GetParam();
  okWith(session, IOCTL_VEK_LED_CONTROL, LED_CONTROL{5, 1});
  tick();
  ASSERT_EQ(session.board().snapshot().leds, (std::array<uint8_t, 2>{0x00, 0x20}));

  okWith(session, IOCTL_VEK_LED_CONTROL, LED_CONTROL{c.led, c.state});
  EXPECT_EQ(session.fdo()->ledRequestIndex, c.led);
  uint8_t control = boardRegister(session, 0x17);
  session.ports();
  tick();
  EXPECT_EQ(session.board().snapshot().leds, (std::array<uint8_t, 2>{c.bank0, c.bank1}));
  EXPECT_EQ(session.fdo()->ledRequestIndex, -1);
  EXPECT_EQ(boardRegister(session, 0x17), control | 0x20);

  std::string bank0Select = hex(control & ~0x20u), bank1Select = hex(control | 0x20u);
  EXPECT_TRUE(containsInOrder(
      session.portStrings(),
      {"in8 reg 0x17 " + hex(control), "out8 reg 0x17 " + bank0Select, "in8 reg 0x16 0x0",
       "out8 reg 0x17 " + bank1Select, "in8 reg 0x16 0x20", "out8 reg 0x17 " + bank0Select,
       "out8 reg 0x16 " + hex(c.bank0), "out8 reg 0x17 " + bank1Select, "out8 reg 0x16 " + hex(c.bank1)}));
}

INSTANTIATE_TEST_SUITE_P(States, LedRequest,
                         ::testing::Values(LedCase{2, 0, 0x04, 0x24}, LedCase{2, 1, 0x00, 0x24},
                                           LedCase{2, 2, 0x04, 0x20}, LedCase{5, 0, 0x20, 0x20},
                                           LedCase{0, 2, 0x01, 0x20}),
                         [](const auto& info) {
                           return "led" + std::to_string(info.param.led) + "_state" +
                                  std::to_string(info.param.state);
                         });

}  // namespace
}  // namespace vek::test
