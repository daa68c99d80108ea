// The scenario file: what a well-formed file gives, and that every mistake
// is refused with the key it concerns instead of becoming a default.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vek/sim/scenario.h"
#include "tests/support/temp_dir.h"

namespace vek::sim::scenario {
namespace {

constexpr const char* kVehicles = R"(
[[train.vehicle]]
type = "locomotive"
)";

TEST(ScenarioFile, ReadsEverySection) {
  Scenario sc = parseScenario(R"(
name = "mixed"
seed = 42
[track]
sensor_a = 10.0
sensor_b = 11.5
presence = [0, 30]
clock_sync = [9.5, 10.5]
rf_zone = [14, 16]
[train]
start = "250ms"
direction = "b-to-a"
lead = 5
speed = 36
profile = [{hold = 2}, {to = 0, rate = 1.0}, {wait = "1.5s"}, {to = -18, rate = 0.5}, {hold_m = 40}]
[[train.vehicle]]
type = "coach"
tag = false
[[train.vehicle]]
type = "wagon"
count = 3
[[train.vehicle]]
length = 4
axles = [3.0, 1.0]
[signal]
detection = "threshold"
baseline = 1000
amplitude = 20000
noise = 0
hysteresis = 500
half_width = 0.2
step = "10us"
digitizer = "ab"
[inputs]
user = [{at = "3s", active = false}, {at = "1s", active = true}]
)",
                              "mixed.toml");
  EXPECT_EQ(sc.name, "mixed");
  EXPECT_EQ(sc.seed, 42u);
  EXPECT_EQ(sc.track.sensorB, 11.5);
  ASSERT_TRUE(sc.track.clockSync);
  EXPECT_EQ(sc.track.clockSync->from, 9.5);
  EXPECT_EQ(sc.train.startNs, 250'000'000u);
  EXPECT_EQ(sc.train.direction, Direction::BToA);
  EXPECT_DOUBLE_EQ(sc.train.speed, 10.0);
  ASSERT_EQ(sc.train.profile.size(), 5u);
  EXPECT_EQ(sc.train.profile[0].kind, Phase::Kind::Hold);
  EXPECT_EQ(sc.train.profile[0].seconds, 2.0);
  EXPECT_EQ(sc.train.profile[2].kind, Phase::Kind::Wait);
  EXPECT_DOUBLE_EQ(sc.train.profile[3].toSpeed, -5.0);
  EXPECT_EQ(sc.train.profile[4].metres, 40.0);
  ASSERT_EQ(sc.train.vehicles.size(), 5u);
  EXPECT_EQ(sc.train.vehicles[0].type, "coach");
  EXPECT_FALSE(sc.train.vehicles[0].tag);
  EXPECT_EQ(sc.train.vehicles[3].type, "wagon");
  EXPECT_TRUE(sc.train.vehicles[3].tag);
  EXPECT_EQ(sc.train.vehicles[4].axles, (std::vector<double>{1.0, 3.0}));  // sorted
  EXPECT_EQ(sc.train.vehicles[4].length, 4.0);
  EXPECT_EQ(sc.signal.detection, Detection::Threshold);
  EXPECT_EQ(sc.signal.stepNs, 10'000u);
  EXPECT_EQ(sc.signal.hysteresis, 500.0);
  EXPECT_EQ(sc.signal.digitizer, DigitizerInput::Sum);
  ASSERT_EQ(sc.user.size(), 2u);
  EXPECT_EQ(sc.user[0].atNs, 1'000'000'000u);  // in time order
  EXPECT_TRUE(sc.user[0].active);
}

TEST(ScenarioFile, DefaultsForWhatIsLeftOut) {
  Scenario sc = parseScenario(std::string("[train]\nspeed = 72\n") + kVehicles, "min.toml");
  EXPECT_FALSE(sc.seed);
  EXPECT_EQ(sc.track.sensorA, 0.0);
  EXPECT_EQ(sc.track.sensorB, 1.0);
  EXPECT_FALSE(sc.track.presence);
  EXPECT_EQ(sc.train.direction, Direction::AToB);
  EXPECT_EQ(sc.train.startNs, 0u);
  EXPECT_EQ(sc.signal.detection, Detection::Ideal);
  ASSERT_EQ(sc.train.vehicles.size(), 1u);
  EXPECT_EQ(sc.train.vehicles[0].axles.size(), 4u);
}

struct BadFile {
  const char* name;
  std::string text;
  const char* expected;  // part of the message
};

class ScenarioFileErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(ScenarioFileErrors, AreRefusedWithTheKey) {
  try {
    parseScenario(GetParam().text, "bad.toml");
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().expected), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("bad.toml", 0), 0u) << e.what();
  }
}

