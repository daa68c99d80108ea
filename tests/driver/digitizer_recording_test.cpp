// Recordings of minutes with the board's ramp input, written to a file while
// sampling goes on: every sample the board took is in the file, still in the
// board FIFO, or counted as dropped.
#include <gtest/gtest.h>

#include <numeric>

#include "digitizer/digitizer.h"
#include "tests/support/digitizer_session.h"

namespace vek::test {
namespace {

struct RecordingCase {
  const char* name;
  ULONG rateReg;
  ULONG hz;
  unsigned seconds;
  // Seconds at which the application writes everything held; a pause
  // longer than the ring holds makes the ring drop its oldest samples.
  std::vector<unsigned> writesAt;
  bool ringOverflows;
};

void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }

class DigitizerRecording : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(DigitizerRecording, EverySampleIsInTheFileOrCounted) {
  const RecordingCase& c = GetParam();
  DriverSession session;
  opened(session);
  startSampling(session, c.rateReg);
  ASSERT_EQ(session.fdo()->digitizer.sampleRateHz, c.hz);

  unsigned elapsed = 0;
  for (unsigned at : c.writesAt) {
    session.advanceMs(uint64_t(at - elapsed) * 1000);
    elapsed = at;
    // The ring is taken from a harvest thread that is sampling: the writer
    // waits for its burst, well within the time-out.
    Reply reply = writeFile(session, "recording.bin", VEK_DIG_WRITE_ALL_MS);
    ASSERT_EQ(reply.status, STATUS_SUCCESS) << "at " << at << " s";
    EXPECT_GT(reply.as<ULONG>(), 0u);
  }
  session.advanceMs(uint64_t(c.seconds - elapsed) * 1000);
  stopSampling(session);
  ASSERT_EQ(writeFile(session, "recording.bin", VEK_DIG_WRITE_ALL_MS).status, STATUS_SUCCESS);
  EXPECT_EQ(readULong(session, IOCTL_VEK_GET_DIG_SAMPLES_IN_BUFFER), 0u);

  std::vector<SampleBlock> blocks = readSampleFile(hostPath(session, "recording.bin"));
  std::vector<uint16_t> inFile;
  for (size_t i = 0; i < blocks.size(); i++) {
    inFile.insert(inFile.end(), blocks[i].samples.begin(), blocks[i].samples.end());
    EXPECT_EQ(blocks[i].header.rateReg, c.rateReg);
    if (i > 0) {
      ASSERT_EQ(blocks[i].header.startMs, blocks[i - 1].header.endMs) << "block " << i << " is not linked";
    }
  }

  DIGITIZER_STATISTICS stats = readStats(session);
  size_t inFifo = session.board().snapshot().fifo;
  double sampledSeconds = double(stats.samplingStopTime - stats.samplingStartTime) / double(session.counterFrequencyHz());
  double produced = sampledSeconds * c.hz;
  EXPECT_NEAR(double(inFile.size() + inFifo + stats.ringOverflows), produced, 1.0);
  EXPECT_EQ(stats.fifoStatusBit3Count, 0u);  // the board FIFO never lost one
  EXPECT_EQ(stats.samplesStored, inFile.size() + stats.ringOverflows);
  EXPECT_EQ(uint64_t(stats.fileWordsWritten) * 2,
            uint64_t(inFile.size()) * 2 + uint64_t(stats.blockHeadersWritten) * 16);
  EXPECT_EQ(inFile.front(), 0);

