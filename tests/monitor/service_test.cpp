// vek-monitor's service on a timetable of trains, in-process: every
// train's record against the ground truth, the dated folder layout, the
// sequence across a restart, alarms for a failing sensor, the health
// records on time by an injected wall clock, and retention.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <iomanip>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "service.h"
#include "site.h"
#include "tests/support/digitizer_session.h"
#include "vek/sim/scenario.h"

namespace vek::monitor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace sc = vek::sim::scenario;
using Clock = std::chrono::system_clock;

constexpr double kTickMs = 0.005;

std::string track() { return "[track]\nsensor_a = 0.0\nsensor_b = 1.2\npresence = [-15.0, 16.2]\nc_event = [-2.0, 3.2]\n"; }

// Four trains of different speeds, directions and lengths; the last on
// a sensor B that loses a quarter of its wheels.
const std::vector<std::pair<std::string, std::string>>& trains() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"freight", "name = \"freight\"\n" + track() +
                      "[train]\nspeed = 60.0\n[[train.vehicle]]\ntype = \"locomotive\"\n"
                      "[[train.vehicle]]\ntype = \"wagon\"\ncount = 4\n"},
      {"coaches", "name = \"coaches\"\n" + track() +
                      "[train]\ndirection = \"b-to-a\"\nspeed = 120.0\n[[train.vehicle]]\ntype = \"locomotive\"\n"
                      "[[train.vehicle]]\ntype = \"coach\"\ncount = 3\n"},
      {"long", "name = \"long freight\"\n" + track() +
                   "[train]\nspeed = 90.0\n[[train.vehicle]]\ntype = \"locomotive\"\ncount = 2\n"
                   "[[train.vehicle]]\ntype = \"wagon\"\ncount = 30\n"},
      {"failing-b", "name = \"sensor B failing\"\n" + track() +
                        "[train]\nspeed = 40.0\n[[train.vehicle]]\ntype = \"locomotive\"\n"
                        "[[train.vehicle]]\ntype = \"wagon\"\ncount = 2\n[signal]\ndrop_b = 0.25\n"},
  };
  return t;
}

// What the service handed to its sinks.
struct Seen {
  std::vector<json> records, alarms, healths;
  std::vector<std::string> lines;
};

// A sink of the service's (which owns it) that tells a Seen of the test's.
struct Capture : Sink {
  explicit Capture(Seen& s) : seen(s) {}
  Seen& seen;
  void train(const json& r, const std::string& line) override {
    seen.records.push_back(r);
    seen.lines.push_back(line);
  }
  void alarm(const json& a, const std::string& line) override {
    seen.alarms.push_back(a);
    seen.lines.push_back(line);
  }
  void health(const json& h) override { seen.healths.push_back(h); }
  void note(const std::string&, const std::string& line) override { seen.lines.push_back(line); }
};

std::vector<json> jsonLines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

Clock::time_point parseIso(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(std::stoi(iso.substr(20, 3)));
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vek-monitor-service-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeTimetable(60);
  }
  // The four trains, one every `spacingS` seconds of the simulator's time.
  void writeTimetable(unsigned spacingS) {
    std::ostringstream tt;
    tt << "name = \"a day\"\n";
    unsigned at = 1;
    for (const auto& [name, toml] : trains()) {
      std::ofstream(dir_ / (name + ".toml")) << toml;
      tt << "[[timetable]]\nat = " << at << "\nfile = \"" << name << ".toml\"\n";
      at += spacingS;
    }
    timetable_ = (dir_ / "timetable.toml").string();
    std::ofstream(timetable_) << tt.str();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The service on the timetable, its wall clock a minute on at every look.
  int service(ServiceOptions o, Seen& seen, const std::string& scenario = "") {
    Config c;
    c.device = "sim:files=" + (dir_ / "files").string() + ",scenario=" + (scenario.empty() ? timetable_ : scenario);
    Environment env;
    env.wallClock = [this] { return start_ + std::chrono::minutes(looks_++); };
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<Capture>(seen));
    std::ostringstream err;
    int status = runService(c, o, 1.2, env, std::move(sinks), err);
    EXPECT_EQ(err.str(), "");
    return status;
  }
  fs::path records() const { return dir_ / "files" / "C" / "vek"; }

  fs::path dir_;
  std::string timetable_;
  Clock::time_point start_ = Clock::from_time_t(1798847400);  // 2027-01-01T23:50:00Z: the days roll over
  long looks_ = 0;
};

