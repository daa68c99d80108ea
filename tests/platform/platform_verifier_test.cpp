// The verifier: one misuse per rule, each caught with the rule named, on
// whatever stack it happens; and the debug-output and file wiring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "tests/support/temp_dir.h"

using harness::Driver;
using namespace vek::host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

struct Misuse {
  const char* name;
  const char* rule;  // a part of the violation's text
  // Set up hooks and return the code to run inside a control request.
  std::function<void(Driver&, WDFREQUEST)> body;
};

void stall() { KeStallExecutionProcessor(1); }

class VerifierRule : public ::testing::TestWithParam<Misuse> {};

TEST_P(VerifierRule, CatchesTheMisuse) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  OpenResult o = d.platform().open(u"\\\\.\\Vek0", Access::ReadWrite);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  const Misuse& m = GetParam();
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) { m.body(d, r); };
  try {
    d.platform().deviceIoControl(o.handle, harness::kIoctlAny, {}, 8);
    d.platform().advance(10000000);
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr(m.rule));
    // The text is the rule itself: a reader that labels it (the console's
    // "verifier: ") must not show the label twice.
    EXPECT_THAT(v.what(), ::testing::Not(::testing::StartsWith("verifier")));
  }
  // The machine stays stopped.
  EXPECT_THROW(d.platform().advance(1), VerifierViolation);
}

