// The bundled example's routines against the raised-IRQL budgets, in virtual
// time at the default bus time (1 us per 8-bit access): every service
// routine run within 25 us and every deferred routine run within 100 us,
// except the path docs/performance.md lists with its reason (the poll tick
// that starts the train resets the board clock under the interrupt lock).
// Virtual time is deterministic, so this is a check of the driver's paths,
// not a timing test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vek/console/console.h"

namespace vek::console {
namespace {

constexpr uint64_t kIsrBudgetNs = 25'000;
constexpr uint64_t kDpcBudgetNs = 100'000;
// The routine report's histogram bounds; bucket b counts runs below
// kBounds[b] and at or above the bound before it.
constexpr uint64_t kBounds[] = {1000, 2000, 5000, 10000, 25000, 50000, 100000, 250000};

struct Exception {
  const char* routine;
  uint64_t runsOver;  // runs allowed over the budget
  uint64_t capNs;     // and none of them longer than this
};
// One train in the example: one train-starting poll tick.
constexpr Exception kExceptions[] = {{"Vek310PollISR", 1, 50'000}};

nlohmann::json demoTimes() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vek-example-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  ConsoleOptions options;
  options.json = true;
  options.machine.platform.dataDirectory = pattern;
  std::ostringstream out;
  {
    Console console(options, out);
    std::ifstream script(std::string(VEK_SOURCE_DIR) + "/examples/demo.vek");
    std::string line;
    size_t number = 0;
    while (std::getline(script, line)) console.execute(line, ++number);
  }
  std::filesystem::remove_all(pattern);
  nlohmann::json last;
  std::istringstream answers(out.str());
  std::string line;
  while (std::getline(answers, line)) {
    nlohmann::json a = nlohmann::json::parse(line);
    if (a.value("cmd", "") == "times") last = a;
  }
  return last;
}

uint64_t runsAtOrAbove(const nlohmann::json& routine, uint64_t ns) {
  uint64_t runs = 0;
  const auto& h = routine["histogram"];
  for (size_t b = 0; b < h.size(); ++b) {
    // Bucket b starts at kBounds[b - 1].
    if (b > 0 && kBounds[b - 1] >= ns) runs += h[b].get<uint64_t>();
  }
  return runs;
}

TEST(Examples, DemoRoutinesStayWithinTheirBudgets) {
  const nlohmann::json times = demoTimes();
  ASSERT_TRUE(times.contains("routines")) << "no times answer from examples/demo.vek";
  std::map<std::string, Exception> exceptions;
  for (const Exception& e : kExceptions) exceptions.emplace(e.routine, e);
  bool sawIsr = false, sawDpc = false;
  for (const auto& r : times["routines"]) {
    const std::string name = r["routine"].get<std::string>();
    const bool isr = r["irql"].get<int>() > 2;
    (isr ? sawIsr : sawDpc) = true;
    const uint64_t budget = isr ? kIsrBudgetNs : kDpcBudgetNs;
    const uint64_t maxNs = r["max_ns"].get<uint64_t>();
    auto e = exceptions.find(name);
    if (e == exceptions.end()) {
      EXPECT_LE(maxNs, budget) << name;
      continue;
    }
    EXPECT_LE(runsAtOrAbove(r, budget), e->second.runsOver) << name;
    EXPECT_LE(maxNs, e->second.capNs) << name;
  }
  EXPECT_TRUE(sawIsr && sawDpc) << times.dump();
}

}  // namespace
}  // namespace vek::console
