// The executor: virtual time and its advance points, interrupt delivery and
// masking, DPCs, timers, work items, preemption, system threads, the
// routine report and determinism.
#include <algorithm>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "tests/support/param_name.h"

using harness::Driver;
using namespace vek::host;
using ::testing::ElementsAre;

namespace {

// A port window that answers a fixed pattern and remembers writes.
class FakeWindow : public PortWindow {
 public:
  uint32_t in(uint16_t offset, unsigned width) override {
    return width == 1 ? 0x40u + offset : width == 2 ? 0x1234u : 0xCAFEF00Du;
  }
  void out(uint16_t offset, uint8_t value) override { writes.push_back({offset, value}); }
  std::vector<std::pair<uint16_t, uint8_t>> writes;
};

void inRequest(Driver& d, std::function<void()> body) { d.inRequest(std::move(body)); }

struct BusCase {
  uint64_t busNs8;
};

class PortTime : public ::testing::TestWithParam<BusCase> {};

TEST_P(PortTime, EveryAccessCostsBusTimeByWidthAndIsTraced) {
  const uint64_t b = GetParam().busNs8;
  Driver d;
  PlatformOptions o;
  o.busNs8 = b;
  d.makePlatform(o);
  FakeWindow w;
  d.platform().mapPorts(0x310, 32, "reg", &w);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().takePortTrace();
  const uint64_t t0 = d.platform().now();
  std::vector<uint32_t> values;
  inRequest(d, [&] {
    values.push_back(__inbyte(0x312));
    values.push_back(__inword(0x310));
    values.push_back(__indword(0x310));
    __outbyte(0x313, 0x5A);
    values.push_back(__inbyte(0x400));  // nothing there
  });
  EXPECT_THAT(values, ElementsAre(0x42u, 0x1234u, 0xCAFEF00Du, 0xFFu));
  EXPECT_THAT(w.writes, ElementsAre(std::make_pair(uint16_t(3), uint8_t(0x5A))));
  auto trace = d.platform().takePortTrace();
  ASSERT_EQ(trace.size(), 5u);
  const uint64_t starts[] = {0, b, 3 * b, 7 * b, 8 * b};
  const PortOp ops[] = {PortOp::In8, PortOp::In16, PortOp::In32, PortOp::Out8, PortOp::In8};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(trace[i].t_ns, t0 + starts[i]) << i;
    EXPECT_EQ(trace[i].op, ops[i]) << i;
  }
  EXPECT_EQ(trace[0].window, "reg");
  EXPECT_EQ(trace[0].offset, 2u);
  EXPECT_EQ(trace[3].value, 0x5Au);
  EXPECT_EQ(trace[4].window, "none");
  EXPECT_EQ(d.platform().now(), t0 + 9 * b);
}

INSTANTIATE_TEST_SUITE_P(Platform, PortTime, ::testing::Values(BusCase{1000}, BusCase{250}, BusCase{1}),
                         [](const ::testing::TestParamInfo<BusCase>& info) {
                           return "bus" + std::to_string(info.param.busNs8) + "ns";
                         });

TEST(Platform, StallAndPerformanceCounterFollowVirtualTime) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().advance(12345);
  LARGE_INTEGER before{}, after{}, freq{};
  inRequest(d, [&] {
    before = KeQueryPerformanceCounter(&freq);
    KeStallExecutionProcessor(6);
    after = KeQueryPerformanceCounter(nullptr);
  });
  // Each counter read costs kPerformanceCounterReadNs after it reads.
  EXPECT_EQ(freq.QuadPart, 10000000);
  EXPECT_EQ(before.QuadPart, 123);
  EXPECT_EQ(after.QuadPart - before.QuadPart, 61);
  EXPECT_EQ(d.platform().now(), 12345u + kPerformanceCounterReadNs + 6000u + kPerformanceCounterReadNs);
}

