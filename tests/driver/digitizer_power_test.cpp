// The digitizer recording when the device leaves D0. The harvest thread
// reads the board FIFO under the poll interrupt's lock; once D0 exit has
// begun the interrupts are disconnected, and a thread that goes on sampling
// takes that lock from a disconnected interrupt (a verifier report) and
// reads a board that is powering down. The driver pauses the harvest
// before the interrupts go and lets it go on once they are back (found by
// the fault sweep: a failed request to stop the recording, then stop).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/digitizer_session.h"

namespace vek::test {
namespace {

// Resumes and reads the harvested count at once.
uint32_t readStatsAfterResume(DriverSession& session) {
  session.advanceMs(20);
  EXPECT_EQ(session.resume(), STATUS_SUCCESS);
  return readStats(session).samplesHarvested;
}

TEST(DigitizerPower, LeavingD0WhileRecordingPausesTheHarvestAndResumeGoesOn) {
  for (bool sleepFirst : {true, false}) {
    DriverSession session;
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    ASSERT_EQ(session.open(), STATUS_SUCCESS);
    startSampling(session);
    session.advanceMs(5);
    if (sleepFirst) {
      EXPECT_NO_THROW(session.sleep());
      const uint32_t harvested = readStatsAfterResume(session);
      EXPECT_NO_THROW(session.advanceMs(10));
      EXPECT_GT(readStats(session).samplesHarvested, harvested) << "sampling goes on after resume";
    }
    EXPECT_NO_THROW(session.stop());
  }
}

// A pass that never ends (its mark left set) holds D0 exit for the pause's
// bound, one second, and no longer: the bound is time, not a count of 1 ms
// waits, each of which lasts a clock tick on Windows (1,000 of them would
// be 15.6 s at the default tick). A raised resolution and ideal time give
// the same bound.
TEST(DigitizerPower, APassThatNeverEndsHoldsD0ExitForASecond) {
  for (uint64_t tickNs : {host::kWindowsClockTickNs, uint64_t(1'000'000), uint64_t(0)}) {
    SCOPED_TRACE(tickNs);
    SessionOptions options;
    options.platform.clockTickNs = tickNs;
    DriverSession session(options);
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    session.advanceMs(3);
    session.log();
    session.fdo()->harvestSampling = 1;
    const uint64_t before = session.now();
    EXPECT_EQ(session.sleep(), STATUS_SUCCESS);
    const uint64_t took = session.now() - before;
    EXPECT_GE(took, 1'000'000'000u);
    EXPECT_LE(took, 1'000'000'000u + tickNs + 2'000'000u);
    const std::vector<std::string> log = session.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "VEK320 - harvest pass still running at D0 exit"), log.end());
    session.fdo()->harvestSampling = 0;
    EXPECT_EQ(session.resume(), STATUS_SUCCESS);
    EXPECT_EQ(session.stop(), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace vek::test
