// The driver on two processors, over a range of interleaving seeds: the
// windows where a second processor can act between two steps of a routine.
// Each seed is one reproducible interleaving; a failing case names its
// seeds and the command that runs it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/fdo_data.h"
#include "digitizer/digitizer.h"
#include "tests/support/digitizer_session.h"
#include "tests/support/driver_session.h"
#include "tests/driver/poll_fixture.h"
#include "vek/sim/machine_options.h"

namespace vek::test {
namespace {

// How many seeds each window is tried with; VEK_SEED_SWEEP widens it (the
// sweep in CI).
uint64_t seedCount() {
  if (const char* v = std::getenv("VEK_SEED_SWEEP")) {
    const uint64_t n = std::strtoull(v, nullptr, 10);
    if (n > 0) return n;
  }
  return 24;
}

SessionOptions twoCpus(uint64_t seed) {
  SessionOptions o;
  o.platform.cpus = 2;
  o.platform.interleaveSeed = seed;
  o.platform.interruptsOnAllCpus = true;
  // As on Windows: deferred routines, work items and woken threads run a
  // little after they are due (the seed chooses how much), timed waits and
  // timers end on the clock tick, raised to 1 ms here as a program playing
  // media would raise it, and a spinner keeps the processor for its
  // quantum.
  o.platform.dpcLatencyNs = 20'000;
  o.platform.workItemLatencyNs = 50'000;
  o.platform.wakeLatencyNs = 50'000;
  o.platform.clockTickNs = 1'000'000;
  o.platform.quantumNs = 31'250'000;
  return o;
}

// What a failing case says: the machine's seeds and the command that runs
// this test again up to this seed (a sweep of `swept` seeds: VEK_SEED_SWEEP
// set to the seed; a fixed loop: the test alone).
std::string replayOf(const SessionOptions& options, bool swept = true) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string command = "vek_driver_tests --gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name();
  if (swept) command = "VEK_SEED_SWEEP=" + std::to_string(options.platform.interleaveSeed) + " " + command;
  return sim::seedsText(options) + "; replay: " + command;
}

// openAtRest with room for the latencies: the first poll tick's deferred
// routine may run up to its latency after the tick, past the 1 ms the ideal
// machine needs for the first record.
void openAtRestLate(DriverSession& session) {
  ASSERT_EQ(session.start(), STATUS_SUCCESS);
  session.board().setStatus(kStatusAtRest);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  session.advanceMs(2);
  ASSERT_EQ(session.readRecord().kind, EVENT_KIND_INPUT_CHANGE);
}

// Every record the application can read now, in order.
std::vector<EVENT_RECORD> readAll(DriverSession& session) {
  std::vector<EVENT_RECORD> out;
  for (int i = 0; i < 4096; ++i) {
    Reply r = session.read();
    if (r.pending) {
      // Parked: it takes the next record; nothing more is waiting now.
      session.close();
      break;
    }
    if (r.status != STATUS_SUCCESS || r.information != sizeof(EVENT_RECORD)) break;
    out.push_back(r.as<EVENT_RECORD>());
  }
  return out;
}

// Wheels on A and B close together, so that the deferred routine of one
// runs on one processor while the other's runs on the other. Their records
// carry the wheel count at their interrupt: in the application buffer they
// must come in that order, each once.
TEST(TwoProcessors, WheelRecordsOfAAndBReachTheBufferInTheOrderOfTheirInterrupts) {
  uint64_t overlaps = 0, onSecond = 0;
  std::vector<uint64_t> seeds;
  for (uint64_t seed = 1; seed <= seedCount(); ++seed) seeds.push_back(seed);
  // The seed whose interleaving put record 14 before 13, when the two
  // deferred routines moved records out of the ring at the same time.
  seeds.push_back(157);
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(replayOf(twoCpus(seed)));
    // Deferred routines that wait a while before they run meet the next
    // wheel's on the other processor.
    SessionOptions options = twoCpus(seed);
    options.platform.dpcLatencyNs = 60'000;
    // The window is two deferred routines at once, found with the ideal
    // clock and no other latencies: those move the routines off the
    // instants that make them meet within the default seeds.
    options.platform.clockTickNs = 0;
    options.platform.workItemLatencyNs = 0;
    options.platform.wakeLatencyNs = 0;
    options.platform.quantumNs = 0;
    DriverSession session(options);
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    session.board().setStatus(kStatusAtRest);
    ASSERT_EQ(session.open(), STATUS_SUCCESS);
    session.advanceMs(2);
    ASSERT_EQ(session.readRecord().kind, EVENT_KIND_INPUT_CHANGE);
    ASSERT_EQ(session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0x00).status, STATUS_SUCCESS);
    const unsigned kWheels = 24;
    uint64_t t = session.now();
    for (unsigned i = 0; i < kWheels; ++i) {
      t += 30'000 + 7'000 * (i % 3);
      session.machine().raiseAt(i % 2 == 0 ? sim::InterruptLine::A : sim::InterruptLine::B, t);
    }
    session.advance(t - session.now() + 200'000);
    std::vector<EVENT_RECORD> wheels;
    for (const auto& r : readAll(session)) {
      if (r.kind == EVENT_KIND_WHEEL_A || r.kind == EVENT_KIND_WHEEL_B) wheels.push_back(r);
    }
    ASSERT_EQ(wheels.size(), kWheels);
    for (size_t i = 0; i < wheels.size(); ++i) {
      EXPECT_EQ(wheels[i].data2, i + 1) << "record " << i << " of kind " << wheels[i].kind;
    }
    const host::Platform::ProcessorStats stats = session.platform().processorStats();
    overlaps += stats.overlappingDeferred;
    onSecond += stats.deferred.at(1);
    if (HasFailure()) return;
  }
  // The window was there: deferred routines ran on both processors at once.
  EXPECT_GT(onSecond, 0u);
  EXPECT_GT(overlaps, 0u);
}

