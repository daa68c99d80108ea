// Scenarios run past the board with the driver open: the wheel records'
// clock values, the presence, clock-sync and user bits of the status
// register and the RF answers come at the ground truth's instants; with
// threshold detection the potentiometer decides what is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "driver/fdo_data.h"
#include "tests/support/driver_session.h"
#include "vek/samplefile/format.h"
#include "vek/sim/scenario.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

namespace sc = sim::scenario;

constexpr uint64_t kTickNs = 20'000;  // board clock at 50 ticks per ms
constexpr uint64_t kDrainNs = 10'000'000;

// A started, open device with wheel records on, that reads every record
// as the application would, keeping one read parked.
class ScenarioSession {
 public:
  ScenarioSession() {
    EXPECT_EQ(session.start(), STATUS_SUCCESS);
    EXPECT_EQ(session.open(), STATUS_SUCCESS);
    EXPECT_EQ(session.ioctlByte(IOCTL_VEK_SET_IRQ_RECORDS_DISABLED, 0x00).status, STATUS_SUCCESS);
  }

  // Schedules the scenario from now with the board clock at 0 there.
  std::shared_ptr<const sc::Compiled> run(const std::string& toml) {
    origin = session.now();
    session.board().setClock(0);
    return sc::schedule(session.machine(), sc::parseScenario(toml, "case.toml"), origin);
  }

  // Runs virtual time to `t` (absolute), reading records on the way; what
  // is due at `t` itself has happened when it returns.
  void advanceTo(uint64_t t) {
    do {
      session.advance(t > session.now() ? std::min(kDrainNs, t - session.now()) : 0);
      drain();
    } while (session.now() < t);
  }

  void drain() {
    for (const Reply& r : session.completions()) {
      keep(r);
      parked = false;
    }
    while (!parked) {
      Reply r = session.read();
      if (r.pending) parked = true;
      else keep(r);
    }
  }

  void keep(const Reply& r) {
    if (r.status != STATUS_SUCCESS) return;
    EVENT_RECORD rec = r.as<EVENT_RECORD>();
    if (rec.kind == EVENT_KIND_WHEEL_A || rec.kind == EVENT_KIND_WHEEL_B) wheels[rec.kind].push_back(rec);
    if (rec.kind == EVENT_KIND_INPUT_CHANGE) inputChanges.push_back(rec);
  }

  uint8_t status() { return session.board().snapshot().regs[4]; }

  // The threshold pot of both segments at `wiper`.
  void setThreshold(int16_t wiper) {
    struct {
      uint16_t segment;
      int16_t value;
    } set{2, wiper};
    session.ok(IOCTL_VEK_SET_THRESHOLD, set);
  }

  DriverSession session;
  uint64_t origin = 0;
  bool parked = false;
  std::vector<EVENT_RECORD> wheels[2];
  std::vector<EVENT_RECORD> inputChanges;
};

bool inside(const std::vector<sc::Interval>& intervals, uint64_t t) {
  return std::any_of(intervals.begin(), intervals.end(),
                     [t](const sc::Interval& iv) { return t >= iv.fromNs && (!iv.toNs || t < *iv.toNs); });
}

struct BoardCase {
  const char* name;
  std::string toml;
};

class ScenarioOnBoard : public ::testing::TestWithParam<BoardCase> {};

