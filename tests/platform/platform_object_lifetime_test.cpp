// Object lifetimes as the framework documents them: cleanup and destroy
// callbacks, deletions the framework defers while a callback is queued or
// running at DISPATCH_LEVEL, a waiting timer stop that ignores a restart
// from the callback, an ISR's return value, and the settings this platform
// does not model, which are refused instead of dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "harness.h"

using harness::Driver;
using namespace vek::host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// --- cleanup and destroy callbacks ------------------------------------------------------------

std::map<WDFOBJECT, std::string> g_names;
std::vector<std::string> g_order;

VOID RecordCleanup(WDFOBJECT o) { g_order.push_back("cleanup " + g_names[o]); }
VOID RecordDestroy(WDFOBJECT o) { g_order.push_back("destroy " + g_names[o]); }
VOID IdleTimer(WDFTIMER) {}

WDF_OBJECT_ATTRIBUTES recorded(WDFOBJECT parent) {
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT(&a);
  a.ParentObject = parent;
  a.EvtCleanupCallback = RecordCleanup;
  a.EvtDestroyCallback = RecordDestroy;
  return a;
}

// Children's cleanups before their parent's, then the destroys, children
// first: each object can still reach its parent and its own context.
TEST(Platform, DeletingATreeRunsCleanupsThenDestroysChildrenFirst) {
  Driver d;
  g_names.clear();
  g_order.clear();
  WDFQUEUE queue = nullptr;
  d.onAdd = [&] {
    WDF_IO_QUEUE_CONFIG qc;
    WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
    WDF_OBJECT_ATTRIBUTES qa = recorded(nullptr);
    NTSTATUS st = WdfIoQueueCreate(d.device, &qc, &qa, &queue);
    if (!NT_SUCCESS(st)) return st;
    g_names[queue] = "queue";
    for (const char* name : {"timer 1", "timer 2"}) {
      WDF_TIMER_CONFIG tc;
      WDF_TIMER_CONFIG_INIT(&tc, IdleTimer);
      WDF_OBJECT_ATTRIBUTES ta = recorded(queue);
      WDFTIMER t = nullptr;
      st = WdfTimerCreate(&tc, &ta, &t);
      if (!NT_SUCCESS(st)) return st;
      g_names[t] = name;
    }
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  EXPECT_TRUE(g_order.empty());
  d.inRequest([&] { WdfObjectDelete(queue); });
  EXPECT_THAT(g_order, ElementsAre("cleanup timer 2", "cleanup timer 1", "cleanup queue", "destroy timer 2",
                                   "destroy timer 1", "destroy queue"));
  // The device's own tree at removal: nothing of the deleted queue again.
  g_order.clear();
  ASSERT_EQ(d.platform().stop(), STATUS_SUCCESS);
  EXPECT_TRUE(g_order.empty());
}

// --- deletions at DISPATCH_LEVEL ----------------------------------------------------------------

// The harness's periodic timer, its callback queued as a DPC and held, is
// deleted by the driver at DISPATCH_LEVEL: the call returns at once, the
// callback still runs (once, with the device context alive), then the
// timer is gone.
TEST(Platform, TimerDeletedAtDispatchRunsItsQueuedCallbackAfterTheCallReturns) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int runs = 0;
  ULONG seen = 0;
  d.onTimer = [&] {
    ++runs;
    seen = d.context()->value;
  };
  d.inRequest([&] {
    d.context()->value = 0x1234;
    WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(1));
  });
  d.platform().holdDeferred(true);
  d.platform().advance(2000000);
  ASSERT_EQ(runs, 0);
  int runsAtReturn = -1;
  d.inRequest([&] {
    WdfSpinLockAcquire(d.lockA);
    WdfObjectDelete(d.timer);
    WdfSpinLockRelease(d.lockA);
    runsAtReturn = runs;
  });
  EXPECT_EQ(runsAtReturn, 0);
  d.platform().holdDeferred(false);
  d.platform().advance(50000000);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, 0x1234u);
  EXPECT_THROW(d.inRequest([&] { WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(1)); }), VerifierViolation);
}

// A DPC enqueues the work item and deletes it: the DPC does not wait (it
// cannot), the queued run still happens once, then the item is deleted.
TEST(Platform, WorkItemDeletedFromADpcRunsItsQueuedRunWithoutBlockingTheDpc) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int runs = 0;
  bool dpcReturned = false;
  d.onWorkItem = [&] { ++runs; };
  d.onIsr = [&](WDFINTERRUPT in, int) {
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) {
    WdfWorkItemEnqueue(d.workItem);
    WdfObjectDelete(d.workItem);
    WdfWorkItemEnqueue(d.workItem);  // before its deletion ends: no second run
    dpcReturned = true;
  };
  d.platform().raiseInterrupt(0);
  d.platform().advance(10000000);
  EXPECT_TRUE(dpcReturned);
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(d.inRequest([&] { WdfWorkItemEnqueue(d.workItem); }), VerifierViolation);
}

