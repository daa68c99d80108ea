// RF reader requests and the register write-request ring they post into.
// The poll path that applies the ring is not built yet, so every posted
// entry stays where the request put it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/fdo_data.h"
#include "tests/driver/session.h"

namespace vek::test {
namespace {

class RfBoards : public ::testing::TestWithParam<uint8_t> {};

// The file open posted entry 0; the readers' requests follow it. The RF
// requests do not depend on the board.
TEST_P(RfBoards, OnAndOffPostTheReaderNibble) {
  Session session(GetParam());
  session.ok("start");
  session.ok("open");
  ASSERT_EQ(session.fdo("appWriteRequestWriteIndex"), 1);
  session.log();

  EXPECT_EQ(session.ok("ioctl SET_RF_CONTROL_MASK in=05000000")["status"], kStatusSuccess);
  EXPECT_EQ(session.ok("ioctl SET_RF_STATE in=01")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("readersOn"), 1);
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), 2);
  EXPECT_EQ(writeRequestEntry(session, 1), (WriteRequestEntry{1, 0xF0, 0x05}));
  // The outputs wait for the poll path: the mask set and the on request
  // wrote nothing.
  EXPECT_EQ(session.ok("board")["regs"][1], 0);

  // Any nonzero byte means on; zero means off.
  session.ok("ioctl SET_RF_STATE in=00");
  session.ok("ioctl SET_RF_STATE in=80");
  EXPECT_EQ(session.fdo("readersOn"), 1);
  session.ok("ioctl SET_RF_STATE in=00");
  EXPECT_EQ(session.fdo("readersOn"), 0);
  EXPECT_EQ(writeRequestEntry(session, 2), (WriteRequestEntry{1, 0xF0, 0x00}));
  EXPECT_EQ(writeRequestEntry(session, 3), (WriteRequestEntry{1, 0xF0, 0x05}));
  EXPECT_EQ(writeRequestEntry(session, 4), (WriteRequestEntry{1, 0xF0, 0x00}));
  EXPECT_EQ(session.log(), (std::vector<std::string>{
                               "ioctl: IOCTL_VEK_SET_RF_STATE", "RF ON request: or=0x05, and=0xf0",
                               "ioctl: IOCTL_VEK_SET_RF_STATE", "RF OFF request: or=0x00, and=0xf0",
                               "ioctl: IOCTL_VEK_SET_RF_STATE", "RF ON request: or=0x05, and=0xf0",
                               "ioctl: IOCTL_VEK_SET_RF_STATE", "RF OFF request: or=0x00, and=0xf0"}));
}

INSTANTIATE_TEST_SUITE_P(Boards, RfBoards, ::testing::Values(0x90, 0x01, 0x6F, 0x42),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return "byte_" + std::to_string(info.param);
                         });

// The state query answers from the register image ANDed with the mask,
// neither from readersOn nor from the port.
TEST(RfState, AnswersFromTheImageAndTheMask) {
  Session session;
  session.ok("start");
  session.ok("open");
  session.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  session.ok("ioctl SET_RF_STATE in=01");
  // readersOn is 1, but the image still holds the readers off.
  EXPECT_EQ(session.ok("ioctl GET_RF_STATE out=1")["out"], "00");

  // A train start switches the readers on directly: the image takes the mask.
  Session train;
  train.ok("start");
  train.ok("open");
  train.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  train.ok("ioctl SET_IRQ_RECORDS_DISABLED in=00");
  train.ok("ioctl SET_READY in=01");
  train.ok("irq a");
  ASSERT_EQ(train.fdo("portShadow[1]"), 0x05);
  train.ports();
  Json on = train.ok("ioctl GET_RF_STATE out=4");
  EXPECT_EQ(on["status"], kStatusSuccess);
  EXPECT_EQ(on["info"], 1);
  EXPECT_EQ(on["out"], "01");
  // A mask that shares no bit with the image: off, though the port is on.
  train.ok("ioctl SET_RF_CONTROL_MASK in=0a000000");
  EXPECT_EQ(train.ok("ioctl GET_RF_STATE out=1")["out"], "00");
  train.ok("ioctl SET_RF_CONTROL_MASK in=04000000");
  EXPECT_EQ(train.ok("ioctl GET_RF_STATE out=1")["out"], "01");
  // None of this read or wrote the board.
  EXPECT_TRUE(train.ports().empty());
}

TEST(RfMask, StoresTheLowByteAndKeepsItOnAShortInput) {
  Session session;
  session.ok("start");
  session.ok("open");
  EXPECT_EQ(session.ok("ioctl SET_RF_CONTROL_MASK in=ff010000")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("rfControlMask"), 0xFF);
  EXPECT_EQ(session.ok("ioctl GET_RF_CONTROL_MASK out=4")["out"], "ff000000");
  // The whole byte is ORed in when the readers go on, bits 4-7 included.
  session.ok("ioctl SET_RF_STATE in=01");
  EXPECT_EQ(writeRequestEntry(session, 1), (WriteRequestEntry{1, 0xF0, 0xFF}));

  session.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  Json refused = session.ok("ioctl SET_RF_CONTROL_MASK in=0a00");
  EXPECT_EQ(refused["status"], kStatusBufferTooSmall);
  EXPECT_EQ(session.fdo("rfControlMask"), 0x05);
  EXPECT_EQ(session.ok("ioctl GET_RF_CONTROL_MASK out=8")["out"], "05000000");
  // A failed on request posts nothing and leaves readersOn alone.
  session.ok("ioctl SET_RF_STATE in=00");
  long long writeIndex = session.fdo("appWriteRequestWriteIndex");
  EXPECT_EQ(session.ok("ioctl SET_RF_STATE")["status"], kStatusBufferTooSmall);
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), writeIndex);
  EXPECT_EQ(session.fdo("readersOn"), 0);
}

// The ring holds 19 entries; a full ring drops the newest request and
// keeps every pending one.
TEST(WriteRequestRing, FullRingDropsTheNewest) {
  Session session;
  session.ok("start");
  session.ok("open");
  session.ok("ioctl SET_RF_CONTROL_MASK in=05000000");
  for (int i = 0; i < 25; i++) {
    ASSERT_EQ(session.ok(i % 2 == 0 ? "ioctl SET_RF_STATE in=01" : "ioctl SET_RF_STATE in=00")["status"], kStatusSuccess);
  }
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), 19);
  EXPECT_EQ(session.fdo("appWriteRequestReadIndex"), 0);
  EXPECT_EQ(session.fdo("appWriteRequestDropCount"), 7);
  // The open's entry is still first, the 18 requests that fitted follow.
  EXPECT_EQ(writeRequestEntry(session, 0), (WriteRequestEntry{6, 0xFF, 0xE0}));
  for (int i = 1; i < 19; i++) {
    EXPECT_EQ(writeRequestEntry(session, i), (WriteRequestEntry{1, 0xF0, i % 2 == 1 ? 0x05 : 0x00})) << i;
  }
  EXPECT_EQ(writeRequestEntry(session, 19), (WriteRequestEntry{0, 0, 0}));
  // The last request still changed readersOn: only the register update
  // was lost.
  EXPECT_EQ(session.fdo("readersOn"), 1);
}

}  // namespace
}  // namespace vek::test