// Seconds between the trains of the timetable below, from the build
// (VEK_TIMETABLE_SPACING_S): a minute, or 40 s under the address sanitizer,
// where every simulated second is dear. Each train is past the sensors well
// before the next; the records, the days' roll-over and the health's gaps
// go by the looks at the injected wall clock, not by the spacing.
#ifndef VEK_TIMETABLE_SPACING_S
#define VEK_TIMETABLE_SPACING_S 60
#endif

TEST_F(Service, EveryTrainOfATimetableIsRecordedRight) {
  writeTimetable(VEK_TIMETABLE_SPACING_S);
  ServiceOptions o;
  o.site = "Km 12.4";
  o.towardsAToB = "Northtown";
  o.towardsBToA = "Southport";
  o.trains = 4;
  o.plot = false;
  Seen seen;
  ASSERT_EQ(service(o, seen), kExitOk);
  const std::vector<json> r = seen.records;
  ASSERT_EQ(r.size(), 4u);

  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(trains()[i].first);
    const sc::Compiled truth(sc::loadScenario((dir_ / (trains()[i].first + ".toml")).string()), 0);
    const auto& passings = truth.truth().passings;
    const bool aToB = truth.scenario().train.direction == sc::Direction::AToB;
    const unsigned first = aToB ? 0 : 1;
    EXPECT_EQ(r[i]["sequence"], i + 1);
    EXPECT_EQ(r[i]["site"], "Km 12.4");
    EXPECT_EQ(r[i]["direction"], aToB ? "a-to-b" : "b-to-a");
    EXPECT_EQ(r[i]["towards"], aToB ? "towards Northtown" : "towards Southport");
    EXPECT_EQ(r[i]["axlesA"], passings[0].size());
    const size_t b = passings[1].size();
    const size_t lostB = size_t(std::floor(double(b) * truth.scenario().signal.dropB));
    EXPECT_EQ(r[i]["axlesB"], b - lostB);
    if (lostB == 0) {
      ASSERT_EQ(r[i]["axles"].size(), passings[first].size());
      for (size_t k = 0; k < passings[first].size(); ++k) {
        const double trueDelay = double(passings[1 - first][k].tNs - passings[first][k].tNs) / 1e6;
        EXPECT_NEAR(r[i]["axles"][k]["delayMs"].get<double>(), trueDelay, 2 * kTickMs) << "axle " << k;
      }
      EXPECT_EQ(r[i]["alarms"].size(), 0u) << r[i]["alarms"];
    } else {
      ASSERT_EQ(r[i]["alarms"].size(), 1u);
      EXPECT_EQ(r[i]["alarms"][0]["kind"], "countsDisagree");
    }

    // DAY/HHMMSS-N.* from the train's start in UTC, the day's records
    // beside them.
    const Clock::time_point startUtc = parseIso(r[i]["startUtc"]);
    EXPECT_LE(startUtc, parseIso(r[i]["endUtc"]));
    const std::string day = utcDay(startUtc);
    EXPECT_EQ(r[i]["day"], day);
    const std::string stem = r[i]["startUtc"].get<std::string>().substr(11, 2) +
                             r[i]["startUtc"].get<std::string>().substr(14, 2) +
                             r[i]["startUtc"].get<std::string>().substr(17, 2) + "-" + std::to_string(i + 1);
    EXPECT_EQ(fs::path(r[i]["sampleFile"]["host"].get<std::string>()), records() / day / (stem + ".bin"));
    EXPECT_FALSE(vek::test::readSampleFile(r[i]["sampleFile"]["host"]).empty());
    EXPECT_EQ(fs::path(r[i]["events"].get<std::string>()), records() / day / (stem + ".events.jsonl"));
    bool inDay = false;
    for (const json& j : jsonLines(records() / day / "trains.jsonl")) inDay = inDay || j["sequence"] == i + 1;
    EXPECT_TRUE(inDay);
  }
  // The days rolled over: more than one day folder, each its own records.
  EXPECT_NE(r.front()["day"], r.back()["day"]);

  // The failing sensor's alarm: in the day's alarms and its log.
  ASSERT_EQ(seen.alarms.size(), 1u);
  EXPECT_EQ(seen.alarms[0]["sequence"], 4);
  const std::string lastDay = r.back()["day"];
  EXPECT_EQ(jsonLines(records() / lastDay / "alarms.jsonl").size(), 1u);
  std::ifstream log(records() / lastDay / "trains.log");
  std::stringstream logText;
  logText << log.rdbuf();
  EXPECT_NE(logText.str().find("ALARM countsDisagree #4"), std::string::npos) << logText.str();

  // Health: rewritten at least once a minute of the (injected) wall clock
  // and after every train; the file is the last record. (A train's end
  // takes a few looks at the clock of its own.)
  ASSERT_GE(seen.healths.size(), 5u);
  for (size_t i = 1; i < seen.healths.size(); ++i) {
    const auto gap = parseIso(seen.healths[i]["updatedUtc"]) - parseIso(seen.healths[i - 1]["updatedUtc"]);
    EXPECT_LE(gap, std::chrono::minutes(8)) << i;
  }
  std::ifstream healthFile(records() / "health.json");
  const json h = json::parse(healthFile);
  EXPECT_EQ(h, seen.healths.back());
  EXPECT_EQ(h["lastSequence"], 4);
  EXPECT_EQ(h["lastTrain"]["sequence"], 4);
  EXPECT_EQ(h["lastTrain"]["alarms"].size(), 1u);

  // A restart continues the sequence and the day's records.
  ServiceOptions again = o;
  again.trains = 1;
  const size_t before = jsonLines(records() / lastDay / "trains.jsonl").size();
  looks_ += 60;  // the same day
  seen = Seen{};
  ASSERT_EQ(service(again, seen, (dir_ / "freight.toml").string()), kExitOk);
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0]["sequence"], 5);
  EXPECT_EQ(seen.records[0]["day"], lastDay);
  EXPECT_EQ(jsonLines(records() / lastDay / "trains.jsonl").size(), before + 1);
}