struct ReadRaceCase {
  std::string name;
  uint64_t firstWheelAfterNs;  // from the read being issued
  unsigned reads;              // parked before the wheels come
};

class TwoProcessorReads : public ::testing::TestWithParam<ReadRaceCase> {};

// Reads parked while their records arrive on the other processor: the
// record's deferred routine and ReadWorkItem (two runs of it at once, when
// it is enqueued while it runs) race the read callback's park. Every read
// completes once, with one record each, none lost or given twice.
TEST_P(TwoProcessorReads, EveryParkedReadGetsOneRecordAndNoneIsLost) {
  const ReadRaceCase& c = GetParam();
  for (uint64_t seed = 1; seed <= seedCount(); ++seed) {
    SCOPED_TRACE(replayOf(twoCpus(seed)));
    DriverSession session(twoCpus(seed));
    openAtRestLate(session);
    ASSERT_EQ(session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0x00).status, STATUS_SUCCESS);
    // The wheels arrive as the reads are issued.
    uint64_t t = session.now() + c.firstWheelAfterNs;
    for (unsigned i = 0; i < c.reads; ++i) {
      session.machine().raiseAt(i % 2 == 0 ? sim::InterruptLine::B : sim::InterruptLine::A, t);
      t += 30'000;
    }
    std::vector<uint64_t> ids;
    std::vector<EVENT_RECORD> got;
    for (unsigned i = 0; i < c.reads; ++i) {
      Reply r = session.read();
      if (r.pending) {
        ids.push_back(r.id);
      } else {
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        got.push_back(r.as<EVENT_RECORD>());
      }
    }
    session.advance(t - session.now() + 500'000);
    for (const Reply& r : session.completions()) {
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      ASSERT_EQ(r.information, sizeof(EVENT_RECORD)) << "a parked read completed without a record";
      got.push_back(r.as<EVENT_RECORD>());
    }
    ASSERT_EQ(got.size(), c.reads) << "a parked read still waits";
    std::vector<bool> seen(c.reads + 1, false);
    for (const auto& r : got) {
      ASSERT_TRUE(r.kind == EVENT_KIND_WHEEL_A || r.kind == EVENT_KIND_WHEEL_B);
      ASSERT_GE(r.data2, 1u);
      ASSERT_LE(r.data2, c.reads);
      EXPECT_FALSE(seen[r.data2]) << "record " << r.data2 << " delivered twice";
      seen[r.data2] = true;
    }
    EXPECT_EQ(session.fdo()->appBufferReadIndex, session.fdo()->appBufferWriteIndex);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, TwoProcessorReads,
                         ::testing::Values(ReadRaceCase{"RecordDuringThePark", 0, 1},
                                           ReadRaceCase{"RecordJustAfterThePark", 3'000, 1},
                                           ReadRaceCase{"TwoReadsTwoRecords", 1'000, 2},
                                           ReadRaceCase{"FourReadsInABurst", 500, 4}),
                         [](const auto& info) { return info.param.name; });

// The harvest thread starts in prepare hardware and may run on the other
// processor while the board is still being initialised there: the start
// succeeds, the device answers, and stop ends the thread.
TEST(TwoProcessors, HarvestThreadStartRacesTheBoardInitialisation) {
  for (uint64_t seed = 1; seed <= seedCount(); ++seed) {
    SCOPED_TRACE(replayOf(twoCpus(seed)));
    DriverSession session(twoCpus(seed));
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    ASSERT_EQ(session.open(), STATUS_SUCCESS);
    Reply version = session.ioctl(IOCTL_VEK_GET_VERSION, {}, 16);
    EXPECT_EQ(version.status, STATUS_SUCCESS);
    session.advanceMs(20);
    EXPECT_EQ(session.close(), STATUS_SUCCESS);
    ASSERT_EQ(session.stop(), STATUS_SUCCESS);
    // Started again on the same machine: the second thread races too.
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    session.advanceMs(5);
    ASSERT_EQ(session.stop(), STATUS_SUCCESS);
    if (HasFailure()) return;
  }
}

// A slow disk: each write of a sample file takes up to 2.5 s, chosen by
// the seed, while the writer holds the sample ring. The harvest thread
// skips its bursts meanwhile, the board FIFO (4096 samples, 1.5 s at this
// rate) fills and the board loses samples. The loss is never silent: the
// status bits count it and the ramp in the file breaks where it happened;
// the write itself succeeds.
TEST(TwoProcessorDigitizer, ASlowDiskOverflowsTheBoardFifoVisibly) {
  uint64_t overflowed = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(replayOf(twoCpus(seed), false));
    SessionOptions options = twoCpus(seed);
    options.platform.fileWriteLatencyNs = 2'500'000'000;
    DriverSession session(options);
    opened(session);
    startSampling(session);
    session.advanceMs(1000);
    Reply reply = writeFile(session, "slow.bin", VEK_DIG_WRITE_ALL_MS);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    session.advanceMs(500);
    stopSampling(session);
    ASSERT_EQ(writeFile(session, "slow.bin", VEK_DIG_WRITE_ALL_MS).status, STATUS_SUCCESS);

    DIGITIZER_STATISTICS stats = readStats(session);
    std::vector<uint16_t> inFile;
    for (const SampleBlock& b : readSampleFile(hostPath(session, "slow.bin"))) {
      inFile.insert(inFile.end(), b.samples.begin(), b.samples.end());
    }
    ASSERT_FALSE(inFile.empty());
    const std::vector<size_t> breaks = rampBreaks(inFile);
    if (stats.fifoStatusBit3Count > 0) {
      ++overflowed;
      EXPECT_EQ(breaks.size(), 1u) << "the samples the full FIFO lost are one gap in the file";
    } else {
      EXPECT_EQ(breaks, std::vector<size_t>{});
    }
    EXPECT_EQ(stats.ringOverflows, 0u);
    if (HasFailure()) return;
  }
  EXPECT_GT(overflowed, 0u) << "no seed made the disk slow enough to fill the FIFO";
}

// The performance counter's value at a virtual instant.
LONGLONG counterTicksAt(const DriverSession& session, uint64_t ns) {
  return LONGLONG((unsigned __int128)ns * session.counterFrequencyHz() / 1'000'000'000u);
}

void setMode(DriverSession& session, LONG mode) {
  session.ok(IOCTL_VEK_SET_DIG_MODE, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&mode), sizeof mode));
}

// Statistics resets, one every 50 us for 1 ms, while the poll routine on
// the other processor stops and starts sampling as asked: a reset waits for
// the burst that holds the ring, so it may run just as the poll tick acts.
// The start and stop times survive every reset; each is the instant of the
// start or stop asked last, never one put back from before it.
TEST(TwoProcessorDigitizer, StatisticsResetsKeepTheNewStartAndStopTimes) {
  auto resetFor1Ms = [](DriverSession& session) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(session.ioctl(IOCTL_VEK_RESET_DIG_STATS).status, STATUS_SUCCESS);
      session.advance(50'000);
    }
  };
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(replayOf(twoCpus(seed), false));
    DriverSession session(twoCpus(seed));
    opened(session);
    startSampling(session);
    session.advanceMs(2);
    for (uint64_t cycle = 0; cycle < 24; ++cycle) {
      // Each cycle asks at another phase of the poll tick.
      session.advance(37'000 * cycle % 1'000'000);
      const uint64_t askedStop = session.now();
      setMode(session, VEK_DIG_MODE_STOPPED);
      resetFor1Ms(session);
      session.advanceMs(1);
      EXPECT_GE(readStats(session).samplingStopTime, counterTicksAt(session, askedStop)) << "cycle " << cycle;

      const uint64_t askedStart = session.now();
      setMode(session, VEK_DIG_MODE_RUNNING);
      resetFor1Ms(session);
      session.advanceMs(1);
      EXPECT_GE(readStats(session).samplingStartTime, counterTicksAt(session, askedStart)) << "cycle " << cycle;
    }
    stopSampling(session);
    if (HasFailure()) return;
  }
}

