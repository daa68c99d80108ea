// The routine report: the median and 99th percentile of virtual run time
// for known distributions, and host processor time counted to the routine
// that spent it, also for work that costs no virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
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

const Platform::RoutineTimes* find(const std::vector<Platform::RoutineTimes>& report, int irql) {
  for (const auto& r : report)
    if (r.irql == irql) return &r;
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

TEST(Platform, HostTimeOfWorkThatCostsNoVirtualTime) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onDpc = [&](WDFINTERRUPT, int) { busyHost(); };
  d.platform().raiseInterrupt(0);
  d.platform().advance(1'000'000);
  const auto report = d.platform().routineTimes();
  const auto* dpc = find(report, DISPATCH_LEVEL);
  ASSERT_NE(dpc, nullptr);
  EXPECT_EQ(dpc->total_ns, 0u);
  EXPECT_GT(dpc->host_total_ns, 0u);
  EXPECT_GT(dpc->host_max_ns, 0u);
  EXPECT_LE(dpc->host_max_ns, dpc->host_total_ns);
}

// The heavy loop runs in a service routine taken inside a deferred
// routine's stall: it is counted to the service routine, not to both.
TEST(Platform, HostTimeOfANestedRoutineIsItsOwn) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onIsr = [&](WDFINTERRUPT in, int i) {
    if (i == 0) WdfInterruptQueueDpcForIsr(in);
    else busyHost();
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) { KeStallExecutionProcessor(30); };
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
  EXPECT_GT(isr->host_total_ns, 0u);
  // The loop is the bulk of the host time of the two: had the deferred
  // routine kept it, its own share would be the larger.
  EXPECT_LT(dpc->host_total_ns, isr->host_total_ns);
}

uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// On two processors the other one runs during a deferred routine's stall;
// the work it does there, on the same host thread in the default build, is
// not counted to the deferred routine.
TEST(Platform, HostTimeOfAnotherProcessorsWorkDuringAStallIsNotCounted) {
  bool ranInside = false;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Driver d;
    PlatformOptions o;
    o.cpus = 2;
    o.interleaveSeed = seed;
    d.makePlatform(o);
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    uint64_t dpcStart = 0, dpcEnd = 0, workAt = 0, workHost = 0;
    d.onWorkItem = [&] {
      workAt = d.platform().now();
      const uint64_t t = threadCpuNs();
      busyHost();
      workHost = threadCpuNs() - t;
    };
    d.onDpc = [&](WDFINTERRUPT, int) {
      dpcStart = d.platform().now();
      WdfWorkItemEnqueue(d.workItem);
      KeStallExecutionProcessor(50);
      dpcEnd = d.platform().now();
    };
    d.platform().raiseInterrupt(0);
    d.platform().advance(1'000'000);
    ASSERT_GT(workHost, 0u);
    if (workAt < dpcStart || workAt >= dpcEnd) continue;
    ranInside = true;
    const auto report = d.platform().routineTimes();
    const auto* dpc = find(report, DISPATCH_LEVEL);
    ASSERT_NE(dpc, nullptr);
    EXPECT_GT(dpc->host_total_ns, 0u);
    EXPECT_LT(dpc->host_total_ns, workHost);
  }
  EXPECT_TRUE(ranInside) << "no seed ran the work item during the stall";
}

// --- passive routines ------------------------------------------------------------------

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The harness's routines have no exported names: the report names them by
// their kind and address.
const Platform::RoutineTimes* findNamed(const std::vector<Platform::RoutineTimes>& report,
                                        const std::string& prefix) {
  for (const auto& r : report)
    if (startsWith(r.routine, prefix)) return &r;
  return nullptr;
}

LARGE_INTEGER relativeUs(int64_t us) {
  LARGE_INTEGER t;
  t.QuadPart = -10 * us;
  return t;
}

// Heavy host work in a passive routine: it is reported, under the routine,
// in the passive report only, with at least the host time it took inside.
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
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  uint64_t workHost = 0;
  c.run(d, [&] {
    const uint64_t t = threadCpuNs();
    busyHost();
    workHost = threadCpuNs() - t;
  });
  ASSERT_GT(workHost, 0u);
  const auto passive = d.platform().passiveRoutineTimes();
  const auto* r = findNamed(passive, c.routine);
  ASSERT_NE(r, nullptr) << c.routine;
  EXPECT_EQ(r->irql, PASSIVE_LEVEL);
  EXPECT_EQ(r->count, 1u);
  EXPECT_GE(r->host_total_ns, workHost);
  EXPECT_EQ(r->host_max_ns, r->host_total_ns);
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
// is not charged that work: the busy one's host time is many times the
// waiting one's. Its virtual time leaves the wait out too.
struct WaitingPassiveCase {
  const char* name;
  const char* waiter;  // the routine that waits
  const char* busy;    // the routine that does the work meanwhile
  std::function<void(Driver&)> run;
};

