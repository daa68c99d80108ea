// The machine builds its platform from the platform options it is given:
// each option set on a machine shows in what its platform does, and the
// machine's own checks hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vek/sim/machine.h"
#include "vek/sim/machine_options.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

sim::MachineOptions baseOptions() {
  sim::MachineOptions o;
  o.platform.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-machine-options").string();
  return o;
}

// One platform option set on the machine, and what a started machine then
// shows of it. `check` runs on a machine built with the option and, to
// prove the check tells the two apart, must fail on one with the defaults.
struct OptionCase {
  const char* name;
  std::function<void(host::PlatformOptions&)> set;
  std::function<bool(sim::Machine&, std::string&)> check;
};

const std::vector<OptionCase>& optionCases() {
  static const std::vector<OptionCase> cases = {
      {"cpus",
       [](host::PlatformOptions& p) { p.cpus = 3; },
       [](sim::Machine& m, std::string& why) {
         const size_t n = m.platform().processorStats().isrs.size();
         why = std::to_string(n) + " processors";
         return n == 3;
       }},
      {"busNs8",
       [](host::PlatformOptions& p) { p.busNs8 = 7000; },
       [](sim::Machine& m, std::string& why) {
         // Consecutive 8-bit accesses of the board initialisation start at
         // least one access time apart; at 1000 ns some are closer.
         const std::vector<host::PortAccess> trace = m.platform().takePortTrace();
         uint64_t closest = UINT64_MAX;
         for (size_t i = 1; i < trace.size(); ++i) closest = std::min(closest, trace[i].t_ns - trace[i - 1].t_ns);
         why = std::to_string(trace.size()) + " accesses, closest " + std::to_string(closest) + " ns apart";
         return trace.size() > 1 && closest >= 7000;
       }},
      {"portTraceLimit",
       [](host::PlatformOptions& p) { p.portTraceLimit = 2; },
       [](sim::Machine& m, std::string& why) {
         uint64_t dropped = 0;
         const size_t kept = m.platform().takePortTrace(&dropped).size();
         why = std::to_string(kept) + " kept, " + std::to_string(dropped) + " dropped";
         return kept == 2 && dropped > 0;
       }},
      {"logLineLimit",
       [](host::PlatformOptions& p) { p.logLineLimit = 1; },
       [](sim::Machine& m, std::string& why) {
         uint64_t dropped = 0;
         const size_t kept = m.platform().takeLog(&dropped).size();
         why = std::to_string(kept) + " lines kept, " + std::to_string(dropped) + " dropped";
         return kept == 1 && dropped > 0;
       }},
      {"logByteLimit",
       [](host::PlatformOptions& p) { p.logByteLimit = 1; },
       [](sim::Machine& m, std::string& why) {
         uint64_t dropped = 0;
         const size_t kept = m.platform().takeLog(&dropped).size();
         why = std::to_string(kept) + " lines kept, " + std::to_string(dropped) + " dropped";
         return kept <= 1 && dropped > 0;
       }},
  };
  return cases;
}

TEST(MachineOptions, EachPlatformOptionReachesTheMachinesPlatform) {
  for (const OptionCase& c : optionCases()) {
    SCOPED_TRACE(c.name);
    sim::MachineOptions o = baseOptions();
    c.set(o.platform);
    sim::Machine set(o);
    ASSERT_GE(set.start(), 0);
    std::string why;
    EXPECT_TRUE(c.check(set, why)) << "set: " << why;
    EXPECT_EQ(set.stop(), 0);

    sim::Machine plain(baseOptions());
    ASSERT_GE(plain.start(), 0);
    EXPECT_FALSE(c.check(plain, why)) << "defaults: " << why;
    EXPECT_EQ(plain.stop(), 0);
  }
}

// What the machine owns beside the platform: the board answers the version
// byte of the options.
TEST(MachineOptions, TheBoardAnswersTheVersionByteOfTheOptions) {
  for (uint8_t byte : {sim::version_byte::kOriginal, sim::version_byte::k2015, sim::version_byte::k2016}) {
    SCOPED_TRACE(int(byte));
    sim::MachineOptions o = baseOptions();
    o.boardVersionByte = byte;
    sim::Machine m(o);
    m.board().registerWindow().out(0x07, 0x90);
    EXPECT_EQ(m.board().registerWindow().in(0x07, 1), byte);
  }
}

// A machine keeps time as Windows does unless asked otherwise. The idle
// harvest thread waits 5 ms at a time, and release hardware waits for the
// step under way: at the 15.625 ms tick a step begun on one tick ends on the
// next, so a stop 1 ms after a tick waits most of a tick; at a raised 1 ms
// resolution or in ideal time, at most the 5 ms step.
TEST(MachineOptions, WaitsEndOnTheClockTickOfTheOptions) {
  struct Case {
    const char* tick;  // the tick-us value given, or null for the default
    uint64_t tickNs;
    uint64_t minStopNs, maxStopNs;
  };
  const Case cases[] = {{nullptr, 15'625'000, 10'000'000, 15'625'000},
                        {"1000", 1'000'000, 0, 5'500'000},
                        {"0", 0, 0, 5'500'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tick != nullptr ? c.tick : "default");
    sim::MachineOptions o = baseOptions();
    if (c.tick != nullptr) {
      ASSERT_EQ(sim::applyMachineOption(*sim::findMachineOption("tick-us"), "tick-us", true, c.tick, o), "");
    }
    EXPECT_EQ(o.platform.clockTickNs, c.tickNs);
    sim::Machine m(o);
    ASSERT_GE(m.start(), 0);
    // 1 ms after a tick of the default clock, many steps on.
    const uint64_t at = 20 * 15'625'000 + 1'000'000;
    m.platform().advance(at - m.platform().now());
    ASSERT_EQ(m.stop(), 0);
    const uint64_t took = m.platform().now() - at;
    EXPECT_GE(took, c.minStopNs);
    EXPECT_LE(took, c.maxStopNs);
  }
}

TEST(MachineOptions, ABusTimeOfZeroIsRefused) {
  sim::MachineOptions o = baseOptions();
  o.platform.busNs8 = 0;
  EXPECT_THROW(sim::Machine m(o), std::invalid_argument);
}

}  // namespace
}  // namespace vek::test
