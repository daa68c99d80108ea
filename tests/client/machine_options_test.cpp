// The machine's options through their three front doors: `vek-sim console`,
// `vek-sim serve` and the library's "sim:" path. Each value is accepted by
// all of them or refused by all of them, with the same words.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/rig.h"
#include "vek/console/console.h"
#include "vek/server/server.h"
#include "vek/sim/machine_options.h"

namespace vek::client::test {
namespace {

struct Door {
  int status;
  std::string said;  // standard error
};

Door console(const std::string& arg, const std::string& files) {
  std::string filesArg = "--files=" + files;
  std::vector<const char*> argv = {"vek-sim", "console", "--json", filesArg.c_str(), arg.c_str()};
  std::istringstream in("");
  std::ostringstream out, err;
  testing::internal::CaptureStderr();  // the live trace of --trace
  int st = console::vekSimMain(int(argv.size()), argv.data(), in, out, err, console::Terminal{});
  testing::internal::GetCapturedStderr();
  return {st, err.str()};
}

// A socket whose folder is missing: options that parse reach the server,
// which refuses the socket; options that do not are refused before it.
Door serve(const std::string& arg, const std::string& files) {
  std::string filesArg = "--files=" + files;
  std::vector<const char*> argv = {"serve", "--socket", "/nonexistent-dir/vek.sock", filesArg.c_str(), arg.c_str()};
  std::ostringstream out, err;
  testing::internal::CaptureStderr();
  int st = server::serveMain(int(argv.size()), argv.data(), out, err);
  testing::internal::GetCapturedStderr();
  return {st, err.str()};
}

Door simPath(const std::string& item, const std::string& files) {
  std::string where = "sim:files=" + files + "," + item;
  vek_device* d = nullptr;
  testing::internal::CaptureStderr();
  int rc = vek_open(where.c_str(), VEK_ACCESS_READ, &d);
  std::string said = testing::internal::GetCapturedStderr();
  if (d != nullptr) vek_close(d);
  return {rc, said};
}

TEST(MachineOptionDoors, EachValueIsAcceptedOrRefusedByAllThree) {
  TempDir dir;
  const std::string files = (dir.path() / "files").string();
  struct Row {
    const char* item;  // KEY=VALUE or KEY, as the sim: path has it; --ITEM on a command line
    bool accepted;
  };
  const Row rows[] = {
      {"board=original", true},   {"board=2016", true},         {"board=0x01", true},
      {"board=2017", false},      {"board=0x100", false},       {"board=0x", false},
      {"seed=7", true},           {"seed=0x10", true},          {"seed=12x", false},
      {"seed=-1", false},         {"files=sub", true},          {"trace", true},
      {"trace=yes", false},       {"bus-ns=1", true},           {"bus-ns=5000", true},
      {"bus-ns=0", false},        {"bus-ns=1000000001", false}, {"bus-ns=18446744073709551616", false},
      {"bus-ns=fast", false},     {"counter-hz=1000", true},    {"counter-hz=10000000000", true},
      {"counter-hz=999", false},  {"counter-hz=10000000001", false},
      {"cpus=2", true},           {"cpus=64", true},            {"cpus=0", false},
      {"cpus=65", false},         {"interleave-seed=11", true}, {"interleave-seed=x", false},
      {"pace=0", true},           {"pace=1000000", true},       {"pace=-1", false},
      {"pace=1e-300", false},     {"pace=1000001", false},      {"pace=nan", false},
      {"tick-us=0", true},        {"tick-us=1000", true},       {"tick-us=1000000", true},
      {"tick-us=1000001", false}, {"tick-us=15.625", false},    {"tick-us=-1", false},
      {"quantum-us=0", true},     {"quantum-us=31250", true},   {"quantum-us=1000001", false},
      {"quantum-us=x", false},
      {"colour=blue", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    const std::string arg = std::string("--") + row.item;
    Door c = console(arg, files);
    Door s = serve(arg, files);
    Door p = simPath(row.item, files);
    if (row.accepted) {
      EXPECT_EQ(c.status, 0) << c.said;
      EXPECT_EQ(s.status, 2);
      EXPECT_NE(s.said.find("the socket's folder /nonexistent-dir"), std::string::npos) << s.said;
      EXPECT_EQ(p.status, VEK_OK) << p.said;
      continue;
    }
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(p.status, VEK_E_BAD_PATH);
    ASSERT_EQ(p.said.rfind("vek: sim: ", 0), 0u) << p.said;
    // The command lines say what the path says, of --KEY.
    std::string words = p.said.substr(10, p.said.size() - 11);
    // An unknown option, and a flag given a value, in each parser's words.
    if (words.rfind("unknown key", 0) == 0 || words.find("takes no value") != std::string::npos) {
      const std::string key = std::string(row.item).substr(0, std::string(row.item).find('='));
      EXPECT_NE(c.said.find(key), std::string::npos) << c.said;
      EXPECT_NE(s.said.find(key), std::string::npos) << s.said;
      continue;
    }
    EXPECT_NE(c.said.find("vek-sim: --" + words + "\n"), std::string::npos) << c.said;
    EXPECT_NE(s.said.find("vek-sim serve: --" + words + "\n"), std::string::npos) << s.said;
  }
}

// The seeds not given come from the machine seed: the interleaving seed on
// more than one processor (never the fixed order 0), the same for the same
// seed and unlike for the next; given, or on one processor, it stays.
TEST(MachineSeeds, TheInterleavingSeedNotGivenComesFromTheMachineSeed) {
  TempDir dir;
  const std::string files = ",files=" + (dir.path() / "files").string();
  auto interleave = [&](const std::string& keys) -> uint64_t {
    vek_device* d = nullptr;
    EXPECT_EQ(vek_open(("sim:" + keys + files).c_str(), VEK_ACCESS_READ, &d), VEK_OK) << keys;
    if (d == nullptr) return UINT64_MAX;
    uint64_t seed = machineOf(d)->options().platform.interleaveSeed;
    vek_close(d);
    return seed;
  };
  const uint64_t seven = interleave("cpus=2,seed=7");
  EXPECT_NE(seven, 0u);
  EXPECT_EQ(interleave("cpus=4,seed=7"), seven);
  EXPECT_NE(interleave("cpus=2,seed=8"), seven);
  EXPECT_EQ(interleave("cpus=2,seed=7,interleave-seed=0"), 0u);
  EXPECT_EQ(interleave("cpus=2,seed=7,interleave-seed=5"), 5u);
  EXPECT_EQ(interleave("seed=7"), 0u);
  // A machine built in code keeps the interleaving seed it was given.
  sim::MachineOptions o;
  o.platform.cpus = 2;
  o.platform.dataDirectory = (dir.path() / "files").string();
  EXPECT_EQ(sim::Machine(o).options().platform.interleaveSeed, 0u);
}

std::vector<const char*> argvOf(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return argv;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A verifier report of the console and of the server names both seeds and
// the command line that makes the same machine; that command, which gives
// the derived seed, runs into the same report. (A second of bus time per
// port access: the driver's start runs past the verifier's limit of 100 s
// without a wait.)
TEST(MachineSeeds, AVerifierReportSaysHowToReplayIt) {
  TempDir dir;
  const std::string files = (dir.path() / "files").string();
  auto consoleStart = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"vek-sim", "console", "--json"});
    std::vector<const char*> argv = argvOf(args);
    std::istringstream in("start\n");
    std::ostringstream out, err;
    EXPECT_EQ(console::vekSimMain(int(argv.size()), argv.data(), in, out, err, console::Terminal{}), 0) << err.str();
    return nlohmann::json::parse(out.str())["error"].get<std::string>();
  };
  auto serveStart = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"serve", "--socket", "/nonexistent-dir/vek.sock"});
    std::vector<const char*> argv = argvOf(args);
    std::ostringstream out, err;
    EXPECT_EQ(server::serveMain(int(argv.size()), argv.data(), out, err), 2);
    return err.str();
  };
  struct Row {
    const char* door;
    std::function<std::string(std::vector<std::string>)> start;
    std::string rule;    // how the report begins
    std::string seeds;   // then, before the interleaving seed
    std::string replay;  // then, before the options
    std::string end;     // after them
    std::vector<std::string> more;  // options of the door's own
    std::string moreSaid;
  };
  const Row rows[] = {
      {"console", consoleStart, "verifier: ", "(seed=7 interleave=", "; replay: vek-sim console ", ")", {}, ""},
      {"serve", serveStart, "vek-sim serve: the machine stopped: verifier: ", "vek-sim serve: seed=7 interleave=",
       "; replay: vek-sim serve ", "\n", {"--pace", "1000"}, " --pace 1000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.door);
    std::vector<std::string> args = {"--bus-ns", "1000000000", "--cpus", "2", "--seed", "7", "--files", files};
    args.insert(args.end(), row.more.begin(), row.more.end());
    const std::string said = row.start(args);
    ASSERT_EQ(said.rfind(row.rule, 0), 0u) << said;
    const size_t at = said.find(row.seeds);
    ASSERT_NE(at, std::string::npos) << said;
    const size_t from = at + row.seeds.size();
    const std::string interleave = said.substr(from, said.find(';', at) - from);
    EXPECT_NE(interleave, "0");
    const size_t r = said.find(row.replay, at);
    ASSERT_NE(r, std::string::npos) << said;
    const std::string line = said.substr(r + row.replay.size(), said.size() - row.end.size() - r - row.replay.size());
    EXPECT_EQ(line, "--seed 7 --files " + files + " --bus-ns 1000000000 --cpus 2 --interleave-seed " + interleave +
                        row.moreSaid)
        << said;
    EXPECT_EQ(said.substr(said.size() - row.end.size()), row.end);
    EXPECT_EQ(row.start(wordsOf(line)), said);
  }
}

}  // namespace
}  // namespace vek::client::test
