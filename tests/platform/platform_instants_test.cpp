// Instants: interrupts taken at the instant their line is raised inside a
// long step, timers stopped with and without waiting, absolute due times on
// the system clock, busy waits that let a ready context finish, and system
// threads that outlive their device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "harness.h"

using harness::Driver;
using namespace vek::host;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// --- interrupts inside a long step -------------------------------------------------------------

struct Raise {
  unsigned line;
  uint64_t at;  // ns after the routine starts
};
struct Taken {
  int line;
  uint64_t at;  // ns after the routine starts
  bool operator==(const Taken&) const = default;
};
void PrintTo(const Taken& t, std::ostream* os) { *os << "line " << t.line << " at +" << t.at; }

enum class Body { PassiveStall, StallHoldingInterruptLock, StallHoldingSpinLock, PortAccesses, CounterReads };

struct DeliveryCase {
  const char* name;
  Body body;
  std::vector<Raise> raises;
  std::vector<Taken> taken;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

// The routine busy for 50 us in one of the ways a driver spends time.
void runBody(Driver& d, Body body) {
  switch (body) {
    case Body::PassiveStall:
      KeStallExecutionProcessor(50);
      break;
    case Body::StallHoldingInterruptLock:
      WdfInterruptAcquireLock(d.interrupts[0]);
      KeStallExecutionProcessor(50);
      WdfInterruptReleaseLock(d.interrupts[0]);
      break;
    case Body::StallHoldingSpinLock:
      WdfSpinLockAcquire(d.lockA);
      KeStallExecutionProcessor(50);
      WdfSpinLockRelease(d.lockA);
      break;
    case Body::PortAccesses:
      for (int i = 0; i < 50; ++i) __inbyte(0x310);  // 1 us each, nothing mapped
      break;
    case Body::CounterReads: {
      const LONGLONG end = KeQueryPerformanceCounter(nullptr).QuadPart + 500;
      while (KeQueryPerformanceCounter(nullptr).QuadPart < end) {
      }
      break;
    }
  }
}

TEST_P(Delivery, EdgesAreTakenAtTheirInstantInTheOrderRaised) {
  const DeliveryCase& c = GetParam();
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
  const uint64_t t0 = d.platform().now();
  std::vector<Taken> taken;
  d.onIsr = [&](WDFINTERRUPT, int i) {
    taken.push_back({i, d.platform().now() - t0});
    return TRUE;
  };
  for (const Raise& r : c.raises) {
    Platform* p = &d.platform();
    const unsigned line = r.line;
    p->at(t0 + r.at, [p, line] { p->raiseInterrupt(line); });
  }
  d.inRequest([&] {
    ASSERT_EQ(d.platform().now(), t0);
    runBody(d, c.body);
  });
  EXPECT_THAT(taken, ElementsAreArray(c.taken));
}

INSTANTIATE_TEST_SUITE_P(
    Platform, Delivery,
    ::testing::Values(
        // Unmasked: every edge on its own, B before A when B came first.
        DeliveryCase{"PassiveStall", Body::PassiveStall, {{1, 10000}, {0, 20000}, {1, 30000}},
                     {{1, 10000}, {0, 20000}, {1, 30000}}},
        // A spin lock raises to dispatch level only: interrupts still come.
        DeliveryCase{"StallHoldingSpinLock", Body::StallHoldingSpinLock,
                     {{1, 10000}, {0, 20000}, {1, 30000}}, {{1, 10000}, {0, 20000}, {1, 30000}}},
        // Masked: B's second edge merges with its first; at the release the
        // lines come in the order they were raised.
        DeliveryCase{"StallHoldingInterruptLock", Body::StallHoldingInterruptLock,
                     {{1, 10000}, {0, 20000}, {1, 30000}}, {{1, 50000}, {0, 50000}}},
        // A port access is one instruction: an edge during it is taken at its end.
        DeliveryCase{"PortAccesses", Body::PortAccesses, {{1, 10500}, {0, 20500}, {1, 30500}},
                     {{1, 11000}, {0, 21000}, {1, 31000}}},
        DeliveryCase{"CounterReads", Body::CounterReads, {{1, 10050}, {0, 20050}, {1, 30050}},
                     {{1, 10100}, {0, 20100}, {1, 30100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Platform, InterruptInsideADpcStallIsTakenThereAndReportedApart) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  const uint64_t t0 = d.platform().now() + 1000000;
  std::vector<uint64_t> isrAt;
  d.onIsr = [&](WDFINTERRUPT in, int i) {
    isrAt.push_back(d.platform().now() - t0);
    if (i == 0) {
      WdfInterruptQueueDpcForIsr(in);
    } else {
      for (int k = 0; k < 3; ++k) __inbyte(0x310);  // 3 us at the device IRQL
    }
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) { KeStallExecutionProcessor(30); };
  Platform* p = &d.platform();
  p->at(t0, [p] { p->raiseInterrupt(0); });
  p->at(t0 + 10000, [p] { p->raiseInterrupt(1); });
  p->advance(2000000);
  EXPECT_THAT(isrAt, ElementsAreArray({0u, 10000u}));
  auto report = p->routineTimes();
  ASSERT_EQ(report.size(), 2u);
  const auto& dpc = report[0].irql == DISPATCH_LEVEL ? report[0] : report[1];
  const auto& isr = report[0].irql == DISPATCH_LEVEL ? report[1] : report[0];
  EXPECT_EQ(dpc.count, 1u);
  EXPECT_EQ(dpc.max_ns, 27000u);  // 30 us stall less the 3 us interrupt inside it
  EXPECT_EQ(isr.irql, 7);
  EXPECT_EQ(isr.count, 2u);
  EXPECT_EQ(isr.max_ns, 3000u);
  EXPECT_EQ(isr.total_ns, 3000u);
}

// --- timers -----------------------------------------------------------------------------------------

int g_oneShotRuns = 0;
uint64_t g_oneShotAt = 0;
std::function<void()> g_readContext;
VOID OneShotFunc(WDFTIMER) {
  ++g_oneShotRuns;
  if (g_readContext) g_readContext();
  g_oneShotAt = harness::current().platform().now();
}

// The harness driver with one more timer, a one-shot one.
struct TimerDriver : Driver {
  WDFTIMER oneShot = nullptr;
  TimerDriver() {
    g_oneShotRuns = 0;
    g_oneShotAt = 0;
    onAdd = [this] {
      WDF_OBJECT_ATTRIBUTES pa;
      WDF_OBJECT_ATTRIBUTES_INIT(&pa);
      pa.ParentObject = device;
      WDF_TIMER_CONFIG tc;
      WDF_TIMER_CONFIG_INIT(&tc, OneShotFunc);
      return WdfTimerCreate(&tc, &pa, &oneShot);
    };
  }
};

enum class TimerState { NeverStarted, Pending, ExpiredCallbackQueued, ExpiredAndRun };

struct StopCase {
  const char* name;
  bool periodic;
  TimerState state;
  bool wait;
  bool returns;
  int runsBeforeReturn;
  int runsInAll;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class TimerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(TimerStop, ReturnsWhetherTheTimerWasQueuedAndLetsAQueuedCallbackRun) {
  const StopCase& c = GetParam();
  TimerDriver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int periodicRuns = 0;
  d.onTimer = [&] { ++periodicRuns; };
  WDFTIMER timer = nullptr;
  auto runs = [&] { return c.periodic ? periodicRuns : g_oneShotRuns; };
  d.inRequest([&] {
    timer = c.periodic ? d.timer : d.oneShot;
    if (c.state != TimerState::NeverStarted) WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
  });
  if (c.state == TimerState::ExpiredCallbackQueued) d.platform().holdDeferred(true);
  if (c.state != TimerState::Pending) d.platform().advance(2000000);
  ASSERT_EQ(runs(), c.state == TimerState::ExpiredAndRun ? 1 : 0);
  BOOLEAN returned = FALSE;
  int before = -1;
  d.inRequest([&] {
    returned = WdfTimerStop(timer, c.wait ? TRUE : FALSE);
    before = runs();
  });
  d.platform().holdDeferred(false);
  d.platform().advance(3000000000ull);  // past three periods
  EXPECT_EQ(returned != FALSE, c.returns);
  EXPECT_EQ(before, c.runsBeforeReturn);
  EXPECT_EQ(runs(), c.runsInAll);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, TimerStop,
    ::testing::Values(
        StopCase{"NeverStarted", false, TimerState::NeverStarted, true, false, 0, 0},
        StopCase{"PendingWait", false, TimerState::Pending, true, true, 0, 0},
        StopCase{"PendingNoWait", false, TimerState::Pending, false, true, 0, 0},
        // Expired: no longer in the timer queue, its callback queued.
        StopCase{"ExpiredWait", false, TimerState::ExpiredCallbackQueued, true, false, 1, 1},
        StopCase{"ExpiredNoWait", false, TimerState::ExpiredCallbackQueued, false, false, 0, 1},
        StopCase{"ExpiredAndRun", false, TimerState::ExpiredAndRun, true, false, 1, 1},
        // A periodic timer stays in the queue after each expiration.
        StopCase{"PeriodicQueuedWait", true, TimerState::ExpiredCallbackQueued, true, true, 1, 1},
        StopCase{"PeriodicQueuedNoWait", true, TimerState::ExpiredCallbackQueued, false, true, 0, 1},
        StopCase{"PeriodicRunWait", true, TimerState::ExpiredAndRun, true, true, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Deleting a timer: its callback, already queued, runs before the deletion
// completes, with the device and its context still alive.
struct DeleteCase {
  const char* name;
  std::function<void(TimerDriver&)> remove;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class TimerDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(TimerDelete, FlushesACallbackAlreadyQueued) {
  TimerDriver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  ULONG seen = 0;
  d.inRequest([&] {
    d.context()->value = 0x5A5A;
    WdfTimerStart(d.oneShot, WDF_REL_TIMEOUT_IN_MS(1));
  });
  d.platform().holdDeferred(true);
  d.platform().advance(2000000);  // expired: the callback waits as a DPC
  ASSERT_EQ(g_oneShotRuns, 0);
  // The callback reads the device context: a callback run after the device
  // was freed would be reported instead.
  g_readContext = [&] { seen = d.context()->value; };
  GetParam().remove(d);
  g_readContext = nullptr;
  EXPECT_EQ(g_oneShotRuns, 1);
  EXPECT_EQ(seen, 0x5A5Au);
  d.platform().holdDeferred(false);
  d.platform().advance(10000000);
  EXPECT_EQ(g_oneShotRuns, 1);  // it runs once, not again after the deletion
}

INSTANTIATE_TEST_SUITE_P(
    Platform, TimerDelete,
    ::testing::Values(
        DeleteCase{"WithItsDevice", [](TimerDriver& d) { ASSERT_EQ(d.platform().stop(), STATUS_SUCCESS); }},
        DeleteCase{"ByTheDriver",
                   [](TimerDriver& d) { d.inRequest([&] { WdfObjectDelete(d.oneShot); }); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- due times ----------------------------------------------------------------------------------------

constexpr LONGLONG kMs = 10000;  // 100 ns units

enum class Api { Delay, Timer };

struct DueCase {
  const char* name;
  Api api;
  LONGLONG due;                   // as the driver passes it
  std::optional<uint64_t> firesAt;  // virtual ns; none: not within a second
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

class DueTime : public ::testing::TestWithParam<DueCase> {};

// Both calls start at virtual 10 ms.
TEST_P(DueTime, AbsoluteTimesCountFromTheSystemClock) {
  const DueCase& c = GetParam();
  TimerDriver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
  d.platform().advance(10000000 - d.platform().now());
  ASSERT_EQ(d.platform().now(), 10000000u);
  uint64_t fired = 0;
  d.inRequest([&] {
    if (c.api == Api::Delay) {
      LARGE_INTEGER interval;
      interval.QuadPart = c.due;
      EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
      fired = d.platform().now();
    } else {
      WdfTimerStart(d.oneShot, c.due);
    }
  });
  d.platform().advance(1000000000);
  if (c.api == Api::Timer) {
    EXPECT_EQ(g_oneShotRuns, c.firesAt ? 1 : 0);
    fired = g_oneShotAt;
  }
  if (c.firesAt) {
    EXPECT_EQ(fired, *c.firesAt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Platform, DueTime,
    ::testing::Values(
        DueCase{"DelayRelative", Api::Delay, -5 * kMs, 15000000},
        // 5 ms with the minus sign forgotten: an instant of 1601, long past.
        DueCase{"DelayForgottenSign", Api::Delay, 5 * kMs, 10000000},
        DueCase{"DelayAbsolute", Api::Delay, kSystemTimeAtPowerOn + 25 * kMs, 25000000},
        DueCase{"DelayAbsolutePast", Api::Delay, kSystemTimeAtPowerOn + 1 * kMs, 10000000},
        DueCase{"TimerRelative", Api::Timer, -5 * kMs, 15000000},
        DueCase{"TimerForgottenSign", Api::Timer, 5 * kMs, 10000000},
        DueCase{"TimerAbsolute", Api::Timer, kSystemTimeAtPowerOn + 25 * kMs, 25000000},
        DueCase{"TimerAbsolutePast", Api::Timer, kSystemTimeAtPowerOn + 1 * kMs, 10000000},
        // The longest relative time does not wrap round to an early one.
        DueCase{"TimerLongestRelative", Api::Timer, LLONG_MIN, std::nullopt},
        DueCase{"TimerLongestAbsolute", Api::Timer, LLONG_MAX, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- busy waits at passive level -------------------------------------------------------------------

// A system thread that, every millisecond, holds a byte flag for a burst of
// 200 port accesses, as the harvest thread holds the sample ring's lock.
struct Burst {
  UCHAR flag = 0;
  UCHAR stop = 0;
  uint64_t releasedAt = 0;
};

VOID BurstThread(PVOID context) {
  auto* b = static_cast<Burst*>(context);
  while (ReadUCharNoFence(&b->stop) == 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -1 * kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    WriteUCharNoFence(&b->flag, 1);
    for (int i = 0; i < 200; ++i) __inbyte(0x310);
    WriteUCharNoFence(&b->flag, 0);
    b->releasedAt = harness::current().platform().now();
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The burst thread, made at prepare hardware. It touches the hardware: it
// ends before the device leaves D0.
struct BurstWiring {
  Burst b;
  PVOID thread = nullptr;
  void into(Driver& d) {
    d.onPrepare = [this](WDFCMRESLIST, WDFCMRESLIST) {
      HANDLE h;
      NTSTATUS st = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, BurstThread, &b);
      if (!NT_SUCCESS(st)) return st;
      st = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
      ZwClose(h);
      return st;
    };
    d.onD0Exit = [this](WDF_POWER_DEVICE_STATE) {
      WriteUCharNoFence(&b.stop, 1);
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      return STATUS_SUCCESS;
    };
    d.onRelease = [this] {
      ObDereferenceObject(thread);
      return STATUS_SUCCESS;
    };
  }
};

enum class Spin { CounterOnly, Stall };

// A request that spins on the burst's flag, at most `limit` turns; returns
// the instant the spin ended.
uint64_t spinWhileHeld(Driver& d, Burst& b, Spin spin, uint64_t limit, uint64_t* spins) {
  uint64_t endedAt = 0;
  d.inRequest([&] {
    while (ReadUCharNoFence(&b.flag) != 0 && *spins < limit) {
      if (spin == Spin::Stall) {
        KeStallExecutionProcessor(1);
      } else {
        KeQueryPerformanceCounter(nullptr);
      }
      ++*spins;
    }
    endedAt = d.platform().now();
  });
  return endedAt;
}

class BusyWait : public ::testing::TestWithParam<Spin> {};

TEST_P(BusyWait, PassiveSpinOnAFlagEndsWhenTheHoldersBurstEnds) {
  Driver d;
  BurstWiring w;
  w.into(d);
  Burst& b = w.b;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
  // Into the middle of a burst: the busy thread hands the outside world its
  // turn there.
  d.platform().advance(1050000);
  ASSERT_EQ(ReadUCharNoFence(&b.flag), 1);
  uint64_t spins = 0;
  const uint64_t endedAt = spinWhileHeld(d, b, GetParam(), 1000000, &spins);
  EXPECT_EQ(ReadUCharNoFence(&b.flag), 0);
  EXPECT_GT(spins, 0u);
  EXPECT_GE(endedAt, b.releasedAt);
  EXPECT_LT(endedAt, b.releasedAt + 2000);  // the holder's burst ended it, not its next one
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

// With quanta, the spinner keeps the one processor for its quantum before
// the holder it preempted gets it back: the spin lasts about a quantum, and
// still ends once the holder's burst ends.
struct QuantumCase {
  const char* name;
  Spin spin;
  uint64_t quantumNs;
};

class BusyWaitQuantum : public ::testing::TestWithParam<QuantumCase> {};

TEST_P(BusyWaitQuantum, TheHolderRunsAtTheEndOfTheSpinnersQuantum) {
  const QuantumCase& c = GetParam();
  Driver d;
  PlatformOptions o;
  o.quantumNs = c.quantumNs;
  d.makePlatform(o);
  BurstWiring w;
  w.into(d);
  Burst& b = w.b;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
  d.platform().advance(1050000);
  ASSERT_EQ(ReadUCharNoFence(&b.flag), 1);
  const uint64_t tookAt = d.platform().now();  // the outside world has the processor
  uint64_t spins = 0;
  const uint64_t endedAt = spinWhileHeld(d, b, c.spin, 100000000, &spins);
  EXPECT_EQ(ReadUCharNoFence(&b.flag), 0);
  EXPECT_GE(endedAt, b.releasedAt);
  EXPECT_GE(endedAt, tookAt + c.quantumNs) << "the holder ran before the spinner's quantum ended";
  EXPECT_LT(endedAt, tookAt + c.quantumNs + 200000) << "the rest of the 200 us burst ended it";
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Platform, BusyWaitQuantum,
                         ::testing::Values(QuantumCase{"CounterAtOnce", Spin::CounterOnly, 0},
                                           QuantumCase{"CounterClientQuantum", Spin::CounterOnly, 31250000},
                                           QuantumCase{"StallClientQuantum", Spin::Stall, 31250000},
                                           QuantumCase{"StallOneTick", Spin::Stall, 15625000}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Platform, BusyWait, ::testing::Values(Spin::CounterOnly, Spin::Stall),
                         [](const auto& info) {
                           return std::string(info.param == Spin::Stall ? "Stall" : "CounterOnly");
                         });

// A request on the caller's thread that spins for ever: the verifier
// reports it.
void expectNeverEndingSpinReported(Driver& d) {
  UCHAR never = 1;
  try {
    d.inRequest([&] {
      while (ReadUCharNoFence(&never) != 0) KeStallExecutionProcessor(1000);
    });
    ADD_FAILURE() << "the spin was not reported";
  } catch (const VerifierViolation& e) {
    EXPECT_THAT(e.what(), HasSubstr("ran for 100 s of virtual time without waiting"));
  }
}

TEST(Platform, SpinOnTheCallersThreadThatNeverEndsIsReported) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  expectNeverEndingSpinReported(d);
  EXPECT_GE(d.platform().now(), 100000000000u);
}

// The watchdog counts from the routine's start, not from anything seen
// during a long idle stretch before it (service routines on the caller's
// thread start, make port accesses and end all through it).
TEST(Platform, SpinAfterALongIdleIsReportedAHundredSecondsAfterItStarts) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onIsr = [](WDFINTERRUPT, int) {
    __inbyte(0x310);  // no window there: all ones, and bus time all the same
    return TRUE;
  };
  d.platform().setPeriodicInterrupt(2, 10'000'000);
  d.platform().advance(150'000'000'000ull);
  const uint64_t start = d.platform().now();
  expectNeverEndingSpinReported(d);
  EXPECT_GT(d.platform().now(), start + 100'000'000'000ull);
  EXPECT_LE(d.platform().now(), start + 100'002'000'000ull);
}

// The same spin on a port read: a port access's inline time-advance point
// reports it at the same limit (a second of bus time per access keeps the
// loop short).
TEST(Platform, SpinOnPortReadsThatNeverEndsIsReported) {
  struct Busy : PortWindow {
    uint32_t in(uint16_t, unsigned) override { return 1; }
    void out(uint16_t, uint8_t) override {}
  } busy;
  Driver d;
  PlatformOptions o;
  o.busNs8 = 1000000000;
  d.makePlatform(o);
  d.platform().mapPorts(0x310, 32, "reg", &busy);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  uint64_t reads = 0;
  try {
    // Bounded, so that a point that misses the limit fails rather than
    // spins for ever.
    d.inRequest([&] {
      while (__inbyte(0x312) != 0 && reads < 1000) ++reads;
    });
    ADD_FAILURE() << "the spin was not reported";
  } catch (const VerifierViolation& e) {
    EXPECT_THAT(e.what(), HasSubstr("ran for 100 s of virtual time without waiting"));
  }
  EXPECT_EQ(reads, 100u) << "reported at the first access that ends past the limit";
}

TEST(Platform, CounterReadsMoveTimeWithNothingElseToRun) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  const uint64_t t0 = d.platform().now();
  LONGLONG first = 0, last = 0;
  d.inRequest([&] {
    first = KeQueryPerformanceCounter(nullptr).QuadPart;
    for (int i = 0; i < 999; ++i) last = KeQueryPerformanceCounter(nullptr).QuadPart;
  });
  EXPECT_EQ(d.platform().now(), t0 + 1000 * kPerformanceCounterReadNs);
  EXPECT_EQ(last - first, LONGLONG(999 * kPerformanceCounterReadNs / 100));
}

// --- system threads and their device -----------------------------------------------------------

struct Sleeper {
  int wakes = 0;
};

VOID SleeperThread(PVOID context) {
  auto* s = static_cast<Sleeper*>(context);
  for (;;) {
    LARGE_INTEGER interval;
    interval.QuadPart = -5 * kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    ++s->wakes;
  }
}

TEST(Platform, SystemThreadStillRunningAtDeviceRemovalIsReportedAndNeverRunsAgain) {
  Sleeper s;
  {
    Driver d;
    d.onPrepare = [&](WDFCMRESLIST, WDFCMRESLIST) {
      HANDLE h;
      NTSTATUS st =
          PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr, SleeperThread, &s);
      if (NT_SUCCESS(st)) ZwClose(h);
      return st;
    };
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    d.platform().advance(12000000);
    ASSERT_EQ(s.wakes, 2);
    // Release hardware does not wait for the thread.
    try {
      d.platform().stop();
      ADD_FAILURE() << "stop() did not report the thread";
    } catch (const VerifierViolation& e) {
      EXPECT_THAT(e.what(), HasSubstr("system thread still runs when its device is removed"));
    }
    EXPECT_THROW(d.platform().advance(20000000), VerifierViolation);
    EXPECT_THROW(d.platform().start(), VerifierViolation);
    EXPECT_EQ(s.wakes, 2);
  }
  EXPECT_EQ(s.wakes, 2);  // ended with the platform without running on
}

}  // namespace

namespace {

// The counter answers the frequency it was given and counts virtual time in
// it: one second is that many ticks, whatever the rate.
class CounterFrequency : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CounterFrequency, OneSecondIsThatManyTicks) {
  const uint64_t hz = GetParam();
  harness::Driver d;
  vek::host::PlatformOptions o;
  o.counterFrequencyHz = hz;
  d.makePlatform(o);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  LONGLONG first = 0, second = 0;
  LARGE_INTEGER frequency{};
  d.inRequest([&] { first = KeQueryPerformanceCounter(&frequency).QuadPart; });
  d.platform().advance(1000000000);
  d.inRequest([&] { second = KeQueryPerformanceCounter(nullptr).QuadPart; });
  EXPECT_EQ(uint64_t(frequency.QuadPart), hz);
  // A second and the few counter reads and bus accesses around it.
  EXPECT_GE(second - first, LONGLONG(hz));
  EXPECT_LE(second - first, LONGLONG(hz + hz / 1000));
}

INSTANTIATE_TEST_SUITE_P(Platform, CounterFrequency, ::testing::Values(10000000u, 3579545u, 14318180u, 2999999999u));

}  // namespace