// The keep-alive watch between trains: the driver's keep-alive comes
// after 30 s of silence, so a site that wants a record every 10 s gets
// an alarm in the minute's wait before the second train, and its health
// says so until a record comes.
TEST_F(Service, SilenceBetweenTrainsIsAnAlarm) {
  ServiceOptions o;
  o.trains = 2;
  o.plot = false;
  o.keepAliveS = 10;
  Seen seen;
  ASSERT_EQ(service(o, seen), kExitOk);
  ASSERT_FALSE(seen.alarms.empty());
  EXPECT_EQ(seen.alarms[0]["kind"], "keepAlive");
  EXPECT_TRUE(seen.alarms[0]["sequence"].is_null());
  bool reported = false, recovered = false;
  for (const json& h : seen.healths) {
    reported = reported || !h["keepAliveOk"].get<bool>();
    recovered = recovered || (reported && h["keepAliveOk"].get<bool>());
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(recovered);
}

// SIGTERM in the middle of a train finishes that train: its record,
// sample file and log, marked interrupted, and the service exits 0.
TEST_F(Service, ATermSignalFinishesTheCurrentTrain) {
  Config c;
  c.device = "sim:files=" + (dir_ / "files").string() + ",scenario=" + timetable_;
  Environment env;
  env.wallClock = [this] { return start_ + std::chrono::minutes(looks_++); };
  int asked = 0;
  env.stopSignal = [&] { return ++asked >= 40 ? SIGTERM : 0; };
  Seen seen;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<Capture>(seen));
  ServiceOptions o;
  o.plot = false;
  std::ostringstream err;
  ASSERT_EQ(runService(c, o, 1.2, env, std::move(sinks), err), kExitOk) << err.str();
  ASSERT_EQ(seen.records.size(), 1u);
  const json& r = seen.records[0];
  EXPECT_TRUE(r["interrupted"].get<bool>());
  EXPECT_GT(r["axlesA"].get<unsigned>(), 0u);
  EXPECT_FALSE(vek::test::readSampleFile(r["sampleFile"]["host"]).empty());
  EXPECT_TRUE(fs::exists(r["events"].get<std::string>()));
}