TEST(Platform, AdvanceRunsStimuliAndTimeHooksInOrder) {
  Driver d;
  std::vector<uint64_t> hooks, stimuli;
  d.platform().onTime([&](uint64_t t) { hooks.push_back(t); });
  d.platform().at(500, [&] { stimuli.push_back(d.platform().now()); });
  d.platform().at(200, [&] { stimuli.push_back(d.platform().now()); });
  d.platform().advance(1000);
  EXPECT_THAT(stimuli, ElementsAre(200u, 500u));
  EXPECT_THAT(hooks, ElementsAre(200u, 500u, 1000u));
  EXPECT_EQ(d.platform().now(), 1000u);
}

// A time hook is told the end of every port access, also those whose
// time-advance point has nothing else to do.
TEST(Platform, TimeHooksSeeEveryPortAccess) {
  Driver d;
  FakeWindow w;
  d.platform().mapPorts(0x310, 32, "reg", &w);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<uint64_t> hooks, ends;
  d.platform().onTime([&](uint64_t t) { hooks.push_back(t); });
  inRequest(d, [&] {
    hooks.clear();
    __inbyte(0x312);
    ends.push_back(d.platform().now());
    __outbyte(0x313, 1);
    ends.push_back(d.platform().now());
    __indword(0x314);
    ends.push_back(d.platform().now());
    EXPECT_EQ(hooks, ends);
  });
}

// --- interrupts and DPCs --------------------------------------------------------------------

TEST(Platform, IsrRunsAtDeviceIrqlAndItsDpcAtDispatch) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<std::string> seen;
  d.onIsr = [&](WDFINTERRUPT in, int i) {
    seen.push_back("isr " + std::to_string(i) + " irql " + std::to_string(KeGetCurrentIrql()));
    EXPECT_EQ(WdfInterruptGetDevice(in), d.device);
    EXPECT_TRUE(WdfInterruptQueueDpcForIsr(in));
    EXPECT_FALSE(WdfInterruptQueueDpcForIsr(in));  // already queued
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int i) {
    seen.push_back("dpc " + std::to_string(i) + " irql " + std::to_string(KeGetCurrentIrql()));
  };
  d.platform().raiseInterrupt(1);
  EXPECT_THAT(seen, ElementsAre("isr 1 irql 7", "dpc 1 irql 2"));
}

TEST(Platform, RaisedLineStaysPendingOnce) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int isrs = 0;
  d.onIsr = [&](WDFINTERRUPT, int) {
    ++isrs;
    return TRUE;
  };
  d.platform().at(100, [&] {
    d.platform().raiseInterrupt(0);
    d.platform().raiseInterrupt(0);
  });
  d.platform().advance(200);
  EXPECT_EQ(isrs, 1);
  d.platform().raiseInterrupt(0);
  EXPECT_EQ(isrs, 2);
}

TEST(Platform, HeldDeferredRoutinesRunOnceAfterABurst) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int isrs = 0, dpcs = 0;
  d.onIsr = [&](WDFINTERRUPT in, int) {
    ++isrs;
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) { ++dpcs; };
  d.platform().holdDeferred(true);
  for (int i = 0; i < 3; ++i) d.platform().raiseInterrupt(2);
  EXPECT_EQ(isrs, 3);
  EXPECT_EQ(dpcs, 0);
  d.platform().holdDeferred(false);
  EXPECT_EQ(dpcs, 1);
}

TEST(Platform, InterruptLockOnOneInterruptHoldsOffAllThatShareIt) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<std::string> seen;
  d.onIsr = [&](WDFINTERRUPT in, int i) {
    seen.push_back("isr " + std::to_string(i));
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int i) { seen.push_back("dpc " + std::to_string(i)); };
  inRequest(d, [&] {
    WdfInterruptAcquireLock(d.interrupts[0]);
    EXPECT_EQ(KeGetCurrentIrql(), 7);
    d.platform().raiseInterrupt(1);
    KeStallExecutionProcessor(5);
    seen.push_back("stalled");
    WdfInterruptReleaseLock(d.interrupts[0]);
    seen.push_back("released");
  });
  EXPECT_THAT(seen, ElementsAre("stalled", "isr 1", "dpc 1", "released"));
}

