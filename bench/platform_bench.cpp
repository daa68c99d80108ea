// Costs of the platform's hot paths: one port access through the bus (with
// its time-advance point), one executor event, and one round trip of the
// CPU between the caller and a system thread.
#include <benchmark/benchmark.h>

#include "vek/host/platform.h"

#include <ntddk.h>

namespace {

using namespace vek::host;

class Register : public PortWindow {
 public:
  uint32_t in(uint16_t offset, unsigned) override { return offset; }
  void out(uint16_t, uint8_t value) override { last = value; }
  uint8_t last = 0;
};

void BM_PortAccess(benchmark::State& state) {
  PlatformOptions o;
  Platform p(o);
  Register reg;
  p.mapPorts(0x310, 32, "reg", &reg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(__inbyte(0x311));
    if (p.now() % 1000000 == 0) p.takePortTrace();  // keep the trace short
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PortAccess);

void BM_ExecutorEvent(benchmark::State& state) {
  Platform p(PlatformOptions{});
  uint64_t fired = 0;
  for (auto _ : state) {
    p.at(p.now() + 10, [&fired] { ++fired; });
    p.advance(10);
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ExecutorEvent);

volatile bool g_stop = false;

VOID Ticker(PVOID) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10;  // 1 us
  while (!g_stop) KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void BM_ThreadRoundTrip(benchmark::State& state) {
  Platform p(PlatformOptions{});
  g_stop = false;
  HANDLE h;
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Ticker, nullptr);
  ZwClose(h);
  for (auto _ : state) p.advance(1000);  // the thread wakes once, then waits again
  g_stop = true;
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ThreadRoundTrip);

}  // namespace