// Retention removes the oldest days past the age or size limit, and
// never the current train's day however large it is.
TEST_F(Service, RetentionRemovesTheOldestDaysOnly) {
  struct Case {
    const char* name;
    uint32_t keepDays;
    uint64_t keepMb;
    std::vector<std::string> left;
  };
  const std::vector<std::pair<std::string, size_t>> days = {
      {"2026-12-20", 1 << 20}, {"2026-12-30", 1 << 20}, {"2027-01-01", 1 << 20}, {"2027-01-02", 3 << 20}};
  const Clock::time_point now = Clock::from_time_t(1798859700);  // 2027-01-02T03:15:00Z
  for (const Case& c : std::vector<Case>{
           {"no limits", 0, 0, {"2026-12-20", "2026-12-30", "2027-01-01", "2027-01-02"}},
           {"three days", 3, 0, {"2026-12-30", "2027-01-01", "2027-01-02"}},
           {"one day", 1, 0, {"2027-01-01", "2027-01-02"}},
           {"five MiB", 0, 5, {"2026-12-30", "2027-01-01", "2027-01-02"}},
           {"four MiB", 0, 4, {"2027-01-01", "2027-01-02"}},
           {"the current day over the limit alone", 0, 1, {"2027-01-02"}},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "retention";
    fs::remove_all(folder);
    for (const auto& [day, bytes] : days) {
      fs::create_directories(folder / day);
      std::ofstream(folder / day / "000000-1.bin") << std::string(bytes, 'x');
    }
    fs::create_directories(folder / "not-a-day");
    applyRetention(folder.string(), "2027-01-02", c.keepDays, c.keepMb, now);
    std::vector<std::string> left;
    for (const auto& d : fs::directory_iterator(folder))
      if (d.path().filename() != "not-a-day") left.push_back(d.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(fs::exists(folder / "not-a-day"));
  }
}

// The site file: every key read, the command line over it, unknown keys
// refused with the file and the line.
TEST_F(Service, SiteFileBeneathTheCommandLine) {
  const std::string site = (dir_ / "site.toml").string();
  std::ofstream(site) << "site = \"Km 12.4\"\noutput = \"C:\\\\records\"\nspacing = 1.5\n"
                         "[directions]\na_to_b = \"Northtown\"\nb_to_a = \"Southport\"\n"
                         "[inputs]\npresence = true\nc_event_mode = 2\nc_event_ms = 7\ncounters = [\"2:3:0x02:5\"]\n"
                         "[digitizer]\nrate = 100\nplot = false\nthreshold = [40, 45]\n"
                         "[train]\nsettle_ms = 1000\nquiet_ms = 3000\nsilence_ms = 60000\n"
                         "[retention]\nkeep_days = 30\nkeep_mb = 500\n"
                         "[alarms]\nlongest_train_s = 600\nkeepalive_s = 120\n[health]\nevery_s = 30\n";
  std::vector<const char*> argv = {"vek-monitor", "--site", site.c_str(), "--rate", "150", "--print-config"};
  std::ostringstream out, err;
  ASSERT_EQ(monitorMain(int(argv.size()), argv.data(), out, err), kExitOk) << err.str();
  // What it prints is a site file that reads back to the same settings.
  const std::string printed = (dir_ / "printed.toml").string();
  std::ofstream(printed) << out.str();
  Settings s;
  loadSite(printed, s);
  EXPECT_EQ(s.config.rateRegister, 150u);  // the command line's
  EXPECT_EQ(s.config.cEventMode, 2);
  EXPECT_EQ(s.config.cEventMs, 7);
  ASSERT_EQ(s.config.counters.size(), 1u);
  EXPECT_EQ(s.config.counters[0].registerIndex, 3);
  EXPECT_EQ(s.config.pots.size(), 2u);
  EXPECT_EQ(s.spacingM, 1.5);
  EXPECT_EQ(s.service.output, "C:\\records");
  EXPECT_EQ(s.service.towardsBToA, "Southport");
  EXPECT_EQ(s.service.keepMb, 500u);
  EXPECT_EQ(s.service.longestTrainS, 600u);
  EXPECT_EQ(s.service.healthEveryS, 30u);
  EXPECT_FALSE(s.service.plot);

  // The bundled example site and timetable read.
  Settings example;
  loadSite(std::string(VEK_SOURCE_DIR) + "/examples/service/site.toml", example);
  EXPECT_EQ(example.service.towardsAToB, "Northtown");
  EXPECT_EQ(sc::loadTimetable(std::string(VEK_SOURCE_DIR) + "/examples/service/timetable.toml").size(), 3u);

  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"site = \"x\"\n[alarms]\nkeepalive = 3\n", "bad.toml:3: alarms.keepalive: unknown key"},
           {"spacing = nan\n", "bad.toml:1: spacing: expected a finite number"},
           {"[digitizer]\nrate = 300\n", "bad.toml:2: digitizer.rate: expected 5 to 254"},
       }) {
    const std::string bad = (dir_ / "bad.toml").string();
    std::ofstream(bad) << text;
    std::vector<const char*> a = {"vek-monitor", "--site", bad.c_str(), "--print-config"};
    std::ostringstream o, e;
    EXPECT_EQ(monitorMain(int(a.size()), a.data(), o, e), kExitUsage);
    EXPECT_NE(e.str().find(message), std::string::npos) << e.str();
  }
}