TEST(Platform, SpinLockDefersDpcsButNotInterrupts) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<std::string> seen;
  d.onIsr = [&](WDFINTERRUPT in, int) {
    seen.push_back("isr");
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) { seen.push_back("dpc"); };
  inRequest(d, [&] {
    WdfSpinLockAcquire(d.lockA);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    d.platform().raiseInterrupt(0);
    KeStallExecutionProcessor(1);
    seen.push_back("stalled");
    WdfSpinLockRelease(d.lockA);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    seen.push_back("released");
  });
  EXPECT_THAT(seen, ElementsAre("isr", "stalled", "dpc", "released"));
}

TEST(Platform, LinesRaisedWhileDisconnectedAreDropped) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int isrs = 0;
  d.onIsr = [&](WDFINTERRUPT, int) {
    ++isrs;
    return TRUE;
  };
  ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
  d.platform().raiseInterrupt(0);
  ASSERT_EQ(d.platform().resume(), STATUS_SUCCESS);
  d.platform().advance(1000);
  EXPECT_EQ(isrs, 0);
  d.platform().raiseInterrupt(0);
  EXPECT_EQ(isrs, 1);
}

TEST(Platform, PeriodicLineAndRoutineReport) {
  Driver d;
  FakeWindow w;
  d.platform().mapPorts(0x310, 32, "reg", &w);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<uint64_t> times;
  d.onIsr = [&](WDFINTERRUPT in, int) {
    times.push_back(d.platform().now());
    for (int i = 0; i < 3; ++i) __inbyte(0x310);  // 3 us at the device IRQL
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) { KeStallExecutionProcessor(30); };
  d.platform().setPeriodicInterrupt(2, 1000000);
  d.platform().advance(5000000);
  EXPECT_THAT(times, ElementsAre(1000000u, 2000000u, 3000000u, 4000000u, 5000000u));
  auto report = d.platform().routineTimes();
  ASSERT_EQ(report.size(), 2u);
  const auto& isr = report[0].irql == 7 ? report[0] : report[1];
  const auto& dpc = report[0].irql == 7 ? report[1] : report[0];
  EXPECT_EQ(isr.count, 5u);
  EXPECT_EQ(isr.max_ns, 3000u);
  EXPECT_EQ(isr.total_ns, 15000u);
  EXPECT_EQ(isr.histogram[2], 5u);  // 2 us <= t < 5 us
  EXPECT_EQ(dpc.irql, DISPATCH_LEVEL);
  EXPECT_EQ(dpc.max_ns, 30000u);
  EXPECT_EQ(dpc.histogram[5], 5u);  // 25 us <= t < 50 us
}

// Events of one instant are taken in the order they were scheduled, the
// periodic line's among them: each of its instants is scheduled when the
// one before is taken (or when the period is set). The line raised first is
// serviced first, so the service order shows the event order.
TEST(Platform, PeriodicLineKeepsItsPlaceAmongEventsOfTheSameInstant) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<std::string> seen;
  d.onIsr = [&](WDFINTERRUPT, int index) {
    seen.push_back(std::to_string(d.platform().now() / 1000) + ":" + std::to_string(index));
    return TRUE;
  };
  d.onDpc = [](WDFINTERRUPT, int) {};
  auto raiseAt = [&](uint64_t t, unsigned line) { d.platform().at(t, [&d, line] { d.platform().raiseInterrupt(line); }); };
  raiseAt(1000000, 0);                           // before the period is set: first at 1 ms
  d.platform().setPeriodicInterrupt(2, 1000000);  // 1, 2, 3 ms ...
  raiseAt(2000000, 1);                           // before the 2 ms instant is scheduled (at 1 ms)
  d.platform().at(2500000, [&] { raiseAt(3000000, 0); });  // after the 3 ms instant (at 2 ms)
  // A new period voids the instant already due and counts from now.
  d.platform().at(3500000, [&] { d.platform().setPeriodicInterrupt(2, 1000000); });
  d.platform().advance(5000000);
  EXPECT_THAT(seen, ElementsAre("1000:0", "1000:2", "2000:1", "2000:2", "3000:2", "3000:0", "4500:2"));
  d.platform().setPeriodicInterrupt(2, 0);
  d.platform().advance(5000000);
  EXPECT_EQ(seen.size(), 7u);
}

