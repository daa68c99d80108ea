// More than one processor: a spin lock held on one processor makes another
// spin while time moves, IRQL belongs to each processor, interrupts go where
// their affinity puts them, and a DPC or a work item queued again while it
// runs may run again on the other processor at the same time; the PnP
// manager's context runs a transition beside the application's calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "harness.h"

using harness::Driver;
using namespace vek::host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

PlatformOptions processors(unsigned cpus, uint64_t seed) {
  PlatformOptions o;
  o.cpus = cpus;
  o.interleaveSeed = seed;
  return o;
}

// Interrupt affinities of the three lines in the translated list.
void setAffinity(Driver& d, uint64_t affinity) {
  ResourceLists l = Driver::defaultResources();
  for (auto& t : l.translated) {
    if (t && t->type == ResourceDescriptor::Type::Interrupt) t->affinity = affinity;
  }
  d.platform().setResources(l);
}

TEST(Processors, ASpinLockHeldOnOneProcessorMakesTheOtherSpinUntilItIsReleased) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Driver d;
    d.makePlatform(processors(2, seed));
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    // The work item starts while the caller holds the lock: the two record
    // into a trail; what they share under the lock is plain memory.
    harness::Trail seen;
    uint64_t releasedAt = 0, acquiredAt = 0, releasedAtSeenByWork = 0;
    d.onWorkItem = [&] {
      seen.add("work irql " + std::to_string(KeGetCurrentIrql()));
      WdfSpinLockAcquire(d.lockA);
      acquiredAt = d.platform().now();
      releasedAtSeenByWork = releasedAt;
      seen.add("work acquired");
      WdfSpinLockRelease(d.lockA);
    };
    d.inRequest([&] {
      WdfSpinLockAcquire(d.lockA);
      WdfWorkItemEnqueue(d.workItem);
      KeStallExecutionProcessor(50);  // the other processor takes the work item meanwhile
      seen.add("caller irql " + std::to_string(KeGetCurrentIrql()));
      releasedAt = d.platform().now();
      WdfSpinLockRelease(d.lockA);
      KeStallExecutionProcessor(10);
    });
    // The work item ran at passive on its processor while the caller's was
    // at dispatch, and got the lock only once the caller let it go.
    EXPECT_THAT(seen.entries(), ElementsAre("work irql 0", "caller irql 2", "work acquired"));
    EXPECT_GE(acquiredAt, releasedAt);
    EXPECT_EQ(releasedAtSeenByWork, releasedAt);
    const Platform::ProcessorStats s = d.platform().processorStats();
    EXPECT_GT(s.spinTurns, 0u);
  }
}

struct AffinityCase {
  std::string name;
  unsigned cpus;
  uint64_t affinity;
  bool allProcessors;
  std::vector<bool> takes;  // which processors service routines run on
};

class InterruptAffinity : public ::testing::TestWithParam<AffinityCase> {};