// --- a waiting stop ignores a restart ---------------------------------------------------------

TEST(Platform, WaitingTimerStopIgnoresARestartFromTheCallbackItFlushes) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int runs = 0;
  BOOLEAN restarted = TRUE;
  d.onTimer = [&] {
    ++runs;
    restarted = WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(1));
  };
  d.inRequest([&] { WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(1)); });
  d.platform().holdDeferred(true);
  d.platform().advance(2000000);
  d.inRequest([&] { WdfTimerStop(d.timer, TRUE); });
  d.platform().holdDeferred(false);
  d.platform().advance(20000000);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(restarted);
  // After the stop the timer can be started again.
  d.onTimer = [&] { ++runs; };
  d.inRequest([&] { WdfTimerStop(d.timer, FALSE); WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(1)); });
  d.platform().advance(2000000);
  EXPECT_EQ(runs, 2);
}

// --- an ISR that disowns its interrupt --------------------------------------------------------

TEST(Platform, IsrReturningFalseOnItsExclusiveLineIsReported) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onIsr = [&](WDFINTERRUPT, int) { return FALSE; };
  try {
    d.platform().raiseInterrupt(2);
    d.platform().advance(1000);
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr("returned FALSE on its exclusive line"));
  }
}

// --- settings this platform does not model ----------------------------------------------------

VOID NoIoStop(WDFQUEUE, WDFREQUEST, ULONG) {}
VOID NoIoResume(WDFQUEUE, WDFREQUEST) {}
VOID NoCanceledOnQueue(WDFQUEUE, WDFREQUEST) {}
NTSTATUS NoInterruptEnable(WDFINTERRUPT, WDFDEVICE) { return STATUS_SUCCESS; }
BOOLEAN AnyIsr(WDFINTERRUPT, ULONG) { return TRUE; }

struct Unmodelled {
  const char* name;
  const char* text;  // a part of the report
  std::function<NTSTATUS(Driver&)> create;
};

void PrintTo(const Unmodelled& c, std::ostream* os) { *os << c.name; }

NTSTATUS manualQueueWith(Driver& d, void (*set)(WDF_IO_QUEUE_CONFIG&)) {
  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
  set(qc);
  WDFQUEUE q = nullptr;
  return WdfIoQueueCreate(d.device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &q);
}

NTSTATUS timerWith(Driver& d, void (*set)(WDF_OBJECT_ATTRIBUTES&)) {
  WDF_TIMER_CONFIG tc;
  WDF_TIMER_CONFIG_INIT(&tc, IdleTimer);
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT(&a);
  a.ParentObject = d.device;
  set(a);
  WDFTIMER t = nullptr;
  return WdfTimerCreate(&tc, &a, &t);
}

class UnmodelledSetting : public ::testing::TestWithParam<Unmodelled> {};

