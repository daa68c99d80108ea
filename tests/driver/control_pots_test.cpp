// Potentiometer set, step and centre requests, checked against the wiper
// positions the board model's devices reach by themselves, and against the
// driver's own record of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/driver/session.h"

namespace vek::test {
namespace {


const char* const kPotNames[3] = {"gain", "threshold", "null"};

// Segment (USHORT) and value (SHORT), little-endian.
std::string potInput(int segment, int value) {
  char text[16];
  snprintf(text, sizeof text, "%02x%02x%02x%02x", segment & 0xFF, (segment >> 8) & 0xFF, value & 0xFF,
           (value >> 8) & 0xFF);
  return text;
}

long long recorded(Session& session, int pot, int segment) {
  return session.fdo("potPosition[" + std::to_string(pot) + "][" + std::to_string(segment) + "]");
}

struct Wipers {
  int device[3][2];
};

Wipers wipers(Session& session) {
  Json pots = session.ok("board")["pots"];
  Wipers w{};
  for (int pot = 0; pot < 3; pot++) {
    for (int segment = 0; segment < 2; segment++) w.device[pot][segment] = pots[kPotNames[pot]][segment];
  }
  return w;
}

struct SetCase {
  const char* code;
  int pot;
  int segment;
  int value;
};

class PotSet : public ::testing::TestWithParam<SetCase> {};

// A set lands gain and threshold devices exactly on the value, and the
// record and the position query agree with them; segment 2 moves both
// devices of the pot together and nothing else.
TEST_P(PotSet, DeviceRecordAndQueryAgree) {
  const SetCase& c = GetParam();
  Session session;
  opened(session);
  Wipers before = wipers(session);
  EXPECT_EQ(session.ok(std::string("ioctl ") + c.code + " in=" + potInput(c.segment, c.value))["status"], kStatusSuccess);
  Wipers after = wipers(session);
  for (int pot = 0; pot < 3; pot++) {
    for (int segment = 0; segment < 2; segment++) {
      bool target = pot == c.pot && (c.segment == 2 || c.segment == segment);
      int expected = target ? c.value : before.device[pot][segment];
      EXPECT_EQ(after.device[pot][segment], expected) << kPotNames[pot] << " " << segment;
      if (target) {
        EXPECT_EQ(recorded(session, pot, segment), c.value) << kPotNames[pot] << " " << segment;
        const char* query = pot == 0 ? "GET_GAIN" : "GET_THRESHOLD";
        Json answer = session.ok(std::string("ioctl ") + query + " in=" + potInput(segment, 0) + " out=4");
        EXPECT_EQ(answer["out"], potInput(segment, c.value));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Values, PotSet,
                         ::testing::Values(SetCase{"SET_GAIN", 0, 0, 30}, SetCase{"SET_GAIN", 0, 1, 0},
                                           SetCase{"SET_GAIN", 0, 1, 99}, SetCase{"SET_GAIN", 0, 2, 30},
                                           SetCase{"SET_THRESHOLD", 1, 0, 1}, SetCase{"SET_THRESHOLD", 1, 1, 98},
                                           SetCase{"SET_THRESHOLD", 1, 2, 77}),
                         [](const ::testing::TestParamInfo<SetCase>& info) {
                           return std::string(info.param.code) + "_seg" + std::to_string(info.param.segment) + "_" +
                                  std::to_string(info.param.value);
                         });

// Segment 2 selects both devices of the pot with one mask on 0x05: the
// counted pulses are written with bits 4 and 6 (gain) low together.
TEST(PotSegmentBoth, OneSelectMovesBothGainDevices) {
  Session session;
  opened(session);
  session.ports();
  session.ok("ioctl SET_GAIN in=" + potInput(2, 3));
  auto accesses = accessStrings(session.ports());
  // 99 pulses down with direction low, then 3 up with direction high; each
  // pulse is clock high then clock low, selects 0xA0.
  EXPECT_EQ(std::count(accesses.begin(), accesses.end(), "out8 reg 0x5 0xa1"), 99);
  EXPECT_EQ(std::count(accesses.begin(), accesses.end(), "out8 reg 0x5 0xa3"), 3);
  EXPECT_EQ(std::count(accesses.begin(), accesses.end(), "out8 reg 0x5 0xa2"), 4);  // set-up and 3 falling edges
}

struct NullCase {
  const char* request;
  int segment;
  int device;    // where the null device lands
  int recorded;  // what the driver records
};

class NullPot : public ::testing::TestWithParam<NullCase> {};

// The null devices are selected on 0x1F while the 0x05 set-up write lowers
// the clock, which steps them once in the direction left over (up): a set
// to v lands on v + 1 for 1 <= v <= 98, a step of n moves n + 1.
TEST_P(NullPot, LandsWhereTheEdgeClockedDeviceGoes) {
  const NullCase& c = GetParam();
  Session session;
  opened(session);
  EXPECT_EQ(session.ok(std::string("ioctl ") + c.request)["status"], kStatusSuccess);
  Wipers w = wipers(session);
  EXPECT_EQ(w.device[2][c.segment], c.device);
  EXPECT_EQ(w.device[2][1 - c.segment], 0);
  EXPECT_EQ(recorded(session, 2, c.segment), c.recorded);
  EXPECT_EQ(recorded(session, 2, 1 - c.segment), 0);
  // Gain and threshold stayed where centring left them.
  for (int pot = 0; pot < 2; pot++) {
    for (int segment = 0; segment < 2; segment++) EXPECT_EQ(w.device[pot][segment], 50);
  }
  Json query = session.ok("ioctl GET_NULL in=" + potInput(c.segment, 0) + " out=4");
  EXPECT_EQ(query["out"], potInput(c.segment, c.recorded));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NullPot,
    ::testing::Values(NullCase{"SET_NULL in=00000500", 0, 6, 5}, NullCase{"SET_NULL in=01000100", 1, 2, 1},
                      NullCase{"SET_NULL in=01006200", 1, 99, 98}, NullCase{"SET_NULL in=00006300", 0, 99, 99},
                      NullCase{"SET_NULL in=00000000", 0, 0, 0}, NullCase{"STEP_NULL in=00000400", 0, 5, 4},
                      NullCase{"STEP_NULL in=0100fdff", 1, 0, -3}),
    [](const ::testing::TestParamInfo<NullCase>& info) {
      std::string name = info.param.request;
      std::replace(name.begin(), name.end(), ' ', '_');
      std::replace(name.begin(), name.end(), '=', '_');
      return name;
    });

// Stepping the null pot of segment 1: 0x1F carries bit 7 low and bit 6
// high during the steps, both high afterwards; bits 0-5 keep what the port
// held.
TEST(NullPotSelect, Segment1OnBit7KeepingTheLowBits) {
  Session session;
  opened(session);
  session.ok("ioctl SET_SEGMENT_LEVEL in=01000c00");  // 0x1F = 0xC8
  session.ports();
  session.ok("ioctl STEP_NULL in=" + potInput(1, 2));
  std::vector<std::string> on1F;
  for (const auto& access : accessStrings(session.ports())) {
    if (access.find(" reg 0x1f ") != std::string::npos) on1F.push_back(access);
  }
  EXPECT_EQ(on1F, (std::vector<std::string>{"in8 reg 0x1f 0xc8", "out8 reg 0x1f 0x48", "in8 reg 0x1f 0x48",
                                            "out8 reg 0x1f 0xc8"}));
  EXPECT_EQ(session.fdo("portShadow[31]"), 0xC8);
  EXPECT_EQ(wipers(session).device[2][1], 3);
}

// The null pots have no both-segments select: the step routine refuses
// segment 2 and nothing moves, while the handlers record the positions.
TEST(NullPotSelect, Segment2MovesNothingButIsRecorded) {
  Session session;
  opened(session);
  session.log();
  session.ports();
  EXPECT_EQ(session.ok("ioctl SET_NULL in=" + potInput(2, 7))["status"], kStatusSuccess);
  EXPECT_EQ(recorded(session, 2, 0), 7);
  EXPECT_EQ(recorded(session, 2, 1), 7);
  Wipers w = wipers(session);
  EXPECT_EQ(w.device[2][0], 0);
  EXPECT_EQ(w.device[2][1], 0);
  EXPECT_TRUE(session.ports().empty());
  EXPECT_EQ(session.log(), (std::vector<std::string>{"Adjust: seg:2, val:7",
                                                     "stepping digi pots- pot: 2, segment: 2, count: -99",
                                                     "Invalid segment 2 for NULL pot 2, max 1",
                                                     "stepping digi pots- pot: 2, segment: 2, count: 7",
                                                     "Invalid segment 2 for NULL pot 2, max 1"}));
}

// Steps add to the record without limit; the devices stop at their ends.
TEST(PotStep, RecordIsNotLimitedDevicesAre) {
  struct Row {
    const char* code;
    int pot, segment, count;
    int device[2];  // the pot's two devices afterwards
    int record[2];
  };
  const std::vector<Row> rows = {
      {"STEP_GAIN", 0, 0, 5, {55, 50}, {55, 50}},         {"STEP_GAIN", 0, 1, 99, {50, 99}, {50, 149}},
      {"STEP_THRESHOLD", 1, 0, -99, {0, 50}, {-49, 50}},  {"STEP_THRESHOLD", 1, 2, -7, {43, 43}, {43, 43}},
      {"STEP_GAIN", 0, 2, 12, {62, 62}, {62, 62}},
  };
  for (const auto& row : rows) {
    Session session;
    opened(session);
    EXPECT_EQ(session.ok(std::string("ioctl ") + row.code + " in=" + potInput(row.segment, row.count))["status"],
              kStatusSuccess);
    Wipers w = wipers(session);
    for (int segment = 0; segment < 2; segment++) {
      EXPECT_EQ(w.device[row.pot][segment], row.device[segment]) << row.code << " " << row.count;
      EXPECT_EQ(recorded(session, row.pot, segment), row.record[segment]) << row.code << " " << row.count;
      EXPECT_EQ(w.device[1 - row.pot][segment], 50) << row.code << " " << row.count;
    }
  }
}

// Out-of-range requests move nothing and record nothing; the range ends
// themselves are accepted.
TEST(PotRanges, RefusedRequestsTouchNothing) {
  struct Row {
    const char* code;
    int segment, value;
    const char* status;
  };
  const std::vector<Row> rows = {
      {"SET_GAIN", 0, 100, kStatusInvalidParameter},      {"SET_GAIN", 0, -1, kStatusInvalidParameter},
      {"SET_THRESHOLD", 3, 10, kStatusInvalidParameter},  {"SET_NULL", 3, 10, kStatusInvalidParameter},
      {"STEP_GAIN", 0, 100, kStatusInvalidParameter},     {"STEP_GAIN", 0, -100, kStatusInvalidParameter},
      {"STEP_THRESHOLD", 3, 1, kStatusInvalidParameter},  {"STEP_NULL", 0, 100, kStatusInvalidParameter},
      {"STEP_GAIN", 1, 99, kStatusSuccess},               {"STEP_THRESHOLD", 0, -99, kStatusSuccess},
      {"SET_GAIN", 1, 99, kStatusSuccess},                {"SET_THRESHOLD", 0, 0, kStatusSuccess},
  };
  for (const auto& row : rows) {
    Session session;
    opened(session);
    session.ports();
    std::string request = std::string("ioctl ") + row.code + " in=" + potInput(row.segment, row.value);
    EXPECT_EQ(session.ok(request)["status"], row.status) << request;
    if (std::string(row.status) == kStatusSuccess) continue;
    EXPECT_TRUE(session.ports().empty()) << request;
    Wipers w = wipers(session);
    for (int pot = 0; pot < 3; pot++) {
      for (int segment = 0; segment < 2; segment++) {
        int initial = pot == 2 ? 0 : 50;
        EXPECT_EQ(w.device[pot][segment], initial) << request;
        EXPECT_EQ(recorded(session, pot, segment), initial) << request;
      }
    }
  }
}

// A step of 0 prints its trace lines and touches no register.
TEST(PotStep, ZeroTouchesNoRegister) {
  Session session;
  opened(session);
  session.log();
  session.ports();
  EXPECT_EQ(session.ok("ioctl STEP_THRESHOLD in=" + potInput(1, 0))["status"], kStatusSuccess);
  EXPECT_TRUE(session.ports().empty());
  EXPECT_EQ(recorded(session, 1, 1), 50);
  EXPECT_EQ(session.log(), (std::vector<std::string>{"HandleStepPot:IOCTL_VEK_STEP_THRESHOLD", "HandleStepPot:seg 1",
                                                     "HandleStepPot:adj 0", "IOCTL_VEK_STEP_THRESHOLD: seg:1, counts:0",
                                                     "stepping digi pots- pot: 1, segment: 1, count: 0"}));
}

// Centring brings gain and threshold back to 50, device and record alike,
// and leaves the null pots where they were.
TEST(PotCentre, GainAndThresholdBackTo50NullKept) {
  Session session;
  opened(session);
  session.ok("ioctl SET_GAIN in=" + potInput(0, 10));
  session.ok("ioctl STEP_THRESHOLD in=" + potInput(2, 30));
  session.ok("ioctl SET_NULL in=" + potInput(1, 20));
  EXPECT_EQ(session.ok("ioctl CENTER_POTS")["status"], kStatusSuccess);
  Wipers w = wipers(session);
  for (int segment = 0; segment < 2; segment++) {
    for (int pot = 0; pot < 2; pot++) {
      EXPECT_EQ(w.device[pot][segment], 50);
      EXPECT_EQ(recorded(session, pot, segment), 50);
    }
  }
  EXPECT_EQ(w.device[2][1], 21);
  EXPECT_EQ(recorded(session, 2, 1), 20);
  EXPECT_EQ(w.device[2][0], 0);
}

}  // namespace
}  // namespace vek::test