// --- timers and work items ------------------------------------------------------------------

TEST(Platform, PeriodicTimerRunsAtDispatchUntilStopped) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<uint64_t> times;
  d.onTimer = [&] {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    times.push_back(d.platform().now());
  };
  inRequest(d, [&] {
    EXPECT_EQ(WdfTimerGetParentObject(d.timer), d.device);
    EXPECT_FALSE(WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(10)));
  });
  d.platform().advance(2500000000ull);
  EXPECT_THAT(times, ElementsAre(10000000u, 1010000000u, 2010000000u));
  BOOLEAN stopped = FALSE, again = TRUE;
  inRequest(d, [&] {
    stopped = WdfTimerStop(d.timer, TRUE);
    again = WdfTimerStop(d.timer, TRUE);
  });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(again);
  d.platform().advance(3000000000ull);
  EXPECT_EQ(times.size(), 3u);
}

TEST(Platform, TimerDueTimesRelativeAbsoluteAndRestart) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<uint64_t> times;
  d.onTimer = [&] { times.push_back(d.platform().now()); };
  BOOLEAN restarted = FALSE;
  inRequest(d, [&] {
    WdfTimerStart(d.timer, WDF_ABS_TIMEOUT_IN_MS(50));
    restarted = WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_US(300));  // replaces the first
  });
  EXPECT_TRUE(restarted);
  d.platform().advance(100000000);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times[0], 300000u);
}

// The request goes on after it queued the work item, and on a machine of
// several processors the item may run meanwhile: the two record into a trail.
TEST(Platform, WorkItemRunsOnceAtPassiveWhenQueuedTwice) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  harness::Trail seen;
  d.onWorkItem = [&] {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(WdfWorkItemGetParentObject(d.workItem), d.device);
    seen.add("work");
  };
  inRequest(d, [&] {
    WdfWorkItemEnqueue(d.workItem);
    WdfWorkItemEnqueue(d.workItem);
    seen.add("request done");
  });
  EXPECT_THAT(seen.entries(), ElementsAre("request done", "work"));
}

TEST(Platform, ReadyWorkItemPreemptsBusyPassiveCodeAtItsNextAdvance) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  harness::Trail seen;
  d.onWorkItem = [&] { seen.add("work"); };
  inRequest(d, [&] {
    WdfWorkItemEnqueue(d.workItem);
    seen.add("queued");
    KeStallExecutionProcessor(1);
    seen.add("stalled");
  });
  EXPECT_THAT(seen.entries(), ElementsAre("queued", "work", "stalled"));
}

// Deleting a work item flushes it: the deleting code waits for the run and
// then sees what the callback wrote (plain memory, ordered by the flush).
TEST(Platform, DeletingAWorkItemWaitsForItsRunAndSeesItsWrites) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  struct Result {
    ULONG value = 0;
    char note[16] = {};
  } written;
  d.onWorkItem = [&] {
    KeStallExecutionProcessor(5);
    written.value = 0x5A5A;
    std::snprintf(written.note, sizeof written.note, "from the item");
  };
  ULONG seenValue = 0;
  std::string seenNote;
  inRequest(d, [&] {
    WdfWorkItemEnqueue(d.workItem);
    WdfObjectDelete(d.workItem);
    seenValue = written.value;
    seenNote = written.note;
  });
  d.workItem = nullptr;
  EXPECT_EQ(seenValue, 0x5A5Au);
  EXPECT_EQ(seenNote, "from the item");
}

