// Costs of train scenarios: one evaluation of a long train's signal (what
// every digitizer sample and comparator step pays), and a long train run
// past the open device, ideal and threshold-driven, as host time per
// virtual second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "vek/sim/machine.h"
#include "vek/sim/scenario.h"

namespace {

namespace sc = vek::sim::scenario;

std::string longTrain(const char* detection) {
  return std::string(R"(
[track]
sensor_b = 1.2
presence = [-15, 16.2]
clock_sync = [-0.5, 0.5]
rf_zone = [4, 6]
[train]
speed = 100
[[train.vehicle]]
type = "locomotive"
count = 2
[[train.vehicle]]
type = "wagon"
count = 60
[signal]
detection = ")") + detection + "\"\n";
}

void BM_SignalOfALongTrain(benchmark::State& state) {
  sc::Compiled run(sc::parseScenario(longTrain("ideal"), "bench.toml"), 1);
  uint64_t t = 0;
  const uint64_t end = run.truth().durationNs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(run.signal(sc::Sensor::A, t));
    t = (t + 14'337) % end;  // about a sample at the top rate
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SignalOfALongTrain);

// The whole run of a 62-vehicle train at 100 km/h (some 31 s of virtual
// time) past a started, open device.
void BM_LongTrainPastTheOpenDevice(benchmark::State& state, const char* detection) {
  vek::sim::MachineOptions o;
  o.platform.dataDirectory = (std::filesystem::temp_directory_path() / "vek-scenario-bench").string();
  uint64_t virtualNs = 0;
  for (auto _ : state) {
    vek::sim::Machine machine(o);
    machine.start();
    machine.platform().open(u"\\\\.\\Vek0", vek::host::Access::ReadWrite);
    auto run = sc::schedule(machine, sc::parseScenario(longTrain(detection), "bench.toml"), machine.platform().now());
    machine.platform().advance(run->truth().durationNs);
    virtualNs += run->truth().durationNs;
  }
  state.counters["virtual_s_per_s"] =
      benchmark::Counter(double(virtualNs) * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_LongTrainPastTheOpenDevice, ideal, "ideal")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongTrainPastTheOpenDevice, threshold, "threshold")->Unit(benchmark::kMillisecond);

}  // namespace