std::string train(const std::string& extra) { return "[train]\nspeed = 50\n" + extra + kVehicles; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioFileErrors,
    ::testing::Values(
        BadFile{"NotToml", "[train\nspeed = 1", "bad.toml:1"},
        BadFile{"NoTrain", "name = \"x\"", "[train]"},
        BadFile{"NoVehicle", "[train]\nspeed = 10", "train.vehicle"},
        BadFile{"UnknownTopKey", std::string("colour = 1\n") + train(""), "colour: unknown key"},
        BadFile{"TypoInTrain", "[train]\nsped = 10\n", "train.sped: unknown key"},
        BadFile{"UnknownType", "[train]\n[[train.vehicle]]\ntype = \"tram\"", "unknown vehicle type \"tram\""},
        BadFile{"VehicleWithoutAxles", "[train]\n[[train.vehicle]]\nlength = 10", "give a type"},
        BadFile{"AxleOutsideVehicle", "[train]\n[[train.vehicle]]\nlength = 5\naxles = [1, 6]",
                "outside the vehicle"},
        BadFile{"ZeroCount", "[train]\n[[train.vehicle]]\ntype = \"wagon\"\ncount = 0", "train.vehicle[0].count"},
        BadFile{"FractionalCount", "[train]\n[[train.vehicle]]\ntype = \"wagon\"\ncount = 1.5", "whole number"},
        BadFile{"SpeedTooHigh", "[train]\nspeed = 900\n[[train.vehicle]]\ntype = \"wagon\"", "train.speed"},
        BadFile{"NegativeStartSpeed", "[train]\nspeed = -5\n[[train.vehicle]]\ntype = \"wagon\"", "train.speed"},
        BadFile{"BadDirection", train("direction = \"north\"\n"), "train.direction"},
        BadFile{"SensorsTogether", "[track]\nsensor_a = 2\nsensor_b = 2\n" + train(""), "same place"},
        BadFile{"ZoneBackwards", "[track]\npresence = [5, -5]\n" + train(""), "track.presence"},
        BadFile{"ZoneNotAPair", "[track]\nrf_zone = [5]\n" + train(""), "track.rf_zone"},
        BadFile{"TwoKindsInAPhase", train("profile = [{hold = 1, wait = 1}]\n"), "train.profile[0]"},
        BadFile{"ChangeWithoutRate", train("profile = [{to = 0}]\n"), "train.profile[0].rate"},
        BadFile{"ZeroRate", train("profile = [{to = 0, rate = 0}]\n"), "train.profile[0].rate"},
        BadFile{"BadDurationUnit", train("start = \"3 weeks\"\n"), "train.start"},
        BadFile{"NegativeDuration", train("profile = [{hold = -1}]\n"), "train.profile[0].hold"},
        BadFile{"BadDetection", "[signal]\ndetection = \"magic\"\n" + train(""), "signal.detection"},
        BadFile{"StepTooSmall", "[signal]\nstep = \"10ns\"\n" + train(""), "signal.step"},
        BadFile{"BaselineOutOfRange", "[signal]\nbaseline = 70000\n" + train(""), "signal.baseline"},
        BadFile{"BadDigitizer", "[signal]\ndigitizer = \"c\"\n" + train(""), "signal.digitizer"},
        BadFile{"UserWithoutLevel", "[inputs]\nuser = [{at = 1}]\n" + train(""), "inputs.user[0]"},
        BadFile{"NegativeSeed", "seed = -1\n" + train(""), "seed"},
        BadFile{"FractionalSeed", "seed = 1.5\n" + train(""), "seed: expected a whole number"},
        // TOML spells nan and inf; every number must be finite, and says so.
        BadFile{"NanSpeed", "[train]\nspeed = nan\n" + std::string(kVehicles), "train.speed: expected a finite number, not nan"},
        BadFile{"InfLead", train("lead = inf\n"), "train.lead: expected a finite number, not inf"},
        BadFile{"NanHold", train("profile = [{hold = nan}]\n"), "train.profile[0].hold: expected a finite duration, not nan"},
        BadFile{"NanStartText", train("start = \"nanms\"\n"), "train.start: expected a finite duration, not nan"},
        BadFile{"NanAxle", "[train]\n[[train.vehicle]]\nlength = 5\naxles = [1, nan]",
                "train.vehicle[0].axles: expected finite numbers, not nan"},
        BadFile{"InfZone", "[track]\npresence = [-inf, 5]\n" + train(""), "track.presence: expected finite positions, not -inf"},
        BadFile{"NanBaseline", "[signal]\nbaseline = nan\n" + train(""), "signal.baseline: expected a finite number, not nan"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// Mistakes only the train as a whole shows come up when it is compiled.
TEST(ScenarioFile, TrainThatCannotBeRunIsRefused) {
  struct Case {
    const char* profile;
    const char* expected;
  } cases[] = {
      {"[{wait = 1}]", "wait: the train still runs"},
      {"[{to = 0, rate = 1}, {hold_m = 10}]", "hold_m: the train stands"},
  };
  for (const auto& c : cases) {
    Scenario sc = parseScenario(train(std::string("profile = ") + c.profile + "\n"), "p.toml");
    try {
      Compiled run(sc, 1);
      ADD_FAILURE() << c.profile << " accepted";
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  // The last axle of one vehicle where the next one's first is.
  Scenario touching = parseScenario(
      "[train]\nspeed = 10\n[[train.vehicle]]\nlength = 5\naxles = [1, 5]\ncount = 2\n[[train.vehicle]]\n"
      "length = 5\naxles = [0, 4]\n",
      "t.toml");
  try {
    Compiled run(touching, 1);
    ADD_FAILURE() << "touching axles accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("train.vehicle[2]: an axle at the same place"), std::string::npos) << e.what();
  }
}

// The bundled examples are scenarios that run.
TEST(ScenarioFile, BundledExamplesCompile) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VEK_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() != ".toml") continue;
    ++found;
    SCOPED_TRACE(entry.path().string());
    Compiled run(loadScenario(entry.path().string()), 1);
    EXPECT_GT(run.truth().passings[0].size(), 0u);
    EXPECT_GT(run.truth().passings[1].size(), 0u);
  }
  EXPECT_GE(found, 2);
}

// What is not a regular file is refused at once (a FIFO without a writer
// would block for ever, /dev/zero never ends), and so is a file far larger
// than any scenario.
TEST(ScenarioFile, InputsThatAreNoScenarioFilesAreRefusedAtOnce) {
  const std::string dir = vek::test::processTempDir();
  const std::string fifo = dir + "/scenario-fifo-" + std::to_string(::getpid());
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir + "/huge-" + std::to_string(::getpid()) + ".toml";
  std::filesystem::remove(huge);
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, 5u << 20);  // sparse: no disk used
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "/dev/zero: cannot read the scenario file: it is not a regular file (a FIFO, device or socket)"},
      {"/dev/urandom", "/dev/urandom: cannot read the scenario file: it is not a regular file (a FIFO, device or socket)"},
      {fifo, fifo + ": cannot read the scenario file: it is not a regular file (a FIFO, device or socket)"},
      {dir, dir + ": cannot read the scenario file: it is a directory"},
      {"/proc/self/mem", "/proc/self/mem: cannot read the scenario file: Input/output error"},
      {huge, huge + ": the scenario file is larger than the limit of 4194304 bytes (4 MiB)"},
      {"/nonexistent/train.toml", "/nonexistent/train.toml: cannot read the scenario file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      loadScenario(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::filesystem::remove(fifo);
  std::filesystem::remove(huge);
}

TEST(ScenarioFile, UnreadableFileIsNamed) {
  try {
    loadScenario("/nonexistent/train.toml");
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/train.toml"), std::string::npos);
  }
}

}  // namespace
}  // namespace vek::sim::scenario