TEST(Platform, WorkItemQueuedFromADpcRunsAfterIt) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  std::vector<std::string> seen;
  d.onDpc = [&](WDFINTERRUPT, int) {
    seen.push_back("dpc");
    WdfWorkItemEnqueue(d.workItem);
  };
  d.onWorkItem = [&] { seen.push_back("work"); };
  d.platform().raiseInterrupt(0);
  EXPECT_THAT(seen, ElementsAre("dpc", "work"));
}

// --- system threads ----------------------------------------------------------------------------

struct ThreadState {
  std::vector<uint64_t> wakes;
  int rounds = 3;
  bool terminate = true;
};

VOID SleepyThread(PVOID context) {
  auto* s = static_cast<ThreadState*>(context);
  for (int i = 0; i < s->rounds; ++i) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10 * 1000 * 10;  // 10 ms
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    s->wakes.push_back(harness::current().platform().now());
  }
  if (s->terminate) PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(Platform, SystemThreadSleepsInVirtualTimeAndIsWaitedFor) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  ThreadState s;
  PVOID thread = nullptr;
  inRequest(d, [&] {
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, SleepyThread, &s),
              STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  });
  EXPECT_TRUE(s.wakes.empty());
  d.platform().advance(15000000);
  EXPECT_THAT(s.wakes, ElementsAre(10000000u));
  uint64_t endedAt = 0;
  inRequest(d, [&] {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    endedAt = d.platform().now();
    ObDereferenceObject(thread);
  });
  EXPECT_THAT(s.wakes, ElementsAre(10000000u, 20000000u, 30000000u));
  EXPECT_EQ(endedAt, 30000000u);
}

TEST(Platform, ThreadThatReturnsEndsToo) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  ThreadState s;
  s.rounds = 1;
  s.terminate = false;
  inRequest(d, [&] {
    HANDLE h;
    PVOID thread;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, SleepyThread, &s),
              STATUS_SUCCESS);
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(h);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
  });
  EXPECT_THAT(s.wakes, ElementsAre(10000000u));
}

// A reference by handle checks as the access mode says: KernelMode takes a
// kernel handle whatever access it asks for; UserMode, meant for handles from
// user space, refuses a kernel handle.
struct ReferenceCase {
  const char* name;
  ACCESS_MASK createAccess;
  ACCESS_MASK desiredAccess;
  KPROCESSOR_MODE mode;
  NTSTATUS expected;
};

class ReferenceByHandle : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceByHandle, FollowsTheAccessMode) {
  const ReferenceCase& c = GetParam();
  ThreadState s{.wakes = {}, .rounds = 1, .terminate = false};
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  inRequest(d, [&] {
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&h, c.createAccess, harness::kernelHandleAttributes(), nullptr, nullptr,
                                   SleepyThread, &s),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    EXPECT_EQ(ObReferenceObjectByHandle(h, c.desiredAccess, *PsThreadType, c.mode, &thread, &info), c.expected);
    if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(info.GrantedAccess, c.createAccess);
      EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
      ObDereferenceObject(thread);
    } else {
      EXPECT_EQ(thread, nullptr);
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  });
  d.platform().advance(20000000);
  EXPECT_THAT(s.wakes, ElementsAre(10000000u));
}