// Statistics reset while the harvest thread samples on the other
// processor: each reset leaves counts that only grow from zero again (and,
// under the thread sanitizer, no unordered write to them).
TEST(TwoProcessorDigitizer, StatisticsResetWhileSampling) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(replayOf(twoCpus(seed), false));
    DriverSession session(twoCpus(seed));
    opened(session);
    startSampling(session, 5);
    for (int i = 0; i < 10; ++i) {
      session.advance(700'000 + 53'000 * uint64_t(i));
      ASSERT_EQ(session.ioctl(IOCTL_VEK_RESET_DIG_STATS).status, STATUS_SUCCESS);
      DIGITIZER_STATISTICS s = readStats(session);
      EXPECT_LT(s.samplesStored, 512u * 4) << "a reset was undone by a burst";
    }
    stopSampling(session);
    if (HasFailure()) return;
  }
}

// A power transition while the digitizer records: D0 exit waits, in 1 ms
// delays on the caller's thread, for the harvest thread's pass on another
// processor to end. The caller's thread woken by a step of that processor
// must go on on its own processor; taken by another one, the machine spun
// for ever with time frozen. Each transition succeeds, the device comes
// back, and sampling goes on (after a new hardware start, once asked again).
enum class Transition { Rebalance, Sleep, Stop };

