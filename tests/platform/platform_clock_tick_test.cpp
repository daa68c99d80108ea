// The clock tick, TolerableDelay, quanta and long raised runs: timed waits
// and timer expirations noticed at the clock interrupt, a timer's tolerance
// used within its documented range, a spinner that keeps the processor for
// its quantum, stalls beyond the guidance warned of, and a deferred routine
// that would trip the DPC watchdog reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using harness::Driver;
using namespace vek::host;
using ::testing::HasSubstr;

namespace {

constexpr LONGLONG kMs100 = 10000;  // 1 ms in 100 ns units
constexpr uint64_t kMsNs = 1000000;
constexpr uint64_t kWindowsTick = 15625000;

// A started platform of these options with the device open.
void startOpened(Driver& d, const PlatformOptions& o) {
  d.makePlatform(o);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
}

uint64_t onTick(uint64_t t, uint64_t tick) {
  if (tick == 0 || t % tick == 0) return t;
  return t + (tick - t % tick);
}

// --- waits ----------------------------------------------------------------------------

struct WaitCase {
  const char* name;
  uint64_t tickNs;
};

class TickedWait : public ::testing::TestWithParam<WaitCase> {};

// 1,000 waits of 1 ms: one second in ideal time and at a 1 ms resolution,
// 1,000 ticks at the default one (each wait ends at the tick after its due
// instant, and the next starts there).
TEST_P(TickedWait, AThousandMillisecondWaitsEndOnTheirTicks) {
  const uint64_t tick = GetParam().tickNs;
  Driver d;
  PlatformOptions o;
  o.clockTickNs = tick;
  startOpened(d, o);
  uint64_t t0 = 0, first = 0, end = 0;
  d.inRequest([&] {
    t0 = d.platform().now();
    for (int i = 0; i < 1000; ++i) {
      LARGE_INTEGER interval;
      interval.QuadPart = -1 * kMs100;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
      if (i == 0) first = d.platform().now();
    }
    end = d.platform().now();
  });
  EXPECT_EQ(first, onTick(t0 + kMsNs, tick));
  const uint64_t step = tick > kMsNs ? tick : kMsNs;
  EXPECT_EQ(end, first + 999 * step);
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Platform, TickedWait,
                         ::testing::Values(WaitCase{"Ideal", 0}, WaitCase{"RaisedTo1ms", kMsNs},
                                           WaitCase{"WindowsDefault", kWindowsTick}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- timers ---------------------------------------------------------------------------

std::vector<uint64_t>* g_fired = nullptr;

VOID RecordingTimer(WDFTIMER) {
  if (g_fired != nullptr) g_fired->push_back(harness::current().platform().now());
}

struct TimerCase {
  const char* name;
  uint64_t tickNs;
  ULONG periodMs;
  ULONG tolerableMs;
  uint64_t seed;  // the interleaving seed chooses within the tolerance
};

class TickedTimer : public ::testing::TestWithParam<TimerCase> {};

// A timer started 10 ms ahead: the first expiration is noticed at the tick
// at or after its due instant (and within its tolerance); a periodic one's
// later expirations follow the due instants, each noticed on its tick, so
// that the tick never lengthens the period on average.
TEST_P(TickedTimer, ExpirationsAreNoticedOnTheTickWithinTheTolerance) {
  const TimerCase& c = GetParam();
  std::vector<uint64_t> fired;
  g_fired = &fired;
  Driver d;
  PlatformOptions o;
  o.clockTickNs = c.tickNs;
  o.interleaveSeed = c.seed;
  d.makePlatform(o);
  WDFTIMER timer = nullptr;
  d.onAdd = [&] {
    WDF_TIMER_CONFIG tc;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&tc, RecordingTimer, c.periodMs);
    tc.TolerableDelay = c.tolerableMs;
    WDF_OBJECT_ATTRIBUTES pa;
    WDF_OBJECT_ATTRIBUTES_INIT(&pa);
    pa.ParentObject = d.device;
    return WdfTimerCreate(&tc, &pa, &timer);
  };
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().advance(3 * kMsNs + 123);  // off every tick
  const uint64_t t0 = d.platform().now();
  d.platform().runAtPassive([&] { WdfTimerStart(timer, -10 * kMs100); });
  d.platform().advance(1000 * kMsNs);
  d.platform().runAtPassive([&] { WdfTimerStop(timer, TRUE); });
  g_fired = nullptr;
  ASSERT_FALSE(fired.empty());
  const uint64_t tol = uint64_t(c.tolerableMs) * kMsNs;
  const size_t n = c.periodMs == 0 ? 1 : size_t(990 / c.periodMs);
  ASSERT_GE(fired.size(), n) << "expirations in 1 s";
  bool late = false;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t due = t0 + 10 * kMsNs + k * uint64_t(c.periodMs) * kMsNs;
    SCOPED_TRACE("expiration " + std::to_string(k));
    EXPECT_GE(fired[k], due);
    EXPECT_LE(fired[k], onTick(due + tol, c.tickNs));
    if (c.tickNs != 0) {
      EXPECT_EQ(fired[k] % c.tickNs, 0u) << "on a tick";
    }
    if (fired[k] > onTick(due, c.tickNs)) late = true;
    if (tol == 0) {
      EXPECT_EQ(fired[k], onTick(due, c.tickNs));
    }
  }
  if (c.periodMs == 0) {
    EXPECT_EQ(fired.size(), 1u);
  }
  // The tolerance is used: with a seed, some expiration comes after the
  // tick it would otherwise take.
  if (tol != 0 && c.seed != 0) {
    EXPECT_TRUE(late);
  }
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, TickedTimer,
    ::testing::Values(TimerCase{"OneShotIdeal", 0, 0, 0, 0}, TimerCase{"OneShotDefaultTick", kWindowsTick, 0, 0, 0},
                      TimerCase{"PeriodicIdeal", 0, 100, 0, 0},
                      TimerCase{"PeriodicDefaultTick", kWindowsTick, 100, 0, 0},
                      TimerCase{"PeriodicRaisedTo1ms", kMsNs, 7, 0, 0},
                      TimerCase{"PeriodicTolerance", 0, 50, 20, 5},
                      TimerCase{"PeriodicToleranceOnTicks", kMsNs, 50, 20, 9},
                      TimerCase{"ToleranceWithoutSeedAddsNothing", kWindowsTick, 100, 20, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- stalls and the DPC watchdog ------------------------------------------------------

enum class Where { Passive, SpinLock, InterruptLock, Dpc };

struct StallCase {
  const char* name;
  Where where;
  ULONG us;       // each stall
  int count;      // stalls in a row
  int warnings;   // expected
  const char* violation;  // expected report, or null
};

class LongStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(LongStall, BeyondTheGuidanceWarnsAndPastTheWatchdogReports) {
  const StallCase& c = GetParam();
  Driver d;
  auto body = [&c] {
    for (int i = 0; i < c.count; ++i) KeStallExecutionProcessor(c.us);
  };
  d.onDpc = [&](WDFINTERRUPT, int) { body(); };
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
  try {
    switch (c.where) {
      case Where::Passive: d.inRequest(body); break;
      case Where::SpinLock:
        d.inRequest([&] {
          WdfSpinLockAcquire(d.lockA);
          body();
          WdfSpinLockRelease(d.lockA);
        });
        break;
      case Where::InterruptLock:
        d.inRequest([&] {
          WdfInterruptAcquireLock(d.interrupts[0]);
          body();
          WdfInterruptReleaseLock(d.interrupts[0]);
        });
        break;
      case Where::Dpc:
        d.platform().raiseInterrupt(0);
        d.platform().advance(kMsNs);
        break;
    }
    if (c.violation != nullptr) FAIL() << "no report";
  } catch (const VerifierViolation& v) {
    ASSERT_NE(c.violation, nullptr) << v.what();
    EXPECT_THAT(v.what(), HasSubstr(c.violation));
    return;
  }
  const std::vector<LogLine> w = d.platform().takeWarnings();
  EXPECT_EQ(int(w.size()), c.warnings);
  for (const LogLine& l : w) {
    EXPECT_THAT(l.text, HasSubstr("KeStallExecutionProcessor(" + std::to_string(c.us) + ")"));
    EXPECT_THAT(l.text, HasSubstr("beyond the 50 us"));
  }
  if (c.where == Where::SpinLock && !w.empty()) {
    EXPECT_THAT(w[0].text, HasSubstr("IRQL 2"));
  }
  EXPECT_TRUE(d.platform().takeWarnings().empty()) << "taken once";
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, LongStall,
    ::testing::Values(
        StallCase{"FiftyAtPassive", Where::Passive, 50, 3, 0, nullptr},
        StallCase{"FiftyOneAtPassive", Where::Passive, 51, 2, 2, nullptr},
        StallCase{"MillisecondUnderSpinLock", Where::SpinLock, 1000, 1, 1, nullptr},
        StallCase{"MillisecondUnderInterruptLock", Where::InterruptLock, 1000, 1, 1, nullptr},
        StallCase{"SecondUnderSpinLock", Where::SpinLock, 1000000, 1, 0, "would trip the DPC watchdog"},
        StallCase{"SecondAtPassiveOnlyWarns", Where::Passive, 1000000, 1, 1, nullptr},
        StallCase{"ShortStallsInADpc", Where::Dpc, 40, 10, 0, nullptr},
        StallCase{"DpcOfManyLongStalls", Where::Dpc, 60000, 10, 0, "past the DPC watchdog's limit"}),
    [](const auto& info) { return std::string(info.param.name); });

// More stalls beyond the guidance than are kept: the newest 1,024 remain,
// oldest first, each with its own length, instant and routine.
TEST(LongStallWarnings, TheNewestAreKeptInOrder) {
  constexpr int kStalls = 1030;
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.openOk();
  std::vector<uint64_t> begun;
  d.inRequest([&] {
    for (int i = 0; i < kStalls; ++i) {
      begun.push_back(d.platform().now());
      KeStallExecutionProcessor(ULONG(51 + i));
    }
  });
  const std::vector<LogLine> w = d.platform().takeWarnings();
  ASSERT_EQ(w.size(), 1024u);
  const std::string in = w[0].text.substr(w[0].text.find(" in "));
  EXPECT_GT(in.size(), std::string(" in : beyond").size()) << w[0].text;
  for (size_t k = 0; k < w.size(); ++k) {
    const int i = kStalls - 1024 + int(k);
    EXPECT_EQ(w[k].text, "KeStallExecutionProcessor(" + std::to_string(51 + i) + ") at IRQL 0" + in);
    EXPECT_EQ(w[k].t_ns, begun[size_t(i)]) << "warned as the stall begins";
  }
  EXPECT_TRUE(d.platform().takeWarnings().empty()) << "taken once";
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

// With the debug output live, a warning goes to standard error as it is
// raised, beside the driver's lines, and is still kept for takeWarnings.
TEST(LongStallLive, AWarningGoesLiveWithTheTrace) {
  Driver d;
  PlatformOptions o;
  o.liveTrace = true;
  startOpened(d, o);
  ::testing::internal::CaptureStderr();
  d.inRequest([] { KeStallExecutionProcessor(60); });
  const std::string live = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(live, HasSubstr("warning: KeStallExecutionProcessor(60) at IRQL 0"));
  EXPECT_THAT(live, HasSubstr("beyond the 50 us the documentation advises\n"));
  EXPECT_EQ(d.platform().takeWarnings().size(), 1u);
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
}

}  // namespace