TEST_P(InterruptAffinity, ServiceRoutinesRunWhereTheAffinityPutsThem) {
  const AffinityCase& c = GetParam();
  Driver d;
  PlatformOptions o = processors(c.cpus, 5);
  o.interruptsOnAllCpus = c.allProcessors;
  d.makePlatform(o);
  setAffinity(d, c.affinity);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  // The DPCs of different lines, on different processors, share no lock.
  harness::Trail seen;
  d.onDpc = [&](WDFINTERRUPT, int) { seen.add("dpc irql " + std::to_string(KeGetCurrentIrql())); };
  for (int i = 0; i < 40; ++i) {
    d.platform().raiseInterrupt(unsigned(i % 3));
    d.platform().advance(20'000);
  }
  EXPECT_THAT(seen.entries(), ::testing::AllOf(::testing::SizeIs(40u), ::testing::Each("dpc irql 2")));
  const Platform::ProcessorStats s = d.platform().processorStats();
  ASSERT_EQ(s.isrs.size(), c.cpus);
  for (unsigned k = 0; k < c.cpus; ++k) {
    EXPECT_EQ(s.isrs[k] > 0, bool(c.takes[k])) << "processor " << k << " took " << s.isrs[k];
    // The DPC runs on the processor of its service routine.
    EXPECT_EQ(s.deferred[k] > 0, bool(c.takes[k])) << "processor " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Processors, InterruptAffinity,
    ::testing::Values(AffinityCase{"FirstOnly", 2, 0b01, false, {true, false}},
                      AffinityCase{"SecondOnly", 2, 0b10, false, {false, true}},
                      AffinityCase{"NoneMeansAll", 2, 0, false, {true, true}},
                      AffinityCase{"OptionForAll", 2, 0b01, true, {true, true}},
                      AffinityCase{"BeyondTheProcessorsMeansAll", 2, 0b100, false, {true, true}},
                      AffinityCase{"ThirdOfFour", 4, 0b0100, false, {false, false, true, false}}),
    [](const auto& info) { return info.param.name; });

// A DPC is taken off its queue when it starts, so its interrupt can queue
// it again meanwhile, on the processor that took that interrupt; the two
// runs overlap there. A work item enqueued while its callback runs may
// likewise run on a second worker before the first run ends. On one
// processor neither overlaps.
struct OverlapCase {
  std::string name;
  unsigned cpus;
  bool expectOverlap;
};

class RoutinesOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(RoutinesOverlap, ADpcQueuedAgainWhileItRuns) {
  const OverlapCase& c = GetParam();
  uint64_t overlaps = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    Driver d;
    PlatformOptions o = processors(c.cpus, seed);
    o.interruptsOnAllCpus = true;
    d.makePlatform(o);
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    // Runs on two processors at once count themselves as a driver would:
    // interlocked.
    LONG inside = 0, most = 0;
    d.onDpc = [&](WDFINTERRUPT, int) {
      const LONG now = InterlockedIncrement(&inside);
      for (LONG m = InterlockedCompareExchange(&most, 0, 0); now > m;) {
        const LONG was = InterlockedCompareExchange(&most, now, m);
        if (was == m) break;
        m = was;
      }
      KeStallExecutionProcessor(30);
      InterlockedDecrement(&inside);
    };
    const uint64_t t0 = d.platform().now();
    for (int i = 1; i <= 6; ++i) d.platform().at(t0 + uint64_t(i) * 10'000, [&] { d.platform().raiseInterrupt(0); });
    d.platform().advance(500'000);
    overlaps += d.platform().processorStats().overlappingDeferred;
    if (most > 1) {
      EXPECT_TRUE(c.expectOverlap);
    }
  }
  EXPECT_EQ(overlaps > 0, c.expectOverlap);
}

TEST_P(RoutinesOverlap, AWorkItemEnqueuedWhileItsCallbackRuns) {
  const OverlapCase& c = GetParam();
  uint64_t overlaps = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    Driver d;
    d.makePlatform(processors(c.cpus, seed));
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    int runs = 0;
    d.onWorkItem = [&] {
      if (++runs == 1) WdfWorkItemEnqueue(d.workItem);  // queued again: it left the queue
      KeStallExecutionProcessor(40);
    };
    d.inRequest([&] { WdfWorkItemEnqueue(d.workItem); });
    d.platform().advance(1'000'000);
    EXPECT_EQ(runs, 2);
    overlaps += d.platform().processorStats().overlappingWorkItemRuns;
  }
  EXPECT_EQ(overlaps > 0, c.expectOverlap);
}

INSTANTIATE_TEST_SUITE_P(Processors, RoutinesOverlap,
                         ::testing::Values(OverlapCase{"OneProcessor", 1, false},
                                           OverlapCase{"TwoProcessors", 2, true}),
                         [](const auto& info) { return info.param.name; });

// Seed 0 is the fixed order: on two processors it runs as on one, unless
// an interrupt's affinity sends it to the other.
TEST(Processors, SeedZeroOnTwoProcessorsKeepsTheOneProcessorOrder) {
  auto run = [](unsigned cpus) {
    Driver d;
    d.makePlatform(processors(cpus, 0));
    // The work items and the DPCs may run on different processors.
    harness::Trail seen;
    d.onWorkItem = [&] { seen.add("work " + std::to_string(d.platform().now())); };
    d.onDpc = [&](WDFINTERRUPT, int i) {
      seen.add("dpc " + std::to_string(i) + " " + std::to_string(d.platform().now()));
      WdfWorkItemEnqueue(d.workItem);
    };
    EXPECT_EQ(d.start(), STATUS_SUCCESS);
    for (int i = 0; i < 6; ++i) {
      d.platform().raiseInterrupt(unsigned(i % 3));
      d.platform().advance(7'000);
    }
    return seen.entries();
  };
  EXPECT_EQ(run(2), run(1));
}

// The PnP manager's own context: where a transition's callbacks run, the
// application's calls that meet them, and a transition that never ends.
LARGE_INTEGER relativeMs(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

struct WhereCase {
  std::string name;
  unsigned cpus;
  uint64_t seed;
  bool applicationPart;
  const char* context;  // the context D0 exit ran in, as a report names it
};

class TransitionContext : public ::testing::TestWithParam<WhereCase> {};

// D0 exit returns holding a spin lock: the report names the context it ran
// in. One processor with seed 0 keeps the one-processor run, callbacks on
// the caller's thread; any interleaving, or an application part, moves them
// to the PnP manager's context.
TEST_P(TransitionContext, D0ExitRunsWhereTheMachineSays) {
  const WhereCase& c = GetParam();
  Driver d;
  d.makePlatform(processors(c.cpus, c.seed));
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onD0Exit = [&](WDF_POWER_DEVICE_STATE) {
    WdfSpinLockAcquire(d.lockA);
    return STATUS_SUCCESS;
  };
  if (c.applicationPart) d.platform().duringNextTransition([] {});
  try {
    d.platform().sleep();
    ADD_FAILURE() << "no report";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr(std::string("contexts: ") + c.context + " "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, TransitionContext,
    ::testing::Values(WhereCase{"OneProcessorSeedZero", 1, 0, false, "caller"},
                      WhereCase{"OneProcessorWithASeed", 1, 5, false, "PnP manager"},
                      WhereCase{"TwoProcessorsSeedZero", 2, 0, false, "PnP manager"},
                      WhereCase{"TwoProcessorsWithASeed", 2, 5, false, "PnP manager"},
                      WhereCase{"OneProcessorSeedZeroWithTheApplication", 1, 0, true, "PnP manager"}),
    [](const auto& info) { return info.param.name; });

// The application closes its handle while D0 exit waits: the close runs in
// the middle of D0 exit, and sleep() returns only once both have ended.
TEST(TransitionContext, TheApplicationsCloseMeetsD0Exit) {
  for (unsigned cpus : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(cpus) + " processors");
    Driver d;
    d.makePlatform(processors(cpus, 0));
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    const Handle h = d.openOk();
    harness::Trail trail;
    d.onD0Exit = [&](WDF_POWER_DEVICE_STATE) {
      trail.add("d0 exit begins");
      LARGE_INTEGER wait = relativeMs(1);
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
      trail.add("d0 exit ends");
      return STATUS_SUCCESS;
    };
    d.onClose = [&](WDFFILEOBJECT) { trail.add("close"); };
    NtStatus closed = STATUS_UNSUCCESSFUL;
    d.platform().duringNextTransition([&] {
      d.platform().advance(500'000);
      closed = d.platform().close(h);
    });
    const uint64_t before = d.platform().now();
    EXPECT_EQ(d.platform().sleep(), STATUS_SUCCESS);
    EXPECT_EQ(closed, STATUS_SUCCESS);
    EXPECT_THAT(trail.entries(), ElementsAre("d0 exit begins", "close", "d0 exit ends"));
    EXPECT_GE(d.platform().now() - before, 1'000'000u);
    EXPECT_EQ(d.platform().resume(), STATUS_SUCCESS);
  }
}

// A D0 exit that waits for ever: the caller's thread, waiting for the
// transition, reports it after 100 s of virtual time.
TEST(TransitionContext, ATransitionThatNeverEndsIsReported) {
  Driver d;
  d.makePlatform(processors(2, 3));
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onD0Exit = [&](WDF_POWER_DEVICE_STATE) {
    LARGE_INTEGER wait = relativeMs(200'000);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    return STATUS_SUCCESS;
  };
  try {
    d.platform().sleep();
    ADD_FAILURE() << "no report";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr("transition did not end within 100 s"));
  }
}

// A transition asked for from the application's part, while one runs, is
// a mistake of the test, not of the driver.
TEST(TransitionContext, ATransitionInsideTheApplicationsPartIsRefused) {
  Driver d;
  d.makePlatform(processors(2, 0));
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  bool refused = false;
  d.platform().duringNextTransition([&] {
    try {
      d.platform().duringNextTransition([] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  EXPECT_EQ(d.platform().sleep(), STATUS_SUCCESS);
  EXPECT_TRUE(refused);
  EXPECT_EQ(d.platform().resume(), STATUS_SUCCESS);
}

}  // namespace
