// Direct board register requests: register updates posted to the
// write-request ring, the clock read, the clock-rate and 0x17 bit 1
// controls, the segment levels on 0x1F, registers 0x10/0x11 and the board
// counter behind its hold bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/driver/session.h"

namespace vek::test {
namespace {

// The entry the last request posted (the open's entry is at 0).
WriteRequestEntry lastPosted(Session& session) { return writeRequestEntry(session, session.fdo("appWriteRequestWriteIndex") - 1); }

std::string hex(unsigned v) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", v);
  return text;
}

struct WriteCase {
  const char* input;  // registerOffset (LE), andMask, orMask
  bool posted;
  WriteRequestEntry entry;
};

// Registers 1, 19, 21, 22 and 23 are posted as given; 2 and 6 keep their
// low nibble; every other offset, all 16 bits of it, is refused.
TEST(WriteRegister, PostsAdjustsOrRefuses) {
  const std::vector<WriteCase> rows = {
      {"01000f05", true, {1, 0x0F, 0x05}},   {"13000020", true, {19, 0x00, 0x20}},
      {"1500aa55", true, {21, 0xAA, 0x55}},  {"16000001", true, {22, 0x00, 0x01}},
      {"1700fb04", true, {23, 0xFB, 0x04}},  {"020000ff", true, {2, 0x0F, 0xF0}},
      {"0600300f", true, {6, 0x3F, 0x00}},   {"0600f0f0", true, {6, 0xFF, 0xF0}},
      {"0000ff01", false, {}},               {"0300ff01", false, {}},
      {"0400ff01", false, {}},               {"0500ff01", false, {}},
      {"0700ff01", false, {}},               {"1400ff01", false, {}},
      {"1800ff01", false, {}},               {"1f00ff01", false, {}},
      {"2000ff01", false, {}},               {"0101ff01", false, {}},
      {"ffffff01", false, {}},
  };
  for (const auto& row : rows) {
    Session session;
    opened(session);
    session.ports();
    Json answer = session.ok(std::string("ioctl WRITE_REGISTER in=") + row.input);
    EXPECT_EQ(answer["status"], row.posted ? kStatusSuccess : kStatusInvalidParameter) << row.input;
    EXPECT_EQ(answer["info"], 0) << row.input;
    EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), row.posted ? 2 : 1) << row.input;
    if (row.posted) {
      EXPECT_EQ(writeRequestEntry(session, 1), row.entry) << row.input;
    }
    // Posted, not written: the poll path applies the ring.
    EXPECT_TRUE(session.ports().empty()) << row.input;
  }
}

// Two clock reads across the wrap: the second reply's wrap count is one
// higher. The reply names the latch register the status byte chose.
TEST(ReadClock, CountsTheWrapAndNamesTheLatch) {
  Session session;
  opened(session);
  session.ok("input clock=0xfffffff0");
  Json before = session.ok("ioctl READ_CLOCK out=12");
  EXPECT_EQ(before["status"], kStatusSuccess);
  EXPECT_EQ(before["info"], 12);
  EXPECT_EQ(before["out"], "f0ffffff0200000000000000");
  session.ok("advance 1ms");  // 50 ticks
  Json after = session.ok("ioctl READ_CLOCK out=16");
  EXPECT_EQ(after["info"], 12);
  std::string out = after["out"];
  EXPECT_EQ(out.substr(8), "0200000001000000");
  EXPECT_EQ(session.fdo("clockWrapCount"), 1);
  // A third read without a wrap keeps the count.
  Json again = session.ok("ioctl READ_CLOCK out=12");
  EXPECT_EQ(std::string(again["out"]).substr(16), "01000000");

  // Status bit 1 set: the latch at 0x08; bits 0 and 1 set pulse 0x06 bit 1
  // first, leaving the image as it was.
  session.ok("input status=0x03 clock=0x100");
  long long shadow6 = session.fdo("portShadow[6]");
  session.ports();
  Json latch1 = session.ok("ioctl READ_CLOCK out=12");
  EXPECT_EQ(latch1["out"], "000100000100000001000000");
  EXPECT_EQ(accessStrings(session.ports()),
            (std::vector<std::string>{"in8 reg 0x4 0x3", "out8 reg 0x6 " + hex(unsigned(shadow6) | 2),
                                      "out8 reg 0x6 " + hex(unsigned(shadow6)), "in8 reg 0x5 0xf3",
                                      "out8 reg 0x5 0xff", "out8 reg 0x5 0xf3", "in32 reg 0x8 0x100"}));
  EXPECT_EQ(session.fdo("portShadow[6]"), shadow6);
}

// The clock mode changes at once in the driver; the board's rate bit goes
// through the ring.
TEST(ClockMode, ChangesAtOnceAndPostsBitTwoOf0x17) {
  Session session;
  opened(session);
  EXPECT_EQ(session.ok("ioctl SET_CLOCK_MODE in=01000000")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("clockMode"), 1);
  EXPECT_EQ(lastPosted(session), (WriteRequestEntry{23, 0xFF, 0x04}));
  EXPECT_EQ(session.ok("ioctl GET_CLOCK_MODE out=4")["out"], "01000000");

  EXPECT_EQ(session.ok("ioctl SET_CLOCK_MODE in=02000000")["status"], kStatusInvalidParameter);
  EXPECT_EQ(session.fdo("clockMode"), 1);
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), 2);

  EXPECT_EQ(session.ok("ioctl SET_CLOCK_MODE in=00000000")["status"], kStatusSuccess);
  EXPECT_EQ(session.fdo("clockMode"), 0);
  EXPECT_EQ(lastPosted(session), (WriteRequestEntry{23, 0xFB, 0x00}));
}