// Each wheel record carries the board clock of its own axle's passing
// (within the tick the service routine's latch falls in), in order, one
// per axle per sensor; each input bit is asserted from its first
// nanosecond to its last and released outside.
TEST_P(ScenarioOnBoard, EventsComeAtTheGroundTruthTimes) {
  ScenarioSession s;
  auto run = s.run(GetParam().toml);
  const sc::GroundTruth& truth = run->truth();

  struct Bit {
    const char* name;
    uint8_t mask;
    const std::vector<sc::Interval>* intervals;
  } bits[] = {{"presence", 0x80, &truth.presence}, {"clock sync", 0x40, &truth.clockSync}, {"user", 0x20, &truth.user}};
  // Probes run by the executor at their exact instants, after the
  // scenario's own changes due then (scheduled before them), however far
  // a running context takes the clock past a wait of the outside world.
  std::vector<uint64_t> checks;
  for (const Bit& b : bits) {
    for (const sc::Interval& iv : *b.intervals) {
      if (iv.fromNs > 0) checks.push_back(iv.fromNs - 1);
      checks.push_back(iv.fromNs);
      if (iv.toNs) checks.insert(checks.end(), {*iv.toNs - 1, *iv.toNs});
    }
  }
  std::vector<std::pair<uint64_t, uint8_t>> seen;
  for (uint64_t t : checks)
    s.session.platform().at(s.origin + t, [&s, &seen, t] { seen.emplace_back(t, s.status()); });
  s.advanceTo(s.origin + truth.durationNs + 2 * kDrainNs);
  ASSERT_EQ(seen.size(), checks.size());
  for (const auto& [t, status] : seen) {
    for (const Bit& b : bits) {
      bool asserted = (status & b.mask) == 0;
      EXPECT_EQ(asserted, inside(*b.intervals, t)) << b.name << " at " << t << " ns";
    }
  }

  // The driver reports each change at the poll tick that sees it: an
  // input-change record in milliseconds of the board clock, with the
  // status register as read in bits 8-15 of its raw snapshot.
  for (const Bit& b : bits) {
    for (const sc::Interval& iv : *b.intervals) {
      std::vector<std::pair<uint64_t, bool>> edges{{iv.fromNs, true}};
      if (iv.toNs) edges.emplace_back(*iv.toNs, false);
      for (const auto& edge : edges) {
        const uint64_t t = edge.first;
        const bool asserted = edge.second;
        uint32_t ms = static_cast<uint32_t>(t / 1'000'000);
        bool reported = std::any_of(s.inputChanges.begin(), s.inputChanges.end(), [&](const EVENT_RECORD& r) {
          bool bitLow = ((r.data2 >> 8) & b.mask) == 0;
          return r.timestamp >= ms && r.timestamp <= ms + 2 && bitLow == asserted;
        });
        EXPECT_TRUE(reported) << b.name << (asserted ? " asserted" : " released") << " at " << t << " ns";
      }
    }
  }

  for (unsigned sensor = 0; sensor < 2; ++sensor) {
    const auto& want = truth.passings[sensor];
    const auto& got = s.wheels[sensor];
    ASSERT_EQ(got.size(), want.size()) << "sensor " << "AB"[sensor];
    for (size_t i = 0; i < got.size(); ++i) {
      uint64_t tick = want[i].tNs / kTickNs;
      EXPECT_GE(got[i].timestamp, tick) << "sensor " << "AB"[sensor] << " passing " << i;
      EXPECT_LE(got[i].timestamp, tick + 1) << "sensor " << "AB"[sensor] << " passing " << i;
    }
  }
  EXPECT_EQ(s.session.fdo()->irqACount, truth.passings[0].size());
  EXPECT_EQ(s.session.fdo()->irqBCount, truth.passings[1].size());
}

const char* kTrack = R"(
[track]
sensor_a = 0.0
sensor_b = 1.2
presence = [-15.0, 16.2]
clock_sync = [-0.5, 0.5]
)";

std::string boardCase(const std::string& train, const std::string& vehicles, const std::string& extra = "") {
  return std::string(kTrack) + "[train]\n" + train + "\n" + vehicles + extra;
}