VOID ThreadTakingTheInterruptLockDirectly(PVOID) {
  WdfSpinLockAcquire(harness::current().irqLock);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, VerifierRule,
    ::testing::Values(
        Misuse{"CompletedTwice", "completed a second time",
               [](Driver&, WDFREQUEST r) {
                 WdfRequestComplete(r, STATUS_SUCCESS);
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"UsedAfterCompletion", "used after completion",
               [](Driver&, WDFREQUEST r) {
                 WdfRequestComplete(r, STATUS_SUCCESS);
                 PVOID b;
                 WdfRequestRetrieveOutputBuffer(r, 1, &b, nullptr);
               }},
        Misuse{"CompletedWhileWaitingInAQueue", "not owned by the driver",
               [](Driver& d, WDFREQUEST r) {
                 WdfRequestForwardToIoQueue(r, d.manualQueue);
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"InformationBeyondTheBuffer", "larger than the output buffer",
               [](Driver&, WDFREQUEST r) { WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 9); }},
        Misuse{"BufferRetrievedUnderALock", "while the driver holds a lock",
               [](Driver& d, WDFREQUEST r) {
                 WdfSpinLockAcquire(d.lockA);
                 PVOID b;
                 WdfRequestRetrieveOutputBuffer(r, 1, &b, nullptr);
               }},
        Misuse{"CompletedUnderTheInterruptLock", "while the driver holds a lock",
               [](Driver& d, WDFREQUEST r) {
                 WdfInterruptAcquireLock(d.interrupts[2]);
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"NestedSpinLocks", "spin locks nested",
               [](Driver& d, WDFREQUEST) {
                 WdfSpinLockAcquire(d.lockA);
                 WdfSpinLockAcquire(d.lockB);
               }},
        Misuse{"ReleasedWhileNotHeld", "released while not held",
               [](Driver& d, WDFREQUEST) { WdfSpinLockRelease(d.lockA); }},
        Misuse{"ReleasedByAnotherRoutine", "released by another routine",
               [](Driver& d, WDFREQUEST) {
                 d.onIsr = [&d](WDFINTERRUPT, int) {
                   WdfSpinLockRelease(d.lockA);
                   return TRUE;
                 };
                 WdfSpinLockAcquire(d.lockA);
                 d.platform().raiseInterrupt(0);
                 stall();
               }},
        Misuse{"SpinLockHeldAcrossAWait", "never while holding a spin lock",
               [](Driver& d, WDFREQUEST) {
                 WdfSpinLockAcquire(d.lockA);
                 LARGE_INTEGER i;
                 i.QuadPart = -10;
                 KeDelayExecutionThread(KernelMode, FALSE, &i);
               }},
        Misuse{"SpinLockKeptPastTheCallback", "returned holding a lock",
               [](Driver& d, WDFREQUEST r) {
                 WdfRequestComplete(r, STATUS_SUCCESS);
                 WdfSpinLockAcquire(d.lockA);
               }},
        Misuse{"PageableCodeInADpc", "pageable code",
               [](Driver& d, WDFREQUEST r) {
                 d.onDpc = [](WDFINTERRUPT, int) { PAGED_CODE(); };
                 d.platform().raiseInterrupt(0);
                 stall();
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"IrqlAssertionInAnIsr", "assertion failed",
               [](Driver& d, WDFREQUEST r) {
                 d.onIsr = [](WDFINTERRUPT, int) {
                   ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
                   return TRUE;
                 };
                 d.platform().raiseInterrupt(1);
                 stall();
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"NtAssertionInARequest", "assertion failed: r == nullptr at ",
               [](Driver&, WDFREQUEST r) { NT_ASSERT(r == nullptr); }},
        Misuse{"FileCallAtDispatch", "only at PASSIVE_LEVEL",
               [](Driver& d, WDFREQUEST r) {
                 WdfRequestComplete(r, STATUS_SUCCESS);
                 d.onTimer = [] {
                   HANDLE h;
                   IO_STATUS_BLOCK io;
                   OBJECT_ATTRIBUTES oa;
                   InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
                   ZwCreateFile(&h, FILE_WRITE_DATA, &oa, &io, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0);
                 };
                 WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(1));
               }},
        Misuse{"ThreadCallAtDispatch", "only at PASSIVE_LEVEL",
               [](Driver& d, WDFREQUEST) {
                 WdfSpinLockAcquire(d.lockA);
                 HANDLE h;
                 PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr,
                                      ThreadTakingTheInterruptLockDirectly, nullptr);
               }},
        Misuse{"InterruptLockAsASpinLock", "only through WdfInterruptAcquireLock",
               [](Driver& d, WDFREQUEST) { WdfSpinLockAcquire(d.irqLock); }},
        Misuse{"InterruptLockReleasedInItsIsr", "did not acquire it",
               [](Driver& d, WDFREQUEST r) {
                 d.onIsr = [](WDFINTERRUPT in, int) {
                   WdfInterruptGetDevice(in);  // its handle among the ones used last
                   WdfInterruptReleaseLock(in);
                   return TRUE;
                 };
                 d.platform().raiseInterrupt(0);
                 stall();
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"InterruptLockReleasedWhileNotHeld", "interrupt lock released while not held",
               [](Driver& d, WDFREQUEST) { WdfInterruptReleaseLock(d.interrupts[2]); }},
        Misuse{"InterruptLockTakenTwiceByItsHolder", "interrupt lock acquired again by its holder",
               [](Driver& d, WDFREQUEST) {
                 WdfInterruptGetDevice(d.interrupts[0]);  // its handle among the ones used last
                 WdfInterruptAcquireLock(d.interrupts[2]);
                 WdfInterruptAcquireLock(d.interrupts[0]);  // the same lock: all three share it
               }},
        Misuse{"InterruptLockWithASpinLockHandle", "wrong type",
               [](Driver& d, WDFREQUEST) {
                 WdfSpinLockAcquire(d.lockA);  // its handle is among the ones used last
                 WdfSpinLockRelease(d.lockA);
                 WdfInterruptAcquireLock(reinterpret_cast<WDFINTERRUPT>(d.lockA));
               }},
        Misuse{"InterruptLockReleasedWithASpinLockHandle", "wrong type",
               [](Driver& d, WDFREQUEST) {
                 WdfSpinLockAcquire(d.lockA);
                 WdfSpinLockRelease(d.lockA);
                 WdfInterruptReleaseLock(reinterpret_cast<WDFINTERRUPT>(d.lockA));
               }},
        Misuse{"InterruptLockTakenInItsIsr", "acquired again",
               [](Driver& d, WDFREQUEST r) {
                 d.onIsr = [&d](WDFINTERRUPT, int) {
                   WdfInterruptGetDevice(d.interrupts[1]);  // its handle among the ones used last
                   WdfInterruptAcquireLock(d.interrupts[1]);
                   return TRUE;
                 };
                 d.platform().raiseInterrupt(0);
                 stall();
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"UnicodeFormatInADpc", "Unicode format code above PASSIVE_LEVEL",
               [](Driver& d, WDFREQUEST r) {
                 d.onDpc = [](WDFINTERRUPT, int) { DbgPrint("VEK: %ws\n", L"name"); };
                 d.platform().raiseInterrupt(0);
                 stall();
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"UnicodeStringUnderASpinLock", "Unicode format code above PASSIVE_LEVEL",
               [](Driver& d, WDFREQUEST) {
                 DECLARE_CONST_UNICODE_STRING(name, u"\\Device\\Vek0");
                 WdfSpinLockAcquire(d.lockA);
                 DbgPrint("VEK: %wZ\n", &name);
               }},
        Misuse{"ObjectReferenceAtDispatch", "ObReferenceObjectByHandle called at IRQL 2",
               [](Driver& d, WDFREQUEST) {
                 HANDLE h;
                 ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(),
                                                nullptr, nullptr, ThreadTakingTheInterruptLockDirectly,
                                                nullptr),
                           STATUS_SUCCESS);
                 WdfSpinLockAcquire(d.lockA);
                 PVOID thread;
                 ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
               }},
        Misuse{"ThreadWithoutAttributes", "without OBJ_KERNEL_HANDLE",
               [](Driver&, WDFREQUEST) {
                 HANDLE h;
                 PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                      ThreadTakingTheInterruptLockDirectly, nullptr);
               }},
        Misuse{"FileWithoutKernelHandle", "without OBJ_KERNEL_HANDLE",
               [](Driver&, WDFREQUEST) {
                 DECLARE_CONST_UNICODE_STRING(name, u"\\??\\C:\\user.bin");
                 OBJECT_ATTRIBUTES oa;
                 InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(&name), OBJ_CASE_INSENSITIVE,
                                            nullptr, nullptr);
                 HANDLE h;
                 IO_STATUS_BLOCK io;
                 ZwCreateFile(&h, FILE_WRITE_DATA, &oa, &io, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0);
               }},
        Misuse{"NotAnObject", "not a framework object handle",
               [](Driver&, WDFREQUEST) { WdfSpinLockAcquire(reinterpret_cast<WDFSPINLOCK>(0x1234)); }},
        Misuse{"WrongHandleType", "wrong type",
               [](Driver& d, WDFREQUEST) { WdfTimerStart(reinterpret_cast<WDFTIMER>(d.workItem), -10); }},
        Misuse{"ViolationOnTheWorkerStack", "spin locks nested",
               [](Driver& d, WDFREQUEST r) {
                 d.onWorkItem = [&d] {
                   WdfSpinLockAcquire(d.lockA);
                   WdfSpinLockAcquire(d.lockB);
                 };
                 WdfWorkItemEnqueue(d.workItem);
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }},
        Misuse{"ViolationOnASystemThread", "only through WdfInterruptAcquireLock",
               [](Driver&, WDFREQUEST r) {
                 HANDLE h;
                 PsCreateSystemThread(&h, THREAD_ALL_ACCESS, harness::kernelHandleAttributes(), nullptr, nullptr,
                                      ThreadTakingTheInterruptLockDirectly, nullptr);
                 ZwClose(h);
                 WdfRequestComplete(r, STATUS_SUCCESS);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Misuse in the PnP callbacks: `arrange` sets the hooks, `act` drives the
// PnP manager into them.
struct PnpMisuse {
  const char* name;
  const char* rule;
  std::function<void(Driver&)> arrange;
  std::function<void(Platform&)> act;
};

class VerifierPnpRule : public ::testing::TestWithParam<PnpMisuse> {};

TEST_P(VerifierPnpRule, CatchesTheMisuse) {
  Driver d;
  const PnpMisuse& m = GetParam();
  m.arrange(d);
  try {
    m.act(d.platform());
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr(m.rule));
  }
}

NTSTATUS CreateOneMoreInterrupt(PWDF_OBJECT_ATTRIBUTES attributes) {
  Driver& d = harness::current();
  WDF_INTERRUPT_CONFIG ic;
  WDF_INTERRUPT_CONFIG_INIT(&ic, [](WDFINTERRUPT, ULONG) -> BOOLEAN { return TRUE; }, nullptr);
  WDFINTERRUPT in;
  return WdfInterruptCreate(d.device, &ic, attributes, &in);
}

void startAndSleep(Platform& p) {
  ASSERT_EQ(p.start(), STATUS_SUCCESS);
  p.sleep();
}

INSTANTIATE_TEST_SUITE_P(
    Platform, VerifierPnpRule,
    ::testing::Values(
        PnpMisuse{"InterruptLockBeforeConnection", "while the interrupts are disconnected",
                  [](Driver& d) {
                    d.onD0Entry = [&d](WDF_POWER_DEVICE_STATE) {
                      WdfInterruptAcquireLock(d.interrupts[0]);
                      WdfInterruptReleaseLock(d.interrupts[0]);
                      return STATUS_SUCCESS;
                    };
                  },
                  [](Platform& p) { p.start(); }},
        PnpMisuse{"InterruptLockAfterDisconnection", "while the interrupts are disconnected",
                  [](Driver& d) {
                    d.onD0Exit = [&d](WDF_POWER_DEVICE_STATE) {
                      WdfInterruptGetDevice(d.interrupts[2]);  // its handle among the ones used last
                      WdfInterruptAcquireLock(d.interrupts[2]);
                      WdfInterruptReleaseLock(d.interrupts[2]);
                      return STATUS_SUCCESS;
                    };
                  },
                  startAndSleep},
        PnpMisuse{"InterruptCreatedInPrepareHardware", "WdfInterruptCreate outside EvtDriverDeviceAdd",
                  [](Driver& d) {
                    d.onPrepare = [](WDFCMRESLIST, WDFCMRESLIST) { return CreateOneMoreInterrupt(nullptr); };
                  },
                  [](Platform& p) { p.start(); }},
        PnpMisuse{"InterruptWithAParent", "WdfInterruptCreate with a ParentObject",
                  [](Driver& d) {
                    d.onAdd = [&d] {
                      WDF_OBJECT_ATTRIBUTES attributes;
                      WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                      attributes.ParentObject = d.device;
                      return CreateOneMoreInterrupt(&attributes);
                    };
                  },
                  [](Platform& p) { p.start(); }},
        PnpMisuse{"ThreadWithoutKernelHandle", "PsCreateSystemThread without OBJ_KERNEL_HANDLE",
                  [](Driver& d) {
                    d.onPrepare = [](WDFCMRESLIST, WDFCMRESLIST) {
                      OBJECT_ATTRIBUTES oa;
                      InitializeObjectAttributes(&oa, nullptr, 0, nullptr, nullptr);
                      HANDLE h;
                      return PsCreateSystemThread(&h, THREAD_ALL_ACCESS, &oa, nullptr, nullptr,
                                                  ThreadTakingTheInterruptLockDirectly, nullptr);
                    };
                  },
                  [](Platform& p) { p.start(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Platform, InterruptLockAndWideDebugOutputAreFineWhereAllowed) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().runWithInterruptLock(1, [] {});
  d.inRequest([] {
    DECLARE_CONST_UNICODE_STRING(name, u"\\Device\\Vek0");
    DbgPrint("VEK: %wZ %ws\n", &name, u"ok");  // host code: 16-bit u"" strings
  });
  auto lines = d.platform().takeLog();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "VEK: \\Device\\Vek0 ok");
}

TEST(Platform, ObjectUsedAfterItsDeviceWasDeletedIsCaught) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  WDFTIMER old = d.timer;
  ASSERT_EQ(d.platform().stop(), STATUS_SUCCESS);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  EXPECT_NE(d.timer, old);
  try {
    d.inRequest([&] { WdfTimerStart(old, WDF_REL_TIMEOUT_IN_MS(1)); });
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr("used after deletion"));
    EXPECT_THAT(v.what(), HasSubstr("WDFTIMER"));
  }
}

// Keeping a request past its handler is legal; keeping it for ever is not.
TEST(Platform, RequestKeptWithoutCompletionIsReportedByTheWatchdog) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  d.onIoctl = [](WDFREQUEST, size_t, size_t, ULONG) {};
  ASSERT_TRUE(d.platform().deviceIoControl(h, harness::kIoctlAny, {}, 0).pending);
  d.platform().advance(59'000'000'000ull);
  try {
    d.platform().advance(2'000'000'000ull);
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr("owned by the driver for 60 s"));
    EXPECT_THAT(v.what(), HasSubstr("WDFREQUEST"));
  }
}

// A request kept from a power-managed queue holds up leaving D0 (reported
// after 5 s); one from a queue that is not power managed is reported when
// the device goes.
TEST(Platform, RequestKeptByTheDriverAtStopIsCaught) {
  for (bool powerManaged : {true, false}) {
    SCOPED_TRACE(powerManaged);
    Driver d;
    d.manualQueuePowerManaged = powerManaged;
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    Handle h = d.openOk();
    ASSERT_TRUE(d.platform().read(h, 24).pending);
    d.inRequest([&] {
      WDFREQUEST kept;
      ASSERT_EQ(WdfIoQueueRetrieveNextRequest(d.manualQueue, &kept), STATUS_SUCCESS);
    });
    const uint64_t before = d.platform().now();
    try {
      d.platform().stop();
      FAIL() << "no violation";
    } catch (const VerifierViolation& v) {
      if (powerManaged) {
        EXPECT_THAT(v.what(), HasSubstr("leaving D0"));
        EXPECT_GE(d.platform().now(), before + 5'000'000'000ull);
      } else {
        EXPECT_THAT(v.what(), HasSubstr("still owned by the driver when its device was removed"));
      }
    }
  }
}

TEST(Platform, CreateRequestLeftPendingIsCaught) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onCreate = [](WDFREQUEST, WDFFILEOBJECT) {};
  EXPECT_THROW(d.platform().open(u"\\\\.\\Vek0", Access::ReadWrite), VerifierViolation);
}

TEST(Platform, ViolationNamesTheStackOfContexts) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onDpc = [](WDFINTERRUPT, int) { PAGED_CODE(); };
  try {
    d.platform().raiseInterrupt(0);
    FAIL() << "no violation";
  } catch (const VerifierViolation& v) {
    EXPECT_THAT(v.what(), HasSubstr("caller > DPC"));
    EXPECT_THAT(v.what(), HasSubstr("IRQL 2"));
  }
}

TEST(Platform, WorkItemIsFlushedBeforeItsDeviceIsDeleted) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  harness::Trail seen;  // the release goes on while the item may run elsewhere
  d.onWorkItem = [&] { seen.add("work"); };
  d.onRelease = [&] {
    WdfWorkItemEnqueue(d.workItem);
    seen.add("release");
    return STATUS_SUCCESS;
  };
  d.platform().holdDeferred(true);
  ASSERT_EQ(d.platform().stop(), STATUS_SUCCESS);
  EXPECT_THAT(seen.entries(), ElementsAre("release", "work"));
}

// --- debug output and files ------------------------------------------------------------------------

TEST(Platform, DbgPrintLinesCarryTheirVirtualTime) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().takeLog();
  d.platform().advance(2500);
  d.inRequest([] {
    DbgPrint("VEK: value %d %wZ\n", -3, static_cast<const UNICODE_STRING*>(nullptr));
    DbgPrint("part ");
    KeStallExecutionProcessor(2);
    DbgPrint("two\n");
  });
  auto lines = d.platform().takeLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].t_ns, 2500u);
  EXPECT_THAT(lines[0].text, HasSubstr("VEK: value -3"));
  EXPECT_EQ(lines[1].text, "part two");
  EXPECT_EQ(lines[1].t_ns, 2500u);
}

