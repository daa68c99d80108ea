// How fast the simulated machine runs while the driver samples the digitizer:
// virtual seconds per wall second (the `virtual_per_wall` counter, above 1
// means faster than the board itself), at the default rate and at the top
// rate, where the harvest thread hands the CPU back and forth most often.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "public/public.h"
#include "bench_machine.h"
#include "vek/sim/machine.h"

namespace {

using namespace vek;

void request(host::Platform& p, host::Handle h, uint32_t code, uint32_t value, size_t inputLength = 4) {
  p.deviceIoControl(h, code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), inputLength), 0);
}

void BM_SamplingSpeed(benchmark::State& state) {
  const auto rateReg = static_cast<uint32_t>(state.range(0));
  auto machine = bench::startMachine(state, "vek-bench-files");
  if (!machine) return;
  host::Platform& p = machine->platform();
  host::OpenResult opened = p.open(u"\\\\.\\Vek0", host::Access::ReadWrite);
  request(p, opened.handle, IOCTL_VEK_SET_DIG_ENABLE, 1, 1);
  request(p, opened.handle, IOCTL_VEK_SET_DIG_SAMPLE_RATE, rateReg);
  request(p, opened.handle, IOCTL_VEK_SET_DIG_MODE, VEK_DIG_MODE_RUNNING);
  p.advance(10'000'000);

  constexpr uint64_t kStepNs = 100'000'000;  // 100 ms of virtual time per iteration
  double wallSeconds = 0;
  uint64_t virtualNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    p.advance(kStepNs);
    wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    virtualNs += kStepNs;
    p.takePortTrace();  // keep the trace from growing
    p.takeLog();
  }
  state.counters["virtual_per_wall"] = double(virtualNs) / 1e9 / wallSeconds;
  const double hz = sim::boardSampleRateHz(uint8_t(rateReg));
  state.counters["rate_hz"] = hz;
  state.counters["wall_ms_per_virtual_s"] = wallSeconds * 1e3 / (double(virtualNs) / 1e9);
  state.counters["samples_per_s"] = benchmark::Counter(double(virtualNs) / 1e9 * hz, benchmark::Counter::kIsRate);
  request(p, opened.handle, IOCTL_VEK_SET_DIG_MODE, VEK_DIG_MODE_STOPPED);
  p.advance(10'000'000);
  p.close(opened.handle);
  machine->stop();
}
// Register 209 is 2679 Hz, register 5 is 69,746 Hz; the others trace the
// cost per virtual second from the slowest rate (254: 2,210 Hz) to the top
// (`wall_ms_per_virtual_s` against `rate_hz`: linear or not).
BENCHMARK(BM_SamplingSpeed)->Arg(209)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SamplingSpeed)
    ->Name("BM_CostAgainstRate")
    ->Arg(254)->Arg(100)->Arg(40)->Arg(20)->Arg(12)->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