  std::vector<size_t> breaks = rampBreaks(inFile);
  if (c.ringOverflows) {
    EXPECT_GT(stats.ringOverflows, 0u);
    EXPECT_EQ(readULong(session, IOCTL_VEK_GET_DIG_FLAGS) & DIGITIZER_FLAG_RING_OVERFLOW,
              DIGITIZER_FLAG_RING_OVERFLOW);
    EXPECT_EQ(breaks.size(), 1u);  // the dropped stretch, and nothing else
  } else {
    EXPECT_EQ(stats.ringOverflows, 0u);
    EXPECT_EQ(breaks, std::vector<size_t>{});
    EXPECT_EQ(readULong(session, IOCTL_VEK_GET_DIG_FLAGS), 0u);
  }
}

// A write sent while the harvest thread samples at the top rate takes the
// ring when the burst holding it ends, well inside the 5 s time-out; the
// bursts due meanwhile are skipped and counted, and sampling goes on from
// where the file ends.
TEST(DigitizerRecordingWrite, AWriteWhileSamplingAt69746HzNeedsNoTimeOut) {
  DriverSession session;
  opened(session);
  startSampling(session, 5);
  for (int i = 0; i < 20; i++) {
    session.advance(1'000'000 + 37'000 * i);  // land at different points of the bursts
    Reply reply = writeFile(session, "top.bin", VEK_DIG_WRITE_ALL_MS);
    ASSERT_EQ(reply.status, STATUS_SUCCESS) << i;
    EXPECT_LT(session.fdo()->digitizer.digitizerStats.lastFileWriteTicks,
              LONGLONG(DIGITIZER_BUFFER_LOCK_TIMEOUT_SECONDS * session.counterFrequencyHz()));
  }
  // On one processor the harvest thread, preempted by the request, gets the
  // processor back inside the writer's busy waits only once the writer has
  // had it for a quantum; each write holds the ring for less, so no burst
  // was skipped (in ideal time every counter read handed over).
  EXPECT_EQ(readStats(session).harvestSkippedLocked, 0u);
  stopSampling(session);
  std::vector<uint16_t> all;
  for (const SampleBlock& b : readSampleFile(hostPath(session, "top.bin"))) {
    all.insert(all.end(), b.samples.begin(), b.samples.end());
  }
  std::vector<uint16_t> ring = ringSamples(session);
  all.insert(all.end(), ring.begin(), ring.end());
  EXPECT_GT(all.size(), 20u * 69u);
  EXPECT_EQ(rampBreaks(all), std::vector<size_t>{});
  auto log = session.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "HandleDigitizerWriteFile :ERROR Timeout Waiting for buffer lock to clear "),
            0);
}

// The top-rate recording's length comes from the build (VEK_TOP_RATE_RECORDING_S):
// two minutes, or 40 s in the sanitizer builds, where the two minutes take
// many minutes. Both schedules cross the ring's end in a write while sampling,
// pause longer than the ring holds and write again after the overflow.
#ifndef VEK_TOP_RATE_RECORDING_S
#define VEK_TOP_RATE_RECORDING_S 120
#endif
static_assert(VEK_TOP_RATE_RECORDING_S == 120 || VEK_TOP_RATE_RECORDING_S == 40,
              "the top-rate recording has a schedule for 120 s and for 40 s");

// The ring (2^20 samples) holds 15 s at 69,746 Hz.
RecordingCase topRateRecording() {
  if (VEK_TOP_RATE_RECORDING_S == 120) {
    // Written every 10 s, then a 25 s pause, then every 10 s again.
    return RecordingCase{"two_minutes_at_69746Hz", 5, 69746, 120, {10, 20, 30, 40, 65, 75, 85, 95, 105}, true};
  }
  // The write at 16 s takes samples across the ring's end; the 17 s pause
  // drops 2 s of the oldest; the writes at 33 s and 38 s and the last one
  // after the stop go on from the overflow with no second break.
  return RecordingCase{"40_seconds_at_69746Hz", 5, 69746, 40, {8, 16, 33, 38}, true};
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, DigitizerRecording,
    ::testing::Values(
        // The ring holds 6.5 minutes at 2679 Hz.
        RecordingCase{"three_minutes_at_2679Hz", 209, 2679, 180, {60, 120}, false}, topRateRecording()),
    [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
