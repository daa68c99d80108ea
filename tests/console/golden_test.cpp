// Every command's answer, readable and JSON, byte for byte as kept in
// golden/: the script runs every command and the shapes of its answer
// (lists empty and full, errors, refusals, parked requests and their
// completions). Set VEK_WRITE_GOLDEN=1 to write the files from the console
// as it is, after a change that means to alter an answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "vek/console/console.h"
#include "tests/support/temp_dir.h"

namespace vek::console {
namespace {

const std::string kGolden = std::string(VEK_SOURCE_DIR) + "/tests/console/golden/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The script's answers with the two folders that vary from host to host
// written as @SOURCE@ and @FILES@.
std::string answers(const std::string& name, bool json, bool shortLimits) {
  std::string script = readFile(kGolden + name + ".vek");
  EXPECT_FALSE(script.empty());
  replaceAll(script, "@SOURCE@", VEK_SOURCE_DIR);
  const std::string files =
      (std::filesystem::path(vek::test::processTempDir()) / (json ? "vek-golden-json" : "vek-golden-text")).string();
  std::filesystem::remove_all(files);
  ConsoleOptions o;
  o.json = json;
  o.echoCommands = !json;
  o.machine.platform.dataDirectory = files;
  if (shortLimits) {
    o.machine.platform.portTraceLimit = 5;
    o.machine.platform.logLineLimit = 3;
  }
  std::string out = runScript(script, o).output;
  replaceAll(out, files, "@FILES@");
  replaceAll(out, VEK_SOURCE_DIR, "@SOURCE@");
  // The driver names the time it was compiled at: it changes with every
  // build of it, not with the console.
  static const std::regex kBuildStamp("DriverEntry: build [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  out = std::regex_replace(out, kBuildStamp, "DriverEntry: build @BUILD@");
  return out;
}

void check(const std::string& name, bool json, bool shortLimits = false) {
  const std::string file = name + (json ? ".jsonl" : ".txt");
  const std::string got = answers(name, json, shortLimits);
  if (std::getenv("VEK_WRITE_GOLDEN") != nullptr) {
    std::ofstream(kGolden + file, std::ios::binary) << got;
    return;
  }
  const std::string want = readFile(kGolden + file);
  ASSERT_FALSE(want.empty()) << file;
  if (got == want) return;
  // The first line that differs, rather than two whole sessions.
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (size_t n = 1;; ++n) {
    bool more = static_cast<bool>(std::getline(g, gl));
    bool wantMore = static_cast<bool>(std::getline(w, wl));
    if (!more && !wantMore) break;
    if (gl != wl || more != wantMore) {
      ADD_FAILURE() << file << " line " << n << ":\n  want: " << wl << "\n  got:  " << gl;
      return;
    }
  }
  ADD_FAILURE() << file << ": differs in its line ends";
}

TEST(ConsoleGolden, ReadableAnswersAreAsKept) { check("every_command", false); }
TEST(ConsoleGolden, JsonAnswersAreAsKept) { check("every_command", true); }
TEST(ConsoleGolden, ListingsThatDroppedEntriesSaySo) {
  check("short_limits", false, true);
  check("short_limits", true, true);
}

}  // namespace
}  // namespace vek::console