const char* kFreight = R"(
[[train.vehicle]]
type = "locomotive"
[[train.vehicle]]
type = "wagon"
count = 4
)";

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScenarioOnBoard,
    ::testing::Values(
        BoardCase{"FreightAtSixty",
                  boardCase("speed = 60\nstart = \"30ms\"", kFreight,
                            "[inputs]\nuser = [{at = \"0.5s\", active = true}, {at = \"2.5s\", active = false}]\n")},
        BoardCase{"CoachesBToAAtOneHundredForty",
                  boardCase("speed = 140\ndirection = \"b-to-a\"", "[[train.vehicle]]\ntype = \"coach\"\ncount = 3\n")},
        BoardCase{"StopAndGoAcrossTheSensors",
                  boardCase("speed = 40\nlead = 25\nprofile = [{to = 0, rate = 1.2}, {wait = \"2s\"}, {to = 30, rate = 0.6}]",
                            kFreight)},
        BoardCase{"ReversingOut",
                  boardCase("speed = 30\nlead = 15\nprofile = [{hold = 1}, {to = -20, rate = 0.8}]", kFreight)},
        BoardCase{"SingleAxleTrolley", boardCase("speed = 15\nlead = 3", "[[train.vehicle]]\nlength = 2\naxles = [1.0]\n")},
        BoardCase{"LongTrainAtOneHundred",
                  boardCase("speed = 100", "[[train.vehicle]]\ntype = \"locomotive\"\ncount = 2\n"
                                           "[[train.vehicle]]\ntype = \"wagon\"\ncount = 60\n")},
        BoardCase{"CrawlingThenAccelerating",
                  boardCase("speed = 3\nlead = 4\nprofile = [{hold = 2}, {to = 50, rate = 0.7}]", kFreight)}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.name); });

// --- threshold detection ---------------------------------------------------------

struct ThresholdCase {
  const char* name;
  int16_t wiper;    // threshold position of both segments
  double noise;     // counts
  enum { EveryAxle, None, Noise } expect;
  const char* motion = "speed = 72";
};

class ThresholdDetection : public ::testing::TestWithParam<ThresholdCase> {};

