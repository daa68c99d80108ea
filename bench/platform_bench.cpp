// Costs of the platform's hot paths: one port access through the bus (with
// its time-advance point), one counter read, one executor event, a stall
// that takes interrupts at their instants, and round trips of the CPU
// between the caller and a system thread.
#include <benchmark/benchmark.h>

#include "vek/host/platform.h"

#include <ntddk.h>
#include <wdf.h>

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

void BM_CounterRead(benchmark::State& state) {
  Platform p(PlatformOptions{});
  for (auto _ : state) benchmark::DoNotOptimize(KeQueryPerformanceCounter(nullptr));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CounterRead);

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
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, Ticker, nullptr);
  ZwClose(h);
  for (auto _ : state) p.advance(1000);  // the thread wakes once, then waits again
  g_stop = true;
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ThreadRoundTrip);

// One control request through the I/O manager and a sequential default
// queue to a handler that completes it at once: the request's creation,
// presentation, ownership bookkeeping, completion and copy-out.
VOID BenchIoctl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

NTSTATUS BenchDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  DECLARE_CONST_UNICODE_STRING(name, u"\\Device\\Bench0");
  NTSTATUS st = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(st)) return st;
  WDFDEVICE device;
  st = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(st)) return st;
  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchSequential);
  qc.EvtIoDeviceControl = BenchIoctl;
  WDFQUEUE queue;
  return WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

int32_t BenchDriverEntry(void* object, void* path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, BenchDeviceAdd);
  return WdfDriverCreate(static_cast<PDRIVER_OBJECT>(object), static_cast<PCUNICODE_STRING>(path),
                         WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

void BM_ControlRequest(benchmark::State& state) {
  Platform p(PlatformOptions{});
  p.setDriverEntry(&BenchDriverEntry);
  if (p.start() != 0) {
    state.SkipWithError("start failed");
    return;
  }
  OpenResult o = p.open(u"\\Device\\Bench0", Access::ReadWrite);
  const uint32_t code = CTL_CODE(0x8001, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
  const uint8_t input[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    IoResult r = p.deviceIoControl(o.handle, code, input, 16);
    benchmark::DoNotOptimize(r.completion.status);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ControlRequest);

// A 1 ms stall with a stimulus every 10 us inside it: each is handled at its
// own instant. Items: events.
void BM_StallThroughEvents(benchmark::State& state) {
  Platform p(PlatformOptions{});
  uint64_t fired = 0;
  for (auto _ : state) {
    for (uint64_t t = 10000; t <= 1000000; t += 10000) p.at(p.now() + t, [&fired] { ++fired; });
    KeStallExecutionProcessor(1000);
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(int64_t(state.iterations()) * 100);
}
BENCHMARK(BM_StallThroughEvents);

// A system thread holds a flag for a burst of 100 port accesses every 10 us;
// the caller, given its turn inside a burst, spins on the counter until the
// burst ends: one hand-over and back per burst. Items: bursts.
volatile uint8_t g_flag = 0;

VOID Holder(PVOID) {
  LARGE_INTEGER interval;
  interval.QuadPart = -100;  // 10 us
  while (!g_stop) {
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    g_flag = 1;
    for (int i = 0; i < 100; ++i) __inbyte(0x311);
    g_flag = 0;
  }
}

void BM_SpinUntilTheHolderEnds(benchmark::State& state) {
  PlatformOptions o;
  o.busNs8 = 10;
  Platform p(o);
  g_stop = false;
  HANDLE h;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, Holder, nullptr);
  ZwClose(h);
  for (auto _ : state) {
    // The outside world gets its turn in the middle of a burst, then spins
    // until the burst ends.
    while (g_flag == 0) p.advance(100);
    while (g_flag != 0) KeQueryPerformanceCounter(nullptr);
    p.takePortTrace();
  }
  g_stop = true;
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SpinUntilTheHolderEnds);

}  // namespace
