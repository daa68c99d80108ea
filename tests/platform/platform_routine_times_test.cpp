// The routine report: the median and 99th percentile of virtual run time
// for known distributions, and host processor time counted to the routine
// that spent it, also for work that costs no virtual time. Host time is
// checked on a fake host clock that moves only by the work a routine is
// said to do, so the accounting is exact whatever the host's scheduler does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "harness.h"

using harness::Driver;
using namespace vek::host;

namespace {

// Work on the host processor that the model charges nothing for.
void busyHost() {
  volatile uint64_t sink = 0;
  for (uint64_t i = 0; i < 5'000'000; ++i) sink = sink + i;
}

// The host clock of the report, moved by the test alone. Routines of
// different contexts move it, on different host threads in the sanitizer
// builds: an atomic, as the driver would count.
struct FakeHostClock {
  std::atomic<uint64_t> ns{0};
  std::atomic<uint64_t> reads{0};
  void work(uint64_t d) { ns.fetch_add(d, std::memory_order_relaxed); }
  PlatformOptions options(PlatformOptions o = {}) {
    o.hostTimes = true;
    o.hostClock = [this] {
      reads.fetch_add(1, std::memory_order_relaxed);
      return ns.load(std::memory_order_relaxed);
    };
    return o;
  }
};

// A heavy piece of host work, and a routine's own small share beside it.
constexpr uint64_t kWorkNs = 5'000'000;
constexpr uint64_t kOwnNs = 1'000;

// The machine whose report reads `clock`.
void useClock(Driver& d, FakeHostClock& clock, PlatformOptions o = {}) { d.makePlatform(clock.options(o)); }

const Platform::RoutineTimes* find(const std::vector<Platform::RoutineTimes>& report, int irql) {
  for (const auto& r : report)
    if (r.irql == irql) return &r;
  return nullptr;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The harness's routines have no exported names: the report names them by
// their kind and address.
const Platform::RoutineTimes* findNamed(const std::vector<Platform::RoutineTimes>& report,
                                        const std::string& prefix) {
  for (const auto& r : report)
    if (startsWith(r.routine, prefix)) return &r;
  return nullptr;
}

// A reported percentile is the lower bound of its bucket: never above the
// exact value, below it by less than 1/1024 of it.
void expectNear(uint64_t reported, uint64_t exact, const char* what) {
  EXPECT_LE(reported, exact) << what;
  EXPECT_GT(reported * 1024, exact * 1023) << what;
}

struct DistributionCase {
  const char* name;
  std::vector<ULONG> stallsUs;  // one DPC run each, in this order
  uint64_t median_ns, p99_ns, max_ns;
};

void PrintTo(const DistributionCase& c, std::ostream* os) { *os << c.name; }

class RoutinePercentiles : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(RoutinePercentiles, MatchTheRunsWithinTheBucketBound) {
  const auto& c = GetParam();
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  size_t run = 0;
  d.onDpc = [&](WDFINTERRUPT, int) { KeStallExecutionProcessor(c.stallsUs[run++]); };
  for (size_t i = 0; i < c.stallsUs.size(); ++i) {
    d.platform().raiseInterrupt(0);
    d.platform().advance(1'000'000);
  }
  ASSERT_EQ(run, c.stallsUs.size());
  const auto report = d.platform().routineTimes();
  const auto* dpc = find(report, DISPATCH_LEVEL);
  ASSERT_NE(dpc, nullptr);
  EXPECT_EQ(dpc->count, c.stallsUs.size());
  EXPECT_EQ(dpc->max_ns, c.max_ns);
  expectNear(dpc->median_ns, c.median_ns, "median");
  expectNear(dpc->p99_ns, c.p99_ns, "p99");
}

std::vector<ULONG> shuffledOneTo(ULONG n) {
  std::vector<ULONG> v(n);
  std::iota(v.begin(), v.end(), 1);
  // A fixed permutation: the report must not depend on the order of runs.
  for (size_t i = 0; i < v.size(); ++i) std::swap(v[i], v[(i * 37 + 11) % v.size()]);
  return v;
}

std::vector<ULONG> shortRunsAndOneLong() {
  std::vector<ULONG> v(199, 2);
  v.insert(v.begin() + 50, 250);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Platform, RoutinePercentiles,
    ::testing::Values(
        DistributionCase{"OneRun", {40}, 40000, 40000, 40000},
        DistributionCase{"TwoRuns", {20, 10}, 10000, 20000, 20000},
        DistributionCase{"AllEqual", std::vector<ULONG>(50, 30), 30000, 30000, 30000},
        // Nearest rank of 100 runs of 1..100 us: the 50th and the 99th.
        DistributionCase{"UniformOneToHundred", shuffledOneTo(100), 50000, 99000, 100000},
        // One run in 200 is over: it is the longest, not the 99th percentile.
        DistributionCase{"OneLongAmongShort", shortRunsAndOneLong(), 2000, 2000, 250000},
        // Three in 100 are long: the 99th percentile is one of them.
        DistributionCase{"ThreeLongInHundred",
                         [] {
                           std::vector<ULONG> v(97, 5);
                           v.insert(v.end(), {300, 400, 500});
                           return v;
                         }(),
                         5000, 400000, 500000}),
    [](const auto& info) { return std::string(info.param.name); });

// One service routine for two interrupts of their own locks at device
// IRQLs 8 and 9.
BOOLEAN SharedIsr(WDFINTERRUPT, ULONG) {
  KeStallExecutionProcessor(KeGetCurrentIrql() == 8 ? 2 : 3);
  return TRUE;
}

// A report is per routine and IRQL: one service routine's runs at two
// device IRQLs, one right after the other, go to two reports.
TEST(Platform, OneRoutineAtTwoIrqlsHasTwoReports) {
  Driver d;
  ResourceLists lists = Driver::defaultResources();
  for (ULONG level : {8u, 9u}) {
    ResourceDescriptor irq{ResourceDescriptor::Type::Interrupt, 0, 0, level, 0x80 + level, 1};
    lists.raw.push_back(irq);
    lists.translated.push_back(irq);
  }
  d.platform().setResources(lists);
  WDFINTERRUPT own[2] = {};
  d.onAdd = [&] {
    for (WDFINTERRUPT& in : own) {
      WDF_INTERRUPT_CONFIG ic;
      WDF_INTERRUPT_CONFIG_INIT(&ic, SharedIsr, nullptr);
      const NTSTATUS st = WdfInterruptCreate(d.device, &ic, WDF_NO_OBJECT_ATTRIBUTES, &in);
      if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    d.platform().raiseInterrupt(3);
    d.platform().raiseInterrupt(4);
  }
  const auto report = d.platform().routineTimes();
  const auto* at8 = find(report, 8);
  const auto* at9 = find(report, 9);
  ASSERT_NE(at8, nullptr);
  ASSERT_NE(at9, nullptr);
  EXPECT_EQ(at8->routine, at9->routine);
  EXPECT_EQ(at8->count, 2u);
  EXPECT_EQ(at8->total_ns, 4000u);
  EXPECT_EQ(at9->count, 2u);
  EXPECT_EQ(at9->total_ns, 6000u);
}

TEST(Platform, HostTimeOfWorkThatCostsNoVirtualTime) {
  FakeHostClock clock;
  Driver d;
  useClock(d, clock);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onDpc = [&](WDFINTERRUPT, int) { clock.work(kWorkNs); };
  for (int i = 0; i < 2; ++i) {
    d.platform().raiseInterrupt(0);
    d.platform().advance(1'000'000);
  }
  const auto report = d.platform().routineTimes();
  const auto* dpc = find(report, DISPATCH_LEVEL);
  ASSERT_NE(dpc, nullptr);
  EXPECT_EQ(dpc->count, 2u);
  EXPECT_EQ(dpc->total_ns, 0u);
  EXPECT_EQ(dpc->host_total_ns, 2 * kWorkNs);
  EXPECT_EQ(dpc->host_max_ns, kWorkNs);
}

// The host's own clock is behind the figures when no clock is given; a
// machine that does not ask for host times never reads a clock and keeps
// its virtual figures.
TEST(Platform, HostTimesAreReadOnlyWhenAskedFor) {
  {
    Driver d;
    PlatformOptions o;
    o.hostTimes = true;
    d.makePlatform(o);
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    d.onDpc = [&](WDFINTERRUPT, int) { busyHost(); };
    d.platform().raiseInterrupt(0);
    d.platform().advance(1'000'000);
    const auto report = d.platform().routineTimes();
    const auto* dpc = find(report, DISPATCH_LEVEL);
    ASSERT_NE(dpc, nullptr);
    EXPECT_GT(dpc->host_total_ns, 0u);
  }
  FakeHostClock clock;
  Driver d;
  PlatformOptions off = clock.options();
  off.hostTimes = false;
  d.makePlatform(off);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onDpc = [&](WDFINTERRUPT, int) {
    clock.work(kWorkNs);
    KeStallExecutionProcessor(20);
  };
  d.inRequest([&] { clock.work(kWorkNs); });
  d.platform().raiseInterrupt(0);
  d.platform().advance(1'000'000);
  EXPECT_EQ(clock.reads.load(), 0u);
  auto all = d.platform().routineTimes();
  const auto* dpc = find(all, DISPATCH_LEVEL);
  ASSERT_NE(dpc, nullptr);
  EXPECT_EQ(dpc->count, 1u);
  EXPECT_EQ(dpc->max_ns, 20'000u);
  for (const auto& r : d.platform().passiveRoutineTimes()) all.push_back(r);
  EXPECT_NE(findNamed(all, "EvtIoDeviceControl@"), nullptr);
  for (const auto& r : all) {
    EXPECT_EQ(r.host_total_ns, 0u) << r.routine;
    EXPECT_EQ(r.host_max_ns, 0u) << r.routine;
  }
}

// The heavy loop runs in a service routine taken inside a deferred
// routine's stall: it is counted to the service routine, not to both.
TEST(Platform, HostTimeOfANestedRoutineIsItsOwn) {
  FakeHostClock clock;
  Driver d;
  useClock(d, clock);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onIsr = [&](WDFINTERRUPT in, int i) {
    if (i == 0) WdfInterruptQueueDpcForIsr(in);
    else clock.work(kWorkNs);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) {
    clock.work(kOwnNs);
    KeStallExecutionProcessor(30);
  };
  Platform* p = &d.platform();
  const uint64_t t0 = p->now() + 1'000'000;
  p->at(t0, [p] { p->raiseInterrupt(0); });
  p->at(t0 + 10'000, [p] { p->raiseInterrupt(1); });
  p->advance(2'000'000);
  const auto report = p->routineTimes();
  const auto* dpc = find(report, DISPATCH_LEVEL);
  ASSERT_NE(dpc, nullptr);
  const auto* isr = find(report, 7);  // both lines' service routine
  ASSERT_EQ(dpc->count, 1u);
  EXPECT_EQ(dpc->max_ns, 30000u);
  ASSERT_NE(isr, nullptr);
  EXPECT_EQ(isr->count, 2u);
  EXPECT_EQ(isr->host_total_ns, kWorkNs);
  EXPECT_EQ(isr->host_max_ns, kWorkNs);
  EXPECT_EQ(dpc->host_total_ns, kOwnNs);
}

// On two processors the other one runs during a deferred routine's stall;
// the work it does there, on the same host thread in the default build, is
// not counted to the deferred routine.
TEST(Platform, HostTimeOfAnotherProcessorsWorkDuringAStallIsNotCounted) {
  bool ranInside = false;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FakeHostClock clock;
    Driver d;
    PlatformOptions o;
    o.cpus = 2;
    o.interleaveSeed = seed;
    useClock(d, clock, o);
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    std::atomic<uint64_t> workAt{0};
    uint64_t dpcStart = 0, dpcEnd = 0;
    d.onWorkItem = [&] {
      workAt = d.platform().now();
      clock.work(kWorkNs);
    };
    d.onDpc = [&](WDFINTERRUPT, int) {
      dpcStart = d.platform().now();
      clock.work(kOwnNs);
      WdfWorkItemEnqueue(d.workItem);
      KeStallExecutionProcessor(50);
      dpcEnd = d.platform().now();
    };
    d.platform().raiseInterrupt(0);
    d.platform().advance(1'000'000);
    const auto passive = d.platform().passiveRoutineTimes();
    const auto* item = findNamed(passive, "work item@");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->host_total_ns, kWorkNs);
    if (workAt < dpcStart || workAt >= dpcEnd) continue;
    ranInside = true;
    const auto report = d.platform().routineTimes();
    const auto* dpc = find(report, DISPATCH_LEVEL);
    ASSERT_NE(dpc, nullptr);
    EXPECT_EQ(dpc->host_total_ns, kOwnNs);
  }
  EXPECT_TRUE(ranInside) << "no seed ran the work item during the stall";
}

// --- passive routines ------------------------------------------------------------------

LARGE_INTEGER relativeUs(int64_t us) {
  LARGE_INTEGER t;
  t.QuadPart = -10 * us;
  return t;
}

// Heavy host work in a passive routine: it is reported, under the routine,
// in the passive report only, with the host time it took inside.
struct BusyPassiveCase {
  const char* name;
  const char* routine;  // the report's name: kind and address
  // Makes the driver run `work` in the routine once.
  std::function<void(Driver&, const std::function<void()>& work)> run;
};

void PrintTo(const BusyPassiveCase& c, std::ostream* os) { *os << c.name; }

class BusyPassiveRoutine : public ::testing::TestWithParam<BusyPassiveCase> {};

TEST_P(BusyPassiveRoutine, ShowsItsHostTimeInThePassiveReportOnly) {
  const auto& c = GetParam();
  FakeHostClock clock;
  Driver d;
  useClock(d, clock);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  c.run(d, [&] { clock.work(kWorkNs); });
  const auto passive = d.platform().passiveRoutineTimes();
  const auto* r = findNamed(passive, c.routine);
  ASSERT_NE(r, nullptr) << c.routine;
  EXPECT_EQ(r->irql, PASSIVE_LEVEL);
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(r->host_total_ns, kWorkNs);
  EXPECT_EQ(r->host_max_ns, kWorkNs);
  EXPECT_EQ(findNamed(d.platform().routineTimes(), c.routine), nullptr);
  for (const auto& raised : d.platform().routineTimes()) EXPECT_GT(raised.irql, PASSIVE_LEVEL) << raised.routine;
}

INSTANTIATE_TEST_SUITE_P(
    Platform, BusyPassiveRoutine,
    ::testing::Values(
        BusyPassiveCase{"ControlRequest", "EvtIoDeviceControl@",
                        [](Driver& d, const std::function<void()>& work) { d.inRequest(work); }},
        BusyPassiveCase{"FileCreate", "EvtDeviceFileCreate@",
                        [](Driver& d, const std::function<void()>& work) {
                          d.onCreate = [work](WDFREQUEST r, WDFFILEOBJECT) {
                            work();
                            WdfRequestComplete(r, STATUS_SUCCESS);
                          };
                          d.openOk();
                        }},
        BusyPassiveCase{"WorkItem", "work item@",
                        [](Driver& d, const std::function<void()>& work) {
                          d.onWorkItem = work;
                          d.inRequest([&d] { WdfWorkItemEnqueue(d.workItem); });
                          d.platform().advance(1'000'000);
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// A passive routine that waits while another context does heavy host work
// is not charged that work: each has exactly the host time of its own work
// (the waiter a small share before its wait). Its virtual time leaves the
// wait out too.
struct WaitingPassiveCase {
  const char* name;
  const char* waiter;  // the routine that waits
  const char* busy;    // the routine that does the work meanwhile
  // `work` is the busy routine's, `wait` the waiter's own work and wait.
  std::function<void(Driver&, const std::function<void()>& work, const std::function<void()>& wait)> run;
};

void PrintTo(const WaitingPassiveCase& c, std::ostream* os) { *os << c.name; }

class WaitingPassiveRoutine : public ::testing::TestWithParam<WaitingPassiveCase> {};

constexpr int64_t kWaitUs = 1000;

void waitInKernel();

TEST_P(WaitingPassiveRoutine, IsNotChargedWhatRunsWhileItWaits) {
  const auto& c = GetParam();
  FakeHostClock clock;
  Driver d;
  useClock(d, clock);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  c.run(
      d, [&] { clock.work(kWorkNs); },
      [&] {
        clock.work(kOwnNs);
        waitInKernel();
      });
  const auto passive = d.platform().passiveRoutineTimes();
  auto all = passive;
  for (const auto& r : d.platform().routineTimes()) all.push_back(r);
  const auto* waiter = findNamed(passive, c.waiter);
  const auto* busy = findNamed(all, c.busy);
  ASSERT_NE(waiter, nullptr) << c.waiter;
  ASSERT_NE(busy, nullptr) << c.busy;
  EXPECT_EQ(busy->host_total_ns, kWorkNs);
  EXPECT_EQ(waiter->host_total_ns, kOwnNs);
  EXPECT_LT(waiter->max_ns, uint64_t(kWaitUs) * 1000) << "the wait counted as virtual time it ran";
}

void waitInKernel() {
  LARGE_INTEGER t = relativeUs(kWaitUs);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, WaitingPassiveRoutine,
    ::testing::Values(
        // The caller's thread runs the idle loop while its request waits:
        // the deferred routine taken there is not the request's.
        WaitingPassiveCase{"ControlRequestWhileADeferredRoutineRuns", "EvtIoDeviceControl@", "DPC@",
                           [](Driver& d, const auto& work, const auto& wait) {
                             d.onDpc = [work](WDFINTERRUPT, int) { work(); };
                             Platform* p = &d.platform();
                             p->at(p->now() + 100'000, [p] { p->raiseInterrupt(0); });
                             d.inRequest(wait);
                           }},
        WaitingPassiveCase{"ControlRequestWhileAWorkItemRuns", "EvtIoDeviceControl@", "work item@",
                           [](Driver& d, const auto& work, const auto& wait) {
                             d.onWorkItem = work;
                             d.inRequest([&d, wait] {
                               WdfWorkItemEnqueue(d.workItem);
                               wait();
                             });
                           }},
        WaitingPassiveCase{"WorkItemWhileADeferredRoutineRuns", "work item@", "DPC@",
                           [](Driver& d, const auto& work, const auto& wait) {
                             d.onDpc = [work](WDFINTERRUPT, int) { work(); };
                             d.onWorkItem = wait;
                             Platform* p = &d.platform();
                             d.inRequest([&d] { WdfWorkItemEnqueue(d.workItem); });
                             p->at(p->now() + 100'000, [p] { p->raiseInterrupt(0); });
                             p->advance(2'000'000);
                           }},
        WaitingPassiveCase{"WorkItemWhileARequestRuns", "work item@", "EvtIoDeviceControl@",
                           [](Driver& d, const auto& work, const auto& wait) {
                             d.onWorkItem = wait;
                             d.inRequest([&d] { WdfWorkItemEnqueue(d.workItem); });
                             d.inRequest(work);
                             d.platform().advance(2'000'000);
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// A service routine that preempts a passive routine's stall keeps its own
// host time; the stall is a busy wait and counts as the routine's virtual time.
TEST(Platform, ServiceRoutineInsideAPassiveStallIsNotThePassiveRoutines) {
  FakeHostClock clock;
  Driver d;
  useClock(d, clock);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onIsr = [&](WDFINTERRUPT, int) {
    clock.work(kWorkNs);
    return TRUE;
  };
  Platform* p = &d.platform();
  p->at(p->now() + 10'000, [p] { p->raiseInterrupt(1); });
  d.inRequest([&] {
    clock.work(kOwnNs);
    KeStallExecutionProcessor(50);
  });
  const auto passive = d.platform().passiveRoutineTimes();
  const auto raised = d.platform().routineTimes();
  const auto* request = findNamed(passive, "EvtIoDeviceControl@");
  const auto* isr = find(raised, 7);
  ASSERT_NE(request, nullptr);
  ASSERT_NE(isr, nullptr);
  EXPECT_EQ(isr->count, 1u);
  EXPECT_EQ(isr->host_total_ns, kWorkNs);
  EXPECT_EQ(request->host_total_ns, kOwnNs);
  EXPECT_EQ(request->max_ns + isr->max_ns, 50'000u);
}

struct ThreadRuns {
  int waits = 2;
  FakeHostClock* clock = nullptr;
};

VOID BusyThenWaitThread(PVOID context) {
  auto* s = static_cast<ThreadRuns*>(context);
  for (int i = 0; i < s->waits; ++i) {
    s->clock->work(kWorkNs);
    waitInKernel();
  }
  s->clock->work(kWorkNs);
}

// A system thread is reported per stretch between its waits: a thread that
// never ends still shows its work.
TEST(Platform, SystemThreadIsReportedPerRunBetweenWaits) {
  struct Case {
    int waits;
    uint64_t advanceNs;
    uint64_t runs;  // stretches reported at the end
  };
  const Case cases[] = {
      {2, 10'000'000, 3},  // ended: its last stretch too
      {2, 1'500'000, 2},   // in its second wait: the two stretches before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.waits) + " waits, " + std::to_string(c.advanceNs) + " ns");
    FakeHostClock clock;
    Driver d;
    useClock(d, clock);
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    ThreadRuns s{c.waits, &clock};
    d.inRequest([&] {
      HANDLE h;
      ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr,
                                     BusyThenWaitThread, &s),
                STATUS_SUCCESS);
      ZwClose(h);
    });
    d.platform().advance(c.advanceNs);
    const auto passive = d.platform().passiveRoutineTimes();
    const auto* t = findNamed(passive, "system thread@");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, c.runs);
    EXPECT_EQ(t->host_total_ns, c.runs * kWorkNs);
    EXPECT_EQ(t->host_max_ns, kWorkNs);
    EXPECT_LT(t->max_ns, uint64_t(kWaitUs) * 1000);
  }
}

}  // namespace