// A record that cannot be written is said at once and in the exit
// status: here the day's trains.jsonl is a folder.
TEST_F(Service, AFailedRecordWriteIsAnError) {
  for (const char* day : {"2027-01-01", "2027-01-02"}) fs::create_directories(records() / day / "trains.jsonl");
  Config c;
  c.device = "sim:files=" + (dir_ / "files").string() + ",scenario=" + timetable_;
  Environment env;
  env.wallClock = [this] { return start_ + std::chrono::minutes(looks_++); };
  ServiceOptions o;
  o.trains = 1;
  o.plot = false;
  std::ostringstream err;
  EXPECT_EQ(runService(c, o, 1.2, env, {}, err), kExitFailed);
  EXPECT_NE(err.str().find("trains.jsonl: not written"), std::string::npos) << err.str();
}

// A timetable's entries are checked as a scenario's keys are: the file
// and the line, one train at a time on the track.
TEST_F(Service, TimetableRefusesWhatItCannotRun) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"[[timetable]]\nat = 1\nfile = \"freight.toml\"\nspeed = 3\n", "t.toml:4: timetable[0].speed: unknown key"},
           {"[[timetable]]\nat = 1\nfile = \"freight.toml\"\n[[timetable]]\nat = 2\nfile = \"coaches.toml\"\n",
            "t.toml:5: timetable[1].at: the train before it is still on the track"},
           {"[[timetable]]\nat = 1\n", "timetable[0]: file: missing"},
           {"[[timetable]]\nat = 1\nfile = \"nowhere.toml\"\n", "nowhere.toml: cannot read"},
       }) {
    const std::string path = (dir_ / "t.toml").string();
    std::ofstream(path) << text;
    try {
      sc::loadTimetable(path);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const sc::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // What the simulator transport opens as a scenario is bounded.
  for (const std::string& path : {std::string("/dev/zero"), dir_.string()}) {
    try {
      sc::loadTimetable(path);
      ADD_FAILURE() << "accepted: " << path;
    } catch (const sc::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(path + ": not a regular file"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vek::monitor::test