TEST(Platform, ZwFileCallsReachTheDataDirectory) {
  Driver d;
  const std::filesystem::path dir =
      std::filesystem::path(vek::test::processTempDir()) / "vek-platform-zw";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  PlatformOptions o;
  o.dataDirectory = dir.string();
  d.makePlatform(o);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.inRequest([] {
    DECLARE_CONST_UNICODE_STRING(name, u"\\??\\C:\\samples.bin");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(&name),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io;
    ASSERT_EQ(ZwCreateFile(&h, FILE_APPEND_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &oa, &io, nullptr,
                           FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF,
                           FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Information, ULONG_PTR(FILE_CREATED));
    char data[] = "abcdef";
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &io, data, 6, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 6u);
    FILE_STANDARD_INFORMATION si;
    ASSERT_EQ(ZwQueryInformationFile(h, &io, &si, sizeof si, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(si.EndOfFile.QuadPart, 6);
    FILE_POSITION_INFORMATION pi;
    pi.CurrentByteOffset.QuadPart = 2;
    ASSERT_EQ(ZwSetInformationFile(h, &io, &pi, sizeof pi, FilePositionInformation), STATUS_SUCCESS);
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &io, data, 2, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ZwQueryInformationFile(h, &io, &pi, sizeof pi, FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(pi.CurrentByteOffset.QuadPart, 4);
    EXPECT_EQ(ZwQueryInformationFile(h, &io, &si, 4, FileStandardInformation), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  });
  std::ifstream in(dir / "C" / "samples.bin", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "ababef");
}

TEST(Platform, ZwFaultReachesTheStatusBlockToo) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.platform().injectFault("ZwCreateFile", 1, STATUS_DISK_FULL);
  d.inRequest([] {
    DECLARE_CONST_UNICODE_STRING(name, u"\\??\\C:\\x.bin");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(&name), OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    IO_STATUS_BLOCK io;
    io.Status = STATUS_SUCCESS;
    EXPECT_EQ(ZwCreateFile(&h, FILE_WRITE_DATA, &oa, &io, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
              STATUS_DISK_FULL);
    EXPECT_EQ(io.Status, STATUS_DISK_FULL);
  });
}

}  // namespace