INSTANTIATE_TEST_SUITE_P(
    Platform, ReferenceByHandle,
    ::testing::Values(ReferenceCase{"KernelModeAllAccess", THREAD_ALL_ACCESS, THREAD_ALL_ACCESS, KernelMode, STATUS_SUCCESS},
                      ReferenceCase{"KernelModeChecksNoAccess", SYNCHRONIZE, THREAD_ALL_ACCESS, KernelMode, STATUS_SUCCESS},
                      ReferenceCase{"UserModeRefusesAKernelHandle", THREAD_ALL_ACCESS, SYNCHRONIZE, UserMode,
                                    STATUS_INVALID_HANDLE},
                      ReferenceCase{"UserModeAllAccess", THREAD_ALL_ACCESS, THREAD_ALL_ACCESS, UserMode,
                                    STATUS_INVALID_HANDLE}),
    [](const ::testing::TestParamInfo<ReferenceCase>& i) { return std::string(i.param.name); });

TEST(Platform, DestroyingThePlatformEndsWaitingAndUnstartedThreads) {
  ThreadState forever, never;
  forever.rounds = 1000000;
  {
    Driver d;
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    d.onWorkItem = [] {};
    inRequest(d, [&] {
      HANDLE h;
      ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, SleepyThread,
                                     &forever),
                STATUS_SUCCESS);
      ZwClose(h);
    });
    d.platform().advance(25000000);
    inRequest(d, [&] {
      HANDLE h;
      PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, SleepyThread, &never);
      ZwClose(h);
      WdfWorkItemEnqueue(d.workItem);
    });
  }
  EXPECT_EQ(forever.wakes.size(), 2u);
}

VOID BusyThread(PVOID context) {
  auto* stalls = static_cast<int*>(context);
  for (;;) {
    KeStallExecutionProcessor(5);
    ++*stalls;
  }
}

TEST(Platform, ThreadThatNeverWaitsDoesNotHoldTheOutsideWorld) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int stalls = 0;
  d.inRequest([&] {
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, BusyThread, &stalls);
    ZwClose(h);
  });
  // Each call returns at the first advance point of the busy thread past the
  // time it waits for: its stall under way ends first.
  EXPECT_EQ(d.platform().now(), 5000u);
  d.platform().advance(1000);
  EXPECT_EQ(d.platform().now(), 10000u);
  d.platform().advance(100000);
  EXPECT_EQ(d.platform().now(), 115000u);
  EXPECT_EQ(stalls, 22);
}

TEST(Platform, DelayOnTheCallersThreadLetsTheMachineRun) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int isrs = 0;
  d.onIsr = [&](WDFINTERRUPT, int) {
    ++isrs;
    return TRUE;
  };
  d.platform().setPeriodicInterrupt(2, 1000000);
  inRequest(d, [&] {
    LARGE_INTEGER interval;
    interval.QuadPart = -5 * 1000 * 10;  // 5 ms
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  });
  EXPECT_EQ(isrs, 5);
  EXPECT_EQ(d.platform().now(), 5000000u);
}

// --- pacing ---------------------------------------------------------------------------------------

// A wall clock that only a wait moves: to the instant waited for, at once.
struct FakeWall {
  uint64_t ns = 0;
  uint64_t longestWaitNs = 0;
  PlatformOptions options(double pace) {
    PlatformOptions o;
    o.pace = pace;
    o.wallClock = [this] { return ns; };
    o.sleepUntil = [this](uint64_t due) {
      longestWaitNs = std::max(longestWaitNs, due - ns);
      ns = due;
    };
    return o;
  }
};

