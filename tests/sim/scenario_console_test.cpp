// The console's `train` command: a scenario file scheduled from now, the
// summary and ground truth in its answer, one train at a time, and a bad
// file refused with the place of the mistake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vek/console/console.h"
#include "vek/sim/scenario.h"
#include "tests/support/temp_dir.h"

namespace vek::console {
namespace {

using Json = nlohmann::ordered_json;

std::string writeFile(const std::string& name, const std::string& text) {
  std::filesystem::path p = std::filesystem::path(vek::test::processTempDir()) / name;
  std::ofstream(p) << text;
  return p.string();
}

std::vector<Json> answers(const std::string& script, int* exitStatus = nullptr) {
  ConsoleOptions o;
  o.json = true;
  o.machine.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-scenario-files").string();
  ScriptResult r = runScript(script, o);
  if (exitStatus) *exitStatus = r.exitStatus;
  std::vector<Json> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
  return out;
}

constexpr const char* kTrain = R"(
name = "two wagons"
[track]
sensor_b = 1.5
presence = [-10, 11.5]
[train]
speed = 54
lead = 10
[[train.vehicle]]
type = "wagon"
count = 2
)";

TEST(TrainCommand, SchedulesFromNowAndAnswersTheGroundTruth) {
  std::string file = writeFile("two-wagons.toml", kTrain);
  int exitStatus = -1;
  auto a = answers("start\nopen\nioctl SET_IRQ_RECORDS_DISABLED in=00\nadvance 3ms\ntrain " + file +
                       " at=5ms\ntrain " + file + "\nadvance 5s\nfdo irqACount\nfdo irqBCount\ntrain " + file + "\n",
                   &exitStatus);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(exitStatus, 0);
  const Json& t = a[4];
  ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
  uint64_t origin = a[3]["now_ns"].get<uint64_t>() + 5'000'000;
  EXPECT_EQ(t["start_ns"], origin);
  EXPECT_EQ(t["name"], "two wagons");
  EXPECT_EQ(t["axles"], 4);
  EXPECT_EQ(t["sensors"]["a"], 4);
  EXPECT_EQ(t["sensors"]["b"], 4);
  EXPECT_EQ(t["detection"], "ideal");

  sim::scenario::Compiled run(sim::scenario::loadScenario(file), 1);
  EXPECT_EQ(t["end_ns"], origin + run.truth().durationNs);
  ASSERT_EQ(t["truth"]["a"].size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(t["truth"]["a"][i]["t_ns"], origin + run.truth().passings[0][i].tNs);
    EXPECT_EQ(t["truth"]["b"][i]["axle"], i);
    EXPECT_DOUBLE_EQ(t["truth"]["b"][i]["speed_mps"].get<double>(), 15.0);
  }
  ASSERT_EQ(t["truth"]["presence"].size(), 1u);
  EXPECT_EQ(t["truth"]["presence"][0]["from_ns"], origin + run.truth().presence[0].fromNs);
  EXPECT_TRUE(t["truth"]["rf"].empty());

  // A second train while the first runs is refused; after it, accepted.
  EXPECT_FALSE(a[5]["ok"].get<bool>());
  EXPECT_EQ(a[7]["value"], 4);
  EXPECT_EQ(a[8]["value"], 4);
  EXPECT_TRUE(a[9]["ok"].get<bool>()) << a[9].dump();
}

TEST(TrainCommand, BadFilesAreMalformedCommands) {
  struct Case {
    std::string line;
    const char* expected;
  } cases[] = {
      {"train", "which scenario file"},
      {"train /nonexistent/x.toml", "/nonexistent/x.toml"},
      {"train " + writeFile("typo.toml", "colour = 3\n" + std::string(kTrain)), "colour: unknown key"},
      {"train " + writeFile("wait.toml", "[train]\nspeed = 10\nprofile = [{wait = 1}]\n[[train.vehicle]]\ntype = \"coach\"\n"),
       "wait: the train still runs"},
      {"train " + writeFile("ok.toml", kTrain) + " at=soon", "at"},
      // Files that never end are refused before a byte is read.
      {"train /dev/zero", "/dev/zero: cannot read the scenario file: it is not a regular file"},
      {"train /dev/urandom", "/dev/urandom: cannot read the scenario file: it is not a regular file"},
      {"train /proc/self/mem", "/proc/self/mem: cannot read the scenario file: Input/output error"},
  };
  for (const auto& c : cases) {
    int exitStatus = 0;
    auto a = answers(c.line + "\n", &exitStatus);
    ASSERT_EQ(a.size(), 1u) << c.line;
    EXPECT_FALSE(a[0]["ok"].get<bool>()) << c.line;
    EXPECT_NE(a[0]["error"].get<std::string>().find(c.expected), std::string::npos) << a[0]["error"];
    EXPECT_EQ(exitStatus, 1) << c.line;
  }
}

TEST(TrainCommand, ReadableAnswerSummarises) {
  std::string file = writeFile("two-wagons-text.toml", kTrain);
  ConsoleOptions o;
  o.machine.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-scenario-files").string();
  ScriptResult r = runScript("train " + file + "\n", o);
  EXPECT_NE(r.output.find("train \"two wagons\": 4 axles in 2 vehicles, ideal detection"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("A axle 1 at "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("54.0 km/h"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("presence from "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vek::console