// Baseline 8000 and pulses 40000 high: a threshold between catches each
// axle once, just before it is over the sensor; above the pulse it misses
// every axle; inside the noise band it counts noise, train or none.
TEST_P(ThresholdDetection, PotentiometerDecidesWhatIsCounted) {
  const ThresholdCase& c = GetParam();
  ScenarioSession s;
  s.setThreshold(c.wiper);
  ASSERT_EQ(s.session.board().snapshot().threshold[0], c.wiper);
  ASSERT_EQ(s.session.board().snapshot().threshold[1], c.wiper);
  auto run = s.run(R"(
[track]
sensor_b = 1.0
[train]
lead = 3
start = "20ms"
)" + std::string(c.motion) + R"(
[[train.vehicle]]
type = "wagon"
count = 2
[signal]
detection = "threshold"
baseline = 8000
amplitude = 40000
half_width = 0.2
step = "50us"
noise = )" + std::to_string(c.noise) + "\n");
  const sc::GroundTruth& truth = run->truth();
  s.advanceTo(s.origin + truth.durationNs + kDrainNs);

  for (unsigned sensor = 0; sensor < 2; ++sensor) {
    const auto& want = truth.passings[sensor];
    const auto& got = s.wheels[sensor];
    switch (c.expect) {
      case ThresholdCase::EveryAxle: {
        ASSERT_EQ(got.size(), want.size()) << "sensor " << "AB"[sensor];
        // The signal reaches the threshold where cos²(πd/2w) is
        // (level - baseline) / amplitude: the axle d short of the sensor,
        // coming from either side; the comparator sees it within a step,
        // noise aside.
        double level = sc::thresholdLevel(c.wiper);
        double d = 2 * 0.2 / std::numbers::pi * std::acos(std::sqrt((level - 8000) / 40000));
        const sc::Motion& m = run->motion();
        const double start = 0.020;
        for (size_t i = 0; i < got.size(); ++i) {
          double over = double(want[i].tNs) * 1e-9 - start;
          double near = m.travel(over) - (want[i].speed > 0 ? d : -d);
          double at = -1;
          for (const auto& x : m.crossings(near))
            if (x.t <= over) at = x.t;
          ASSERT_GE(at, 0) << "passing " << i;
          // Noise moves the crossing by up to noise / slope, the slope of
          // the flank there; a step and a tick on top.
          double slope = 40000 * std::numbers::pi / 0.4 * std::sin(std::numbers::pi * d / 0.2) *
                         std::fabs(m.speed(at));  // counts per s
          double slack = (c.noise / slope * 1e9 + 50'000) / kTickNs + 2;
          EXPECT_NEAR(double(got[i].timestamp), (at + start) * 1e9 / kTickNs, slack) << "passing " << i;
        }
        break;
      }
      case ThresholdCase::None:
        EXPECT_TRUE(got.empty()) << got.size() << " wheels on sensor " << "AB"[sensor];
        break;
      case ThresholdCase::Noise: {
        EXPECT_GT(got.size(), 20 * want.size()) << "sensor " << "AB"[sensor];
        // Noise is counted also while no axle is near.
        auto early = std::count_if(got.begin(), got.end(), [&](const EVENT_RECORD& r) {
          return uint64_t(r.timestamp) * kTickNs + 20'000'000 < want.front().tNs;
        });
        EXPECT_GT(early, 0);
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThresholdDetection,
                         ::testing::Values(ThresholdCase{"Centred", 50, 300, ThresholdCase::EveryAxle},
                                           // In, stopping 12 m past A, and back out: each
                                           // axle is caught each way, the last ones slowly.
                                           ThresholdCase{"CentredReversing", 50, 300, ThresholdCase::EveryAxle,
                                                         "speed = 36\nprofile = [{to = -36, rate = 3.3}]"},
                                           ThresholdCase{"LowButAboveNoise", 20, 300, ThresholdCase::EveryAxle},
                                           ThresholdCase{"AboveThePulse", 80, 300, ThresholdCase::None},
                                           ThresholdCase{"Highest", 99, 300, ThresholdCase::None},
                                           ThresholdCase{"InsideTheNoise", 12, 2000, ThresholdCase::Noise}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

// --- RF answers ------------------------------------------------------------------

struct RfCase {
  const char* name;
  uint32_t mask;
  bool armed;      // the first wheel starts a train and the readers go on
  uint8_t answer;  // register 0 bits 0-3 while a tag is in the zone
};

class RfAnswers : public ::testing::TestWithParam<RfCase> {};

// While a tagged vehicle is in the reader zone, the readers that are on
// answer on register 0; outside it, and with the readers off, nothing.
// The readers go on as the driver switches them at the train's start.
TEST_P(RfAnswers, FollowTheReadersWhileATagIsInTheZone) {
  const RfCase& c = GetParam();
  ScenarioSession s;
  s.session.ok(IOCTL_VEK_SET_RF_CONTROL_MASK, c.mask);
  if (c.armed) s.session.ok(IOCTL_VEK_SET_READY, bytes({0x01}));
  s.session.board().setPort0(0xC0);  // bits the scenario leaves alone
  auto run = s.run(std::string("[track]\nrf_zone = [3, 5]\n[train]\nspeed = 36\nlead = 5\n") + kFreight +
                   "[[train.vehicle]]\ntype = \"wagon\"\ntag = false\n");
  const sc::GroundTruth& truth = run->truth();
  ASSERT_EQ(truth.rfTags.size(), 5u);  // the locomotive and four tagged wagons
  ASSERT_LT(truth.passings[0].front().tNs, truth.rfTags.front().fromNs);
  // Probes at exact instants (see above): just before a tag arrives, in
  // the middle of its stay, and just after it has left.
  struct Probe {
    uint64_t t;
    uint8_t expected;
    uint8_t port0 = 0, outputs = 0;
  };
  std::vector<Probe> probes;
  for (const sc::Interval& iv : truth.rfTags) {
    probes.push_back({iv.fromNs - 1, 0xC0});
    probes.push_back({(iv.fromNs + *iv.toNs) / 2, static_cast<uint8_t>(0xC0 | c.answer)});
    probes.push_back({*iv.toNs + 1, 0xC0});
  }
  for (Probe& p : probes) {
    s.session.platform().at(s.origin + p.t, [&s, &p] {
      sim::BoardSnapshot snap = s.session.board().snapshot();
      p.port0 = snap.regs[0];
      p.outputs = snap.regs[1];
    });
  }
  s.advanceTo(s.origin + truth.durationNs);
  for (const Probe& p : probes) {
    EXPECT_EQ(p.port0, p.expected) << "at " << p.t << " ns, outputs " << int(p.outputs);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RfAnswers,
                         ::testing::Values(RfCase{"AllReaders", 0x0F, true, 0x0F}, RfCase{"TwoReaders", 0x05, true, 0x05},
                                           RfCase{"ReadersOff", 0x0F, false, 0x00}),
                         [](const ::testing::TestParamInfo<RfCase>& info) { return std::string(info.param.name); });

// The same scenario and seed on two fresh machines: the same records.
TEST(ScenarioRuns, AreTheSameForTheSameSeed) {
  auto once = [](uint64_t seed) {
    ScenarioSession s;
    auto run = s.run("seed = " + std::to_string(seed) +
                     "\n[train]\nspeed = 50\nlead = 2\n[[train.vehicle]]\ntype = \"wagon\"\n"
                     "[signal]\ndetection = \"threshold\"\nnoise = 3000\nbaseline = 31000\namplitude = 20000\n");
    s.advanceTo(s.origin + run->truth().durationNs);
    std::vector<uint32_t> stamps;
    for (const auto& w : s.wheels[0]) stamps.push_back(w.timestamp);
    return stamps;
  };
  auto first = once(5);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, once(5));
  EXPECT_NE(first, once(6));
}

}  // namespace
}  // namespace vek::test

namespace vek::test {
namespace {

// The digitizer samples the scenario's signal: with the board sampling from
// the origin on, the largest sample is the axle's pulse peak, taken within
// one sample period of the axle's passing.
// A recorded sample file of one block at 2679 Hz: `pulses` pulses of 20
// samples at 50000 on a rest level of 8000, one every 1000 samples from
// sample 1000; `rateReg` 255 makes one that took no samples.
std::string writeRecording(const std::string& name, int pulses, uint8_t rateReg = 209) {
  std::vector<uint16_t> values(1000u * (pulses + 1), 8000);
  for (int p = 0; p < pulses; ++p)
    for (int i = 0; i < 20; ++i) values[1000u * (p + 1) + i] = 50000;
  samplefile::BlockHeader h;
  h.entryLength = static_cast<uint16_t>(samplefile::kHeaderSize + 2 * values.size());
  h.startMs = 100;
  h.endMs = 100 + static_cast<uint32_t>(values.size() * 1000 / 2679);
  h.rateReg = rateReg;
  uint8_t header[16];
  samplefile::encodeHeader(h, header);
  std::string path = vek::test::processTempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  for (uint16_t v : values) {
    const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out.write(bytes, 2);
  }
  return path;
}

struct RecordingCase {
  const char* name;
  int16_t wiper;
  const char* sensor;  // recording_sensor, "" for the default
  unsigned onA, onB;   // wheels counted on each line
};

class RecordedSignal : public ::testing::TestWithParam<RecordingCase> {};

// The threshold comparator of the recorded sensor counts the recording's
// pulses, at their times, as the threshold pot allows; the other sensor
// keeps the scenario's signal (its train comes after the recording).
TEST_P(RecordedSignal, ThresholdCountsTheRecordedPulses) {
  const RecordingCase& c = GetParam();
  const std::string file = writeRecording(std::string("recording-") + c.name + ".vks", 3);
  ScenarioSession s;
  s.setThreshold(c.wiper);
  auto run = s.run("[train]\nspeed = 36\nlead = 100\n[[train.vehicle]]\ntype = \"wagon\"\n[signal]\n"
                   "detection = \"threshold\"\nnoise = 0\nrecording = \"" + file + "\"\n" +
                   (*c.sensor ? std::string("recording_sensor = \"") + c.sensor + "\"\n" : ""));
  const sc::Recording& rec = *run->scenario().signal.recording;
  EXPECT_EQ(rec.samples.size(), 4000u);
  EXPECT_NEAR(double(rec.durationNs), 4000 * 1e9 / 2679, 1);
  s.advanceTo(s.origin + rec.durationNs + kDrainNs);
  EXPECT_EQ(s.wheels[0].size(), c.onA);
  EXPECT_EQ(s.wheels[1].size(), c.onB);
  // Each pulse where the recording has it: sample 1000 k at 2679 Hz.
  const auto& got = s.wheels[c.onA > 0 ? 0 : 1];
  for (size_t k = 0; k < got.size(); ++k) {
    const double want = 1000.0 * double(k + 1) / 2679 * 1e9 / kTickNs;
    EXPECT_NEAR(double(got[k].timestamp), want, 1e9 / 2679 / kTickNs + 3) << "pulse " << k;
  }
  // Past its end the recorded sensor has the scenario's own signal again.
  EXPECT_EQ(run->signal(c.onB > 0 ? sc::Sensor::B : sc::Sensor::A, rec.durationNs + 1), 8000);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordedSignal,
                         ::testing::Values(RecordingCase{"OnAByDefault", 50, "", 3, 0},
                                           RecordingCase{"OnB", 50, "b", 0, 3},
                                           RecordingCase{"ThresholdAboveThePulses", 80, "", 0, 0}),
                         [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

// What cannot be played is refused with the scenario's file and line.
TEST(RecordedSignalFile, RefusalsNameTheKeyAndTheFile) {
  const std::string sound = writeRecording("recording-sound.vks", 1);
  const std::string zeroRate = writeRecording("recording-zero-rate.vks", 1, 255);
  struct Case {
    std::string signal;
    std::string said;
  };
  const Case cases[] = {
      {"recording = \"" + sound + "\"\nrecording_sensor = \"c\"", "signal.recording_sensor: expected \"a\" or \"b\""},
      {"recording_sensor = \"a\"", "signal.recording_sensor: goes with signal.recording"},
      {"recording = \"no-such-recording.vks\"", "signal.recording: "},
      {"recording = \"" + zeroRate + "\"", "has rate register 255, which takes no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    try {
      sc::parseScenario("[train]\n[[train.vehicle]]\ntype = \"wagon\"\n[signal]\n" + c.signal + "\n", "r.toml");
      ADD_FAILURE() << "accepted";
    } catch (const sc::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("r.toml:", 0), 0u) << e.what();
    }
  }
}

TEST(ScenarioSignal, DigitizerSeesThePulseAtTheAxleTime) {
  sim::MachineOptions options;
  options.platform.dataDirectory = vek::test::processTempDir();
  sim::Machine machine(options);
  machine.platform().advance(3'000'000);  // an origin that is not boot
  uint64_t origin = machine.platform().now();
  auto run = sc::schedule(machine, sc::parseScenario(R"(
[train]
speed = 36
lead = 5
[[train.vehicle]]
length = 2
axles = [1.0]
[signal]
baseline = 8000
amplitude = 40000
noise = 0
)", "digitizer.toml"),
                          origin);
  host::PortWindow& reg = machine.board().registerWindow();
  reg.out(0x13, 209);  // 2679 samples a second from now
  const uint64_t hz = sim::boardSampleRateHz(209);
  machine.platform().advance(1'000'000'000);
  reg.out(0x13, 0);

  std::vector<uint16_t> samples;
  for (uint32_t n = machine.board().snapshot().fifo; n > 0; --n) {
    reg.out(0x17, 0x80);
    uint16_t low = static_cast<uint16_t>(reg.in(0x12, 1));
    reg.out(0x17, 0x00);
    uint16_t high = static_cast<uint16_t>(reg.in(0x12, 1));
    samples.push_back(static_cast<uint16_t>(high << 8 | low));
  }
  ASSERT_GT(samples.size(), 2000u);
  size_t peak = std::max_element(samples.begin(), samples.end()) - samples.begin();
  uint64_t peakAt = origin + (peak + 1) * 1'000'000'000ull / hz;  // sample k is taken 1/f after k-1
  uint64_t passing = origin + run->truth().passings[0][0].tNs;
  EXPECT_LE(peakAt > passing ? peakAt - passing : passing - peakAt, 1'000'000'000ull / hz);
  EXPECT_GE(samples[peak], 47900);
  EXPECT_EQ(samples.front(), 8000);
  EXPECT_EQ(samples.back(), 8000);
}

}  // namespace
}  // namespace vek::test