struct PaceCase {
  const char* name;
  double pace;
  bool busyThread;  // a thread that only stalls keeps time moving without any wait
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class Pacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pacing, VirtualTimeFollowsTheWallClockInShortWaits) {
  const auto& c = GetParam();
  FakeWall wall;
  Driver d;
  d.makePlatform(wall.options(c.pace));
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().setPeriodicInterrupt(2, 1'000'000);
  int stalls = 0;
  if (c.busyThread) {
    d.inRequest([&] {
      HANDLE h;
      PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, BusyThread,
                           &stalls);
      ZwClose(h);
    });
  }
  d.platform().advance(100'000'000);
  if (c.busyThread) {
    EXPECT_GT(stalls, 10'000);
  }
  // The wall clock stands while the machine runs: it is where the waits
  // put it, the wall time the virtual time reached takes at this pace.
  const double expected = double(d.platform().now()) / c.pace;
  EXPECT_NEAR(double(wall.ns), expected, 1000.0) << "virtual " << d.platform().now() << " ns";
  // No wait longer than a slice of 1 ms of virtual time (and a stall's overshoot).
  EXPECT_LE(double(wall.longestWaitNs), (1'000'000 + 5'000) / c.pace);
}

INSTANTIATE_TEST_SUITE_P(Platform, Pacing,
                         ::testing::Values(PaceCase{"IdleMachine", 1.0, false}, PaceCase{"BusyThread", 1.0, true},
                                           PaceCase{"BusyThreadTwiceRealTime", 2.0, true},
                                           PaceCase{"BusyThreadAtATenth", 0.1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- determinism ----------------------------------------------------------------------------------

std::vector<std::string> scenario() {
  Driver d;
  FakeWindow w;
  d.platform().mapPorts(0x310, 32, "reg", &w);
  EXPECT_EQ(d.start(), STATUS_SUCCESS);
  ThreadState s;
  s.rounds = 20;
  d.onIsr = [&](WDFINTERRUPT in, int i) {
    __inbyte(USHORT(0x310 + i));
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int i) {
    DbgPrint("dpc %d\n", i);
    WdfWorkItemEnqueue(d.workItem);
  };
  d.onWorkItem = [&] {
    __outbyte(0x311, 1);
    KeStallExecutionProcessor(3);
  };
  inRequest(d, [&] {
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, SleepyThread, &s);
    ZwClose(h);
  });
  d.platform().setPeriodicInterrupt(2, 1000000);
  for (int i = 1; i < 40; ++i) d.platform().at(uint64_t(i) * 777777, [&d] { d.platform().raiseInterrupt(0); });
  d.platform().advance(50000000);
  std::vector<std::string> out;
  for (const auto& a : d.platform().takePortTrace()) {
    out.push_back(std::to_string(a.t_ns) + " " + portOpName(a.op) + " " + std::to_string(a.port));
  }
  for (const auto& l : d.platform().takeLog()) out.push_back(std::to_string(l.t_ns) + " " + l.text);
  for (uint64_t t : s.wakes) out.push_back("wake " + std::to_string(t));
  return out;
}

TEST(Platform, SameInputsGiveTheSameRunEventForEvent) {
  auto first = scenario();
  auto second = scenario();
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first, second);
}

}  // namespace

namespace {

struct LevelCase {
  std::optional<uint32_t> level;  // the translated interrupt's level; none: entry missing
  int irql;
};

class DeviceIrql : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DeviceIrql, FollowsTheTranslatedLevel) {
  Driver d;
  ResourceLists lists = Driver::defaultResources();
  for (size_t i = 2; i < lists.translated.size(); ++i) {
    if (GetParam().level) {
      lists.translated[i]->level = *GetParam().level;
    } else {
      lists.translated[i] = std::nullopt;
    }
  }
  d.platform().setResources(lists);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int seen = -1;
  d.onIsr = [&](WDFINTERRUPT, int) {
    seen = KeGetCurrentIrql();
    return TRUE;
  };
  d.platform().raiseInterrupt(0);
  EXPECT_EQ(seen, GetParam().irql);
}

INSTANTIATE_TEST_SUITE_P(Platform, DeviceIrql,
                         ::testing::Values(LevelCase{7, 7}, LevelCase{3, 3}, LevelCase{12, 12},
                                           LevelCase{2, 5}, LevelCase{0, 5}, LevelCase{31, 5},
                                           LevelCase{std::nullopt, 5}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                           return info.param.level ? "level" + std::to_string(*info.param.level)
                                                   : std::string("noTranslatedEntry");
                         });

}  // namespace