void PrintTo(const WaitingPassiveCase& c, std::ostream* os) { *os << c.name; }

class WaitingPassiveRoutine : public ::testing::TestWithParam<WaitingPassiveCase> {};

constexpr int64_t kWaitUs = 1000;

TEST_P(WaitingPassiveRoutine, IsNotChargedWhatRunsWhileItWaits) {
  const auto& c = GetParam();
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  c.run(d);
  const auto passive = d.platform().passiveRoutineTimes();
  auto all = passive;
  for (const auto& r : d.platform().routineTimes()) all.push_back(r);
  const auto* waiter = findNamed(passive, c.waiter);
  const auto* busy = findNamed(all, c.busy);
  ASSERT_NE(waiter, nullptr) << c.waiter;
  ASSERT_NE(busy, nullptr) << c.busy;
  EXPECT_GT(busy->host_total_ns, 20 * waiter->host_total_ns)
      << "waiting " << waiter->host_total_ns << " ns, busy " << busy->host_total_ns << " ns";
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
                           [](Driver& d) {
                             d.onDpc = [](WDFINTERRUPT, int) { busyHost(); };
                             Platform* p = &d.platform();
                             p->at(p->now() + 100'000, [p] { p->raiseInterrupt(0); });
                             d.inRequest(waitInKernel);
                           }},
        WaitingPassiveCase{"ControlRequestWhileAWorkItemRuns", "EvtIoDeviceControl@", "work item@",
                           [](Driver& d) {
                             d.onWorkItem = busyHost;
                             d.inRequest([&d] {
                               WdfWorkItemEnqueue(d.workItem);
                               waitInKernel();
                             });
                           }},
        WaitingPassiveCase{"WorkItemWhileADeferredRoutineRuns", "work item@", "DPC@",
                           [](Driver& d) {
                             d.onDpc = [](WDFINTERRUPT, int) { busyHost(); };
                             d.onWorkItem = waitInKernel;
                             Platform* p = &d.platform();
                             d.inRequest([&d] { WdfWorkItemEnqueue(d.workItem); });
                             p->at(p->now() + 100'000, [p] { p->raiseInterrupt(0); });
                             p->advance(2'000'000);
                           }},
        WaitingPassiveCase{"WorkItemWhileARequestRuns", "work item@", "EvtIoDeviceControl@",
                           [](Driver& d) {
                             d.onWorkItem = waitInKernel;
                             d.inRequest([&d] { WdfWorkItemEnqueue(d.workItem); });
                             d.inRequest(busyHost);
                             d.platform().advance(2'000'000);
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// A service routine that preempts a passive routine's stall keeps its own
// host time; the stall is a busy wait and counts as the routine's virtual time.
TEST(Platform, ServiceRoutineInsideAPassiveStallIsNotThePassiveRoutines) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onIsr = [](WDFINTERRUPT, int) {
    busyHost();
    return TRUE;
  };
  Platform* p = &d.platform();
  p->at(p->now() + 10'000, [p] { p->raiseInterrupt(1); });
  d.inRequest([] { KeStallExecutionProcessor(50); });
  const auto passive = d.platform().passiveRoutineTimes();
  const auto raised = d.platform().routineTimes();
  const auto* request = findNamed(passive, "EvtIoDeviceControl@");
  const auto* isr = find(raised, 7);
  ASSERT_NE(request, nullptr);
  ASSERT_NE(isr, nullptr);
  EXPECT_EQ(isr->count, 1u);
  EXPECT_GT(isr->host_total_ns, 20 * request->host_total_ns);
  EXPECT_EQ(request->max_ns + isr->max_ns, 50'000u);
}

struct ThreadRuns {
  int waits = 2;
};

VOID BusyThenWaitThread(PVOID context) {
  auto* s = static_cast<ThreadRuns*>(context);
  for (int i = 0; i < s->waits; ++i) {
    busyHost();
    waitInKernel();
  }
  busyHost();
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
    Driver d;
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    ThreadRuns s{c.waits};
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
    EXPECT_GT(t->host_total_ns, 0u);
    EXPECT_LE(t->host_max_ns, t->host_total_ns);
    EXPECT_LT(t->max_ns, uint64_t(kWaitUs) * 1000);
  }
}

}  // namespace