TEST(ClockMode, RefusedOnTheOriginalBoard) {
  Session session(0x6F);
  opened(session);
  EXPECT_EQ(session.ok("ioctl SET_CLOCK_MODE in=01000000")["status"], "0xc0000010");
  EXPECT_EQ(session.fdo("clockMode"), 0);
  EXPECT_EQ(session.fdo("appWriteRequestWriteIndex"), 1);
}

TEST(Reg17Bit1, PostsSetOrClear) {
  Session session;
  opened(session);
  session.ok("ioctl SET_REG17_BIT1 in=80");
  EXPECT_EQ(lastPosted(session), (WriteRequestEntry{23, 0xFF, 0x02}));
  session.ok("ioctl SET_REG17_BIT1 in=00");
  EXPECT_EQ(lastPosted(session), (WriteRequestEntry{23, 0xFD, 0x00}));
}

// The levels are read-modify-write of 0x1F itself, one request after the
// other from the power-on value 0xC0; the image is not updated.
TEST(SegmentLevel, SetsAndClearsItsBitsOn0x1F) {
  struct Row {
    const char* input;  // segment, level
    unsigned before, after;
  };
  const std::vector<Row> rows = {
      {"00000c00", 0xC0, 0xC1},  // segment 0, 12
      {"01000c00", 0xC1, 0xC9},  // segment 1, 12
      {"0100f4ff", 0xC9, 0xE1},  // segment 1, -12: 0x08 becomes 0x20
      {"0000f4ff", 0xE1, 0xE4},  // segment 0, -12
      {"00000000", 0xE4, 0xE0},  // segment 0, 0: bits 0 and 2 only
      {"01000000", 0xE0, 0xC0},  // segment 1, 0
  };
  Session session;
  opened(session);
  long long shadow = session.fdo("portShadow[31]");
  session.ports();
  for (const auto& row : rows) {
    EXPECT_EQ(session.ok(std::string("ioctl SET_SEGMENT_LEVEL in=") + row.input)["status"], kStatusSuccess) << row.input;
    EXPECT_EQ(accessStrings(session.ports()),
              (std::vector<std::string>{"in8 reg 0x1f " + hex(row.before), "out8 reg 0x1f " + hex(row.after)}))
        << row.input;
    EXPECT_EQ(session.ok("board")["regs"][31], row.after) << row.input;
  }
  EXPECT_EQ(session.fdo("portShadow[31]"), shadow);

  for (const char* refused : {"02000c00", "00000500", "0000ffff", "00000d00", "0000f3ff"}) {
    EXPECT_EQ(session.ok(std::string("ioctl SET_SEGMENT_LEVEL in=") + refused)["status"], kStatusInvalidParameter)
        << refused;
  }
  EXPECT_TRUE(session.ports().empty());
}

TEST(Registers10And11, ReadBothIntoTheFirstTwoBytes) {
  Session session;
  opened(session);
  session.ok("input reg10=0x12 reg11=0xab");
  session.ports();
  Json answer = session.ok("ioctl GET_REGISTERS_10_11 out=8");
  EXPECT_EQ(answer["status"], kStatusSuccess);
  EXPECT_EQ(answer["info"], 6);
  EXPECT_EQ(answer["out"], "12ab00000000");
  EXPECT_EQ(accessStrings(session.ports()), (std::vector<std::string>{"in8 reg 0x11 0xab", "in8 reg 0x10 0x12"}));

  Json refused = session.ok("ioctl GET_REGISTERS_10_11 out=4");
  EXPECT_EQ(refused["status"], kStatusBufferTooSmall);
  EXPECT_TRUE(session.ports().empty());
  EXPECT_EQ(session.ok("ioctl GET_REGISTERS_10_11 out=6")["out"], "12ab00000000");
}

// The counter is read with the hold bit of 0x1F set, the rest of a longer
// buffer zeroed; a buffer under 4 bytes fails without touching the board.
TEST(BoardCounter, ReadsUnderTheHoldIntoBuffersOfAnyLength) {
  struct Row {
    unsigned out;
    const char* status;
    unsigned info;
    const char* reply;
  };
  const std::vector<Row> rows = {{4, kStatusSuccess, 4, "78563412"},
                                 {8, kStatusSuccess, 8, "7856341200000000"},
                                 {5, kStatusSuccess, 5, "7856341200"},
                                 {2, kStatusBufferTooSmall, 2, ""},
                                 {0, kStatusBufferTooSmall, 0, ""}};
  for (const auto& row : rows) {
    Session session;
    opened(session);
    session.ok("input counter=0x12345678");
    // Leave 0x1F with a level bit set, so the hold keeps the other bits.
    session.ok("ioctl SET_SEGMENT_LEVEL in=00000c00");
    session.ports();
    Json answer = session.ok("ioctl GET_BOARD_COUNTER out=" + std::to_string(row.out));
    EXPECT_EQ(answer["status"], row.status) << row.out;
    EXPECT_EQ(answer["info"], row.info) << row.out;
    EXPECT_EQ(answer["out"], row.reply) << row.out;
    std::vector<std::string> expected;
    if (std::string(row.status) == kStatusSuccess) {
      expected = {"in8 reg 0x1f 0xc1", "out8 reg 0x1f 0xc3", "in16 reg 0x18 0x5678", "in16 reg 0x1a 0x1234",
                  "out8 reg 0x1f 0xc1"};
    }
    EXPECT_EQ(accessStrings(session.ports()), expected) << row.out;
    if (std::string(row.status) == kStatusSuccess) {
      EXPECT_EQ(session.fdo("portShadow[31]"), 0xC1);
    }
  }
}

}  // namespace
}  // namespace vek::test