TEST_P(UnmodelledSetting, IsRefusedWithItsName) {
  const Unmodelled& c = GetParam();
  Driver d;
  d.onAdd = [&] { return c.create(d); };
  try {
    d.start();
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr(c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Platform, UnmodelledSetting,
    ::testing::Values(
        Unmodelled{"EvtIoStop", "EvtIoStop is not modelled",
                   [](Driver& d) { return manualQueueWith(d, [](WDF_IO_QUEUE_CONFIG& q) { q.EvtIoStop = NoIoStop; }); }},
        Unmodelled{"EvtIoResume", "EvtIoResume is not modelled",
                   [](Driver& d) {
                     return manualQueueWith(d, [](WDF_IO_QUEUE_CONFIG& q) { q.EvtIoResume = NoIoResume; });
                   }},
        Unmodelled{"EvtIoCanceledOnQueue", "EvtIoCanceledOnQueue is not modelled",
                   [](Driver& d) {
                     return manualQueueWith(d,
                                            [](WDF_IO_QUEUE_CONFIG& q) { q.EvtIoCanceledOnQueue = NoCanceledOnQueue; });
                   }},
        Unmodelled{"EvtInterruptEnable", "EvtInterruptEnable is not modelled",
                   [](Driver& d) {
                     WDF_INTERRUPT_CONFIG ic;
                     WDF_INTERRUPT_CONFIG_INIT(&ic, AnyIsr, nullptr);
                     ic.EvtInterruptEnable = NoInterruptEnable;
                     WDFINTERRUPT in = nullptr;
                     return WdfInterruptCreate(d.device, &ic, WDF_NO_OBJECT_ATTRIBUTES, &in);
                   }},
        Unmodelled{"PassiveExecutionLevel", "ExecutionLevel",
                   [](Driver& d) {
                     return timerWith(d, [](WDF_OBJECT_ATTRIBUTES& a) { a.ExecutionLevel = WdfExecutionLevelPassive; });
                   }},
        Unmodelled{"DeviceSynchronizationScope", "SynchronizationScope",
                   [](Driver& d) {
                     return timerWith(d, [](WDF_OBJECT_ATTRIBUTES& a) {
                       a.SynchronizationScope = WdfSynchronizationScopeDevice;
                     });
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// --- where a sequential queue presents its next request -----------------------------------------

// The first request is kept past its handler and completed by a DPC; the
// second, waiting meanwhile, is presented inside that DPC at DISPATCH_LEVEL
// (a handler that needs PASSIVE_LEVEL must not assume it), unless the queue
// asked for passive execution: then the caller's thread presents it.
class NextPresentation : public ::testing::TestWithParam<bool> {};

TEST_P(NextPresentation, ComesInTheCompletingContextUnlessTheQueueIsPassive) {
  const bool passive = GetParam();
  Driver d;
  d.defaultQueuePassive = passive;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  WDFREQUEST kept = nullptr;
  std::vector<std::string> seen;
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
    seen.push_back("handler irql " + std::to_string(KeGetCurrentIrql()));
    if (kept == nullptr) {
      kept = r;  // completed later by the DPC
      return;
    }
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  d.onIsr = [&](WDFINTERRUPT in, int) {
    WdfInterruptQueueDpcForIsr(in);
    return TRUE;
  };
  d.onDpc = [&](WDFINTERRUPT, int) {
    seen.push_back("dpc completes");
    WdfRequestComplete(kept, STATUS_SUCCESS);
    seen.push_back("dpc returns");
  };
  IoResult first = d.ioctl(h, harness::kIoctlAny, {}, 0);
  IoResult second = d.ioctl(h, harness::kIoctlAny, {}, 0);
  ASSERT_TRUE(first.pending);
  ASSERT_TRUE(second.pending);
  d.platform().raiseInterrupt(0);
  d.platform().advance(1000000);
  if (passive) {
    EXPECT_THAT(seen, ElementsAre("handler irql 0", "dpc completes", "dpc returns", "handler irql 0"));
  } else {
    EXPECT_THAT(seen, ElementsAre("handler irql 0", "dpc completes", "handler irql 2", "dpc returns"));
  }
  EXPECT_EQ(d.takeCompletions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Platform, NextPresentation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PassiveQueue" : "DispatchQueue"; });

}  // namespace

namespace {

// --- the hardware has power only in D0 ------------------------------------------------------------

// D0 exit may still touch the board; after it, until the next D0 entry, a
// port access is a report, as is one after release hardware. The facade's
// power hook sees each change (the board model drops its registers there).
TEST(Platform, PortAccessWithoutPowerIsReportedAndD0CallbacksMayTouchTheBoard) {
  Driver d;
  std::vector<bool> power;
  d.onD0Exit = [](WDF_POWER_DEVICE_STATE) {
    __outbyte(0x310, 0);
    return STATUS_SUCCESS;
  };
  d.onD0Entry = [](WDF_POWER_DEVICE_STATE) {
    __inbyte(0x310);
    return STATUS_SUCCESS;
  };
  d.platform().setDevicePowerHook([&](bool powered) { power.push_back(powered); });
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  d.inRequest([] { __inbyte(0x310); });
  ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
  ASSERT_EQ(d.platform().resume(), STATUS_SUCCESS);
  d.inRequest([] { __inbyte(0x310); });
  ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
  EXPECT_THAT(power, ElementsAre(true, false, true, false));
  ASSERT_EQ(d.platform().resume(), STATUS_SUCCESS);
  // A work item queued by D0 exit runs once the device has lost power.
  d.onWorkItem = [] { __inbyte(0x311); };
  d.onD0Exit = [&](WDF_POWER_DEVICE_STATE) {
    WdfWorkItemEnqueue(d.workItem);
    return STATUS_SUCCESS;
  };
  try {
    d.platform().sleep();
    d.platform().advance(1000000);
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr("port access while the device has no power"));
  }
  (void)h;
}

}  // namespace