struct PowerCase {
  const char* name;
  Transition transition;
  unsigned cpus;
};

class ProcessorsPowerWhileRecording : public ::testing::TestWithParam<PowerCase> {};

TEST_P(ProcessorsPowerWhileRecording, TheTransitionEndsAndSamplingGoesOn) {
  const PowerCase& c = GetParam();
  for (uint64_t seed = 1; seed <= seedCount(); ++seed) {
    SessionOptions options = twoCpus(seed);
    options.platform.cpus = c.cpus;
    SCOPED_TRACE(replayOf(options));
    // The lines go to processor 0 alone, as on the simulated machine: the
    // other processors are then free to take what becomes ready.
    options.platform.interruptsOnAllCpus = false;
    DriverSession session(options);
    ASSERT_EQ(session.start(), STATUS_SUCCESS);
    ASSERT_EQ(session.open(), STATUS_SUCCESS);
    startSampling(session);
    session.advanceMs(4);
    // Where sampling is asked again, the instant it is asked: the new
    // harvest thread's statistics reset may run on another processor while
    // the poll routine starts it, and must not put back the first start.
    uint64_t askedAgainNs = 0;
    switch (c.transition) {
      case Transition::Rebalance:
        // The handle stays; the new harvest thread starts stopped.
        ASSERT_EQ(session.machine().rebalance(), STATUS_SUCCESS);
        ASSERT_EQ(session.start(), STATUS_SUCCESS);
        askedAgainNs = session.now();
        startSampling(session);
        break;
      case Transition::Sleep:
        ASSERT_EQ(session.sleep(), STATUS_SUCCESS);
        ASSERT_EQ(session.resume(), STATUS_SUCCESS);
        break;
      case Transition::Stop:
        // The handle goes with the device; a new one starts sampling again.
        ASSERT_EQ(session.stop(), STATUS_SUCCESS);
        ASSERT_EQ(session.start(), STATUS_SUCCESS);
        ASSERT_EQ(session.open(), STATUS_SUCCESS);
        askedAgainNs = session.now();
        startSampling(session);
        break;
    }
    const DIGITIZER_STATISTICS restarted = readStats(session);
    session.advanceMs(10);
    EXPECT_GT(readStats(session).samplesStored, restarted.samplesStored) << "sampling did not go on";
    if (askedAgainNs != 0) {
      EXPECT_GE(restarted.samplingStartTime, counterTicksAt(session, askedAgainNs))
          << "the start time is the first sampling's, not the new start's";
    }
    stopSampling(session);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProcessorsPowerWhileRecording,
                         ::testing::Values(PowerCase{"RebalanceOnTwo", Transition::Rebalance, 2},
                                           PowerCase{"SleepOnTwo", Transition::Sleep, 2},
                                           PowerCase{"StopOnTwo", Transition::Stop, 2},
                                           PowerCase{"RebalanceOnFour", Transition::Rebalance, 4},
                                           PowerCase{"SleepOnFour", Transition::Sleep, 4},
                                           PowerCase{"StopOnFour", Transition::Stop, 4}),
                         [](const auto& info) { return info.param.name; });

// The application acts while the PnP manager runs a transition on its own
// context: a close (LED banks, RF outputs, the supervision timer), an open
// (state reset, digitizer reset, the timer) or a control request meets the
// queues' drain, D0 exit, release hardware or the removal. No port is
// touched while the board has no power, every call answers, and once the
// device is back in D0 it is usable again: the one exclusive open succeeds,
// a board input reaches the application, and no request stays unanswered.
enum class AppAct { Close, Open, Request };

struct MeetCase {
  const char* name;
  Transition transition;
  AppAct act;
  unsigned cpus;
};

class ProcessorsApplicationDuringTransition : public ::testing::TestWithParam<MeetCase> {};

TEST_P(ProcessorsApplicationDuringTransition, NoPortWithoutPowerAndTheDeviceComesBack) {
  const MeetCase& c = GetParam();
  for (uint64_t seed = 1; seed <= seedCount(); ++seed) {
    SessionOptions options = twoCpus(seed);
    options.platform.cpus = c.cpus;
    SCOPED_TRACE(replayOf(options));
    DriverSession session(options);
    try {
      ASSERT_EQ(session.start(), STATUS_SUCCESS);
      session.board().setStatus(kStatusAtRest);
      if (c.act != AppAct::Open) {
        ASSERT_EQ(session.open(), STATUS_SUCCESS);
      }
      std::vector<host::RequestId> pending;
      NTSTATUS during = STATUS_SUCCESS;
      // The application starts a little later with each seed, so that its
      // callbacks meet each step of the transition.
      const uint64_t lateNs = (seed % 16) * 250;
      auto act = ([&] {
        if (lateNs != 0) session.advance(lateNs);
        switch (c.act) {
          case AppAct::Close: during = session.close(); break;
          case AppAct::Open: during = session.open(); break;
          case AppAct::Request: {
            Reply r = session.ioctl(IOCTL_VEK_GET_RF_STATE, {}, 1);
            if (r.pending) pending.push_back(r.id);
            during = r.pending ? STATUS_SUCCESS : r.status;
            break;
          }
        }
      });
      session.platform().duringNextTransition(act);
      switch (c.transition) {
        case Transition::Sleep:
          ASSERT_EQ(session.sleep(), STATUS_SUCCESS);
          ASSERT_EQ(session.resume(), STATUS_SUCCESS);
          break;
        case Transition::Rebalance:
          ASSERT_EQ(session.machine().rebalance(), STATUS_SUCCESS);
          ASSERT_EQ(session.start(), STATUS_SUCCESS);
          break;
        case Transition::Stop:
          ASSERT_EQ(session.stop(), STATUS_SUCCESS);
          ASSERT_EQ(session.start(), STATUS_SUCCESS);
          break;
      }
      // An open that met the stop found the device gone or going; any other
      // call succeeds.
      if (!(c.act == AppAct::Open && c.transition == Transition::Stop && during == STATUS_NO_SUCH_DEVICE)) {
        EXPECT_EQ(during, STATUS_SUCCESS);
      }
      session.advanceMs(2);
      std::vector<host::RequestId> answered;
      for (const Reply& r : session.completions()) answered.push_back(r.id);
      for (host::RequestId id : pending) {
        EXPECT_NE(std::find(answered.begin(), answered.end(), id), answered.end()) << "request " << id << " unanswered";
      }
      if (c.act != AppAct::Close && session.handle() != 0) {
        EXPECT_EQ(session.close(), STATUS_SUCCESS);
      }
      ASSERT_EQ(session.open(), STATUS_SUCCESS) << "the device is not free for a new open";
      // The input snapshot lasts across opens: a change of the clock-sync
      // input is what reaches the application.
      session.advanceMs(2);
      session.board().setStatus(kStatusAtRest & ~0x40);
      session.advanceMs(2);
      EXPECT_EQ(session.readRecord().kind, EVENT_KIND_INPUT_CHANGE);
    } catch (const host::VerifierViolation& v) {
      ADD_FAILURE() << v.what();
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ProcessorsApplicationDuringTransition,
    ::testing::Values(MeetCase{"CloseDuringSleepOnOne", Transition::Sleep, AppAct::Close, 1},
                      MeetCase{"CloseDuringSleepOnTwo", Transition::Sleep, AppAct::Close, 2},
                      MeetCase{"CloseDuringStopOnTwo", Transition::Stop, AppAct::Close, 2},
                      MeetCase{"CloseDuringRebalanceOnTwo", Transition::Rebalance, AppAct::Close, 2},
                      MeetCase{"OpenDuringSleepOnOne", Transition::Sleep, AppAct::Open, 1},
                      MeetCase{"OpenDuringSleepOnTwo", Transition::Sleep, AppAct::Open, 2},
                      MeetCase{"OpenDuringStopOnTwo", Transition::Stop, AppAct::Open, 2},
                      MeetCase{"OpenDuringRebalanceOnTwo", Transition::Rebalance, AppAct::Open, 2},
                      MeetCase{"RequestDuringSleepOnTwo", Transition::Sleep, AppAct::Request, 2},
                      MeetCase{"RequestDuringStopOnTwo", Transition::Stop, AppAct::Request, 2},
                      MeetCase{"CloseDuringSleepOnFour", Transition::Sleep, AppAct::Close, 4},
                      MeetCase{"OpenDuringStopOnFour", Transition::Stop, AppAct::Open, 4}),
    [](const auto& info) { return info.param.name; });

// The same seed gives the same run, event for event.
TEST(TwoProcessors, ASeedReproducesItsRun) {
  auto run = [](uint64_t seed) {
    DriverSession session(twoCpus(seed));
    openAtRestLate(session);
    session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0x00);
    session.wheels(sim::InterruptLine::A, 6, 7'000);
    session.wheels(sim::InterruptLine::B, 6, 11'000);
    session.advanceMs(3);
    std::vector<std::string> trace = session.portStrings();
    trace.push_back(std::to_string(session.now()));
    for (const auto& line : session.log()) trace.push_back(line);
    return trace;
  };
  for (uint64_t seed : {3u, 17u}) {
    EXPECT_EQ(run(seed), run(seed)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vek::test
