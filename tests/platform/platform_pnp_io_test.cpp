// PnP/power sequences, resources, contexts, fault injection and the I/O
// manager (names, exclusive open, access checks, buffers, queues).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "tests/support/param_name.h"

using harness::Driver;
using namespace vek::host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Copies the entries from index `from` to the end. `from` may equal the size, which gives an empty
// vector, but must not exceed it. The tests save the size of `d.calls` as a mark, act, then
// compare the tail: with 4 calls logged by the start, mark is 4 and the tail begins at the fifth
// entry.
std::vector<std::string> tail(const std::vector<std::string>& v, size_t from) {
  return std::vector<std::string>(v.begin() + long(from), v.end());
}

// --- PnP and power ------------------------------------------------------------

struct PnpCase {
  // Also becomes the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  // Gets the platform rather than the harness, and may contain expectations of its own. They run
  // between taking the mark and comparing the call log.
  std::function<void(Platform&)> after;  // runs after a successful start
  std::vector<std::string> expected;      // calls after the start's own
};

class PnpSequence : public ::testing::TestWithParam<PnpCase> {};

// The start's four calls are matched first, so a change in the start sequence shows up there and
// not as a confusing difference in the case's own list. Whatever the case triggers is then
// compared exactly, in order, with nothing extra allowed.
TEST_P(PnpSequence, CallsTheDriverInDocumentedOrder) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  EXPECT_THAT(d.calls, ElementsAre("DriverEntry", "add", "prepare raw=5 trans=5", "d0entry 5"));
  const size_t mark = d.calls.size();
  GetParam().after(d.platform());
  EXPECT_EQ(tail(d.calls, mark), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, PnpSequence,
    ::testing::Values(
        PnpCase{"SleepResume",
                [](Platform& p) {
                  // The number logged with the power callbacks depends on the path: sleep and
                  // resume log 4 here, while start, stop and rebalance log 5. No "release" or
                  // "prepare" appears, so the hardware stays prepared through a sleep.
                  EXPECT_EQ(p.sleep(), STATUS_SUCCESS);
                  EXPECT_EQ(p.resume(), STATUS_SUCCESS);
                },
                {"d0exit 4", "d0entry 4"}},
        PnpCase{"StopRemovesTheDevice",
                [](Platform& p) {
                  // The device leaves D0 before its hardware is released, and after the stop the
                  // device object is gone.
                  EXPECT_EQ(p.stop(), STATUS_SUCCESS);
                  EXPECT_FALSE(p.deviceExists());
                },
                {"d0exit 5", "release"}},
        PnpCase{"StopThenStartAddsAgainWithoutDriverEntry",
                [](Platform& p) {
                  // The second start goes through "add" and "prepare" again, but "DriverEntry" is
                  // missing from the expected list: the driver stays loaded across a stop.
                  EXPECT_EQ(p.stop(), STATUS_SUCCESS);
                  EXPECT_EQ(p.start(), STATUS_SUCCESS);
                },
                {"d0exit 5", "release", "add", "prepare raw=5 trans=5", "d0entry 5"}},
        PnpCase{"RebalanceKeepsTheDevice",
                [](Platform& p) {
                  // Saved before the rebalance to show that the same context comes back. The
                  // expected list has "release" and a new "prepare" but no "add", so state kept in
                  // the context survives while the hardware resources are handed over again.
                  void* before = p.deviceContext();
                  EXPECT_EQ(p.rebalance(), STATUS_SUCCESS);
                  EXPECT_TRUE(p.deviceExists());
                  EXPECT_EQ(p.start(), STATUS_SUCCESS);
                  EXPECT_EQ(p.deviceContext(), before);
                },
                {"d0exit 5", "release", "prepare raw=5 trans=5", "d0entry 5"}},
        PnpCase{"SleepingDeviceStopsFromD3",
                [](Platform& p) {
                  // Since the sleep already logged "d0exit 4", the stop adds just "release". A
                  // second "d0exit" would mean leaving D0 twice.
                  EXPECT_EQ(p.sleep(), STATUS_SUCCESS);
                  EXPECT_EQ(p.stop(), STATUS_SUCCESS);
                },
                {"d0exit 4", "release"}},
        PnpCase{"WrongStateIsRefused",
                [](Platform& p) {
                  // The device is running, so there is no sleep to resume from and no stopped
                  // device to start. The empty expected list shows that neither refusal called
                  // into the driver.
                  EXPECT_EQ(p.resume(), STATUS_INVALID_DEVICE_STATE);
                  EXPECT_EQ(p.start(), STATUS_INVALID_DEVICE_STATE);
                },
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for a start to fail. Unlike in PnpCase, `expected` is the whole call log from
// "DriverEntry" on, because there is no successful start to skip over.
struct StartFailure {
  const char* name;
  std::function<void(Driver&)> arrange;
  NTSTATUS status;
  std::vector<std::string> expected;
};

class FailedStart : public ::testing::TestWithParam<StartFailure> {};

// The fault is arranged before the start, as the callbacks run inside it. Whichever callback
// fails, its own status must come back from `start()`, with neither a device object nor a context
// left behind.
TEST_P(FailedStart, ReportsTheStatusAndRemovesWhatWasCreated) {
  Driver d;
  GetParam().arrange(d);
  EXPECT_EQ(d.start(), GetParam().status);
  EXPECT_EQ(d.calls, GetParam().expected);
  EXPECT_FALSE(d.platform().deviceExists());
  EXPECT_EQ(d.platform().deviceContext(), nullptr);
}

// The three cases fail one step later each time, which shows how much is undone. A failed add
// needs no "release", since "prepare" was not reached. A failed D0 entry gets "release" but no
// "d0exit", because D0 was not entered.
INSTANTIATE_TEST_SUITE_P(
    Platform, FailedStart,
    ::testing::Values(
        StartFailure{"DeviceAdd",
                     [](Driver& d) { d.onAdd = [] { return STATUS_INSUFFICIENT_RESOURCES; }; },
                     STATUS_INSUFFICIENT_RESOURCES,
                     {"DriverEntry", "add"}},
        StartFailure{"PrepareHardwareStillReleases",
                     [](Driver& d) {
                       // Even though the prepare callback itself reports failure, "release"
                       // follows it. A driver must therefore cope with a release after a
                       // half-finished prepare.
                       d.onPrepare = [](WDFCMRESLIST, WDFCMRESLIST) { return STATUS_NO_SUCH_DEVICE; };
                     },
                     STATUS_NO_SUCH_DEVICE,
                     {"DriverEntry", "add", "prepare raw=5 trans=5", "release"}},
        StartFailure{"D0Entry",
                     [](Driver& d) {
                       d.onD0Entry = [](WDF_POWER_DEVICE_STATE) { return STATUS_IO_DEVICE_ERROR; };
                     },
                     STATUS_IO_DEVICE_ERROR,
                     {"DriverEntry", "add", "prepare raw=5 trans=5", "d0entry 5", "release"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The raw and translated lists are changed independently, so a mix-up between them becomes
// visible. The checks sit inside the prepare callback, where the two list handles are passed in.
TEST(Platform, PrepareHardwareSeesRawAndTranslatedListsAsConfigured) {
  Driver d;
  ResourceLists lists = Driver::defaultResources();
  // Just the translated port start moves, from 0x310 to 0x4310. The raw entry keeps 0x310, so the
  // two reads of descriptor 0 must differ.
  lists.translated[0]->start = 0x4310;
  // An empty slot keeps its position: index 1 answers null, while index 2 still finds the
  // interrupt. If the list closed the gap, the later indexes of the raw and translated lists would
  // no longer match.
  lists.translated[1] = std::nullopt;
  d.platform().setResources(lists);
  d.onPrepare = [](WDFCMRESLIST raw, WDFCMRESLIST trans) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR r0 = WdfCmResourceListGetDescriptor(raw, 0);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR t0 = WdfCmResourceListGetDescriptor(trans, 0);
    EXPECT_EQ(r0->Type, CmResourceTypePort);
    // The braces make a temporary copy of the field, so the macro binds its reference to that copy
    // and not to a member inside the descriptor. The same form is used for the other `u` fields
    // below.
    EXPECT_EQ(LONGLONG{r0->u.Port.Start.QuadPart}, 0x310);
    EXPECT_EQ(LONGLONG{t0->u.Port.Start.QuadPart}, 0x4310);
    EXPECT_EQ(ULONG{t0->u.Port.Length}, 32u);
    EXPECT_NE(WdfCmResourceListGetDescriptor(raw, 1), nullptr);
    EXPECT_EQ(WdfCmResourceListGetDescriptor(trans, 1), nullptr);  // missing translated entry
    EXPECT_EQ(WdfCmResourceListGetDescriptor(trans, 5), nullptr);  // past the end
    PCM_PARTIAL_RESOURCE_DESCRIPTOR irq = WdfCmResourceListGetDescriptor(trans, 2);
    EXPECT_EQ(irq->Type, CmResourceTypeInterrupt);
    EXPECT_EQ(ULONG{irq->u.Interrupt.Level}, 7u);
    EXPECT_EQ(ULONG{irq->u.Interrupt.Vector}, 0x70u);
    // This callback returns an NTSTATUS, so the checks above are EXPECT macros: a gtest ASSERT
    // contains a plain `return` and would not compile here.
    return STATUS_SUCCESS;
  };
  EXPECT_EQ(d.start(), STATUS_SUCCESS);
}

// The pointer is fetched by the typed lookup during the add callback and compared with the
// platform's own view after the start. The bytes are also read after the start, so they must still
// be zero once the later start callbacks have run.
TEST(Platform, DeviceContextIsZeroedAndFoundThroughTheTypedLookup) {
  Driver d;
  harness::TEST_CONTEXT* c = nullptr;
  d.onAdd = [&] {
    c = d.context();
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(static_cast<void*>(c), d.platform().deviceContext());
  harness::TEST_CONTEXT zero{};
  EXPECT_EQ(std::memcmp(c, &zero, sizeof zero), 0);
}

// --- fault injection --------------------------------------------------------------

struct FaultCase {
  const char* function;
  // Counts calls from 1: a value of 3 lets two calls through and fails the third. Zero is refused,
  // as a test further down shows.
  unsigned nth;
};

class StartFault : public ::testing::TestWithParam<FaultCase> {};

// Each case fails one framework call made during the start. The injected status must come out of
// `start()` unchanged and no device may remain, so the driver's error path and the platform's
// cleanup are exercised together.
TEST_P(StartFault, FailsTheNthCallWithTheGivenStatus) {
  Driver d;
  d.platform().injectFault(GetParam().function, GetParam().nth, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(d.start(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(d.platform().deviceExists());
  // Only that one call fails: the next start goes through.
  EXPECT_EQ(d.start(), STATUS_SUCCESS);
}

// The counts depend on what the driver creates at start. WdfSpinLockCreate with 3 needs at least
// three spin locks, and WdfInterruptCreate with 2 needs two interrupts. If the driver creates
// fewer, the fault is not reached, the first start succeeds and the case fails.
INSTANTIATE_TEST_SUITE_P(Platform, StartFault,
                         ::testing::Values(FaultCase{"WdfDriverCreate", 1},
                                           FaultCase{"WdfDeviceInitAssignName", 1},
                                           FaultCase{"WdfDeviceCreate", 1},
                                           FaultCase{"WdfDeviceCreateSymbolicLink", 1},
                                           FaultCase{"WdfDeviceCreateDeviceInterface", 1},
                                           FaultCase{"WdfSpinLockCreate", 3},
                                           FaultCase{"WdfInterruptCreate", 2},
                                           FaultCase{"WdfIoQueueCreate", 2},
                                           FaultCase{"WdfWorkItemCreate", 1},
                                           FaultCase{"WdfTimerCreate", 1}),
                         [](const auto& info) {
                           // Gives names such as "WdfSpinLockCreate_3", so the same function can
                           // be listed again with another count without a name clash.
                           return std::string(info.param.function) + "_" +
                                  std::to_string(info.param.nth);
                         });

TEST(Platform, FaultInjectionRefusesUnknownAndInfallibleFunctions) {
  Driver d;
  // A non-alertable wait for a thread without a timeout and a non-alertable
  // delay cannot fail: they are not faultable at all.
  for (const char* name : {"NoSuchFunction", "WdfSpinLockAcquire", "WdfRequestComplete",
                           "PsTerminateSystemThread", "KeStallExecutionProcessor",
                           "KeWaitForSingleObject", "KeDelayExecutionThread"}) {
    // No start is needed, because the name is checked when the fault is armed. A misspelt function
    // thus fails at once and cannot sit as a fault that no call ever reaches.
    EXPECT_THROW(d.platform().injectFault(name, 1, STATUS_UNSUCCESSFUL), std::invalid_argument)
        << name;
  }
  // Function and status are a pair accepted in the StartFault cases, so the count of 0 is what
  // gets refused.
  EXPECT_THROW(d.platform().injectFault("WdfDeviceCreate", 0, STATUS_INSUFFICIENT_RESOURCES),
               std::invalid_argument);
  const auto names = Platform::faultableFunctions();
  EXPECT_NE(std::find(names.begin(), names.end(), "ZwWriteFile"), names.end());
}

struct RefusedStatus {
  const char* function;
  NTSTATUS status;
};

class FaultStatusRefused : public ::testing::TestWithParam<RefusedStatus> {};

// A faked "success" would hand the driver no object or buffer; a status the
// real call never returns would test a path that cannot happen.
TEST_P(FaultStatusRefused, NamesTheStatusesTheCallCanFailWith) {
  // A try block is used in place of EXPECT_THROW because the message matters too: it must name a
  // status that the function does accept. If nothing is thrown, FAIL ends the test before the
  // start below.
  Driver d;
  try {
    d.platform().injectFault(GetParam().function, 1, GetParam().status);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Takes the first accepted status as a sample for the message check. `front()` needs a
    // non-empty list, which EveryFaultableFunctionFailsOnlyWithErrorStatuses asserts for each
    // faultable function.
    const std::string first = Platform::faultStatuses(GetParam().function).front().name;
    EXPECT_THAT(e.what(), HasSubstr(first));
  }
  // Nothing was armed: the start goes through.
  EXPECT_EQ(d.start(), STATUS_SUCCESS);
}

// Two kinds of refusal are covered. STATUS_SUCCESS, STATUS_PENDING and STATUS_TIMEOUT count as
// success under NT_SUCCESS, and STATUS_NO_MORE_ENTRIES is a warning. The last two are real errors,
// but not ones that the named function is listed to return.
INSTANTIATE_TEST_SUITE_P(
    Platform, FaultStatusRefused,
    ::testing::Values(RefusedStatus{"WdfDeviceCreate", STATUS_SUCCESS},
                      RefusedStatus{"WdfIoQueueCreate", STATUS_PENDING},
                      RefusedStatus{"WdfTimerCreate", STATUS_TIMEOUT},
                      RefusedStatus{"WdfIoQueueRetrieveNextRequest", STATUS_NO_MORE_ENTRIES},
                      RefusedStatus{"ObReferenceObjectByHandle", STATUS_INSUFFICIENT_RESOURCES},
                      RefusedStatus{"ZwClose", STATUS_DISK_FULL}),
    [](const auto& info) { return std::string(info.param.function) + "_" + std::to_string(info.index); });

// Walks the complete fault table, so a newly added function is covered without touching this test.
// An empty list stops the test, because other code takes the first entry.
TEST(Platform, EveryFaultableFunctionFailsOnlyWithErrorStatuses) {
  for (const std::string& f : Platform::faultableFunctions()) {
    const auto statuses = Platform::faultStatuses(f);
    ASSERT_FALSE(statuses.empty()) << f;
    for (const auto& s : statuses) {
      // NT_ERROR is stricter than a failed NT_SUCCESS: it needs the top two bits set, as in
      // 0xC000009A. A warning such as STATUS_NO_MORE_ENTRIES, 0x8000001A, fails both macros and so
      // may not appear in the table.
      EXPECT_TRUE(NT_ERROR(s.status)) << f << " " << s.name;
      // Searching backwards from position 0 can match just at the start of the string, which makes
      // this a prefix test.
      EXPECT_EQ(s.name.rfind("STATUS_", 0), 0u) << f;
    }
  }
  EXPECT_THROW(Platform::faultStatuses("KeWaitForSingleObject"), std::invalid_argument);
}

// The handler makes one retrieve call per request, so a count of 2 lands on the second of the
// three requests. The first and third succeed, which shows that the fault waits for its turn and
// is then used up.
TEST(Platform, FaultInARequestPathReachesTheDriverOnce) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  d.onIoctl = [](WDFREQUEST r, size_t, size_t, ULONG) {
    PVOID out;
    NTSTATUS st = WdfRequestRetrieveOutputBuffer(r, 4, &out, nullptr);
    // Information follows the retrieve status: 4 bytes when a buffer was obtained, 0 when it was
    // not, so no output is claimed for a failed request.
    WdfRequestCompleteWithInformation(r, st, NT_SUCCESS(st) ? 4 : 0);
  };
  d.platform().injectFault("WdfRequestRetrieveOutputBuffer", 2, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(d.ioctl(h, harness::kIoctlAny, {}, 4).completion.status, STATUS_SUCCESS);
  EXPECT_EQ(d.ioctl(h, harness::kIoctlAny, {}, 4).completion.status,
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(d.ioctl(h, harness::kIoctlAny, {}, 4).completion.status, STATUS_SUCCESS);
}

// --- opening ------------------------------------------------------------------------

struct NameCase {
  std::u16string name;
  NTSTATUS status;
};

class OpenByName : public ::testing::TestWithParam<NameCase> {};

// Each name is opened on a freshly started device. The handle is checked along with the status,
// because a failed open must give 0 and a successful one must not.
TEST_P(OpenByName, ResolvesLinksDeviceNamesAndInterfaces) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  OpenResult r = d.platform().open(GetParam().name, Access::ReadWrite);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.handle != 0, NT_SUCCESS(GetParam().status));
}

// The VEK0 case shows that lookup ignores case. `\Device\Vek` is a mere prefix of the real device
// name and is not found, so a name must match in full.
INSTANTIATE_TEST_SUITE_P(Platform, OpenByName,
                         ::testing::Values(NameCase{u"\\\\.\\Vek0", STATUS_SUCCESS},
                                           NameCase{u"\\\\.\\VEK0", STATUS_SUCCESS},
                                           NameCase{u"\\DosDevices\\Vek0", STATUS_SUCCESS},
                                           NameCase{u"\\??\\Vek0", STATUS_SUCCESS},
                                           NameCase{u"\\Device\\Vek0", STATUS_SUCCESS},
                                           NameCase{u"\\\\.\\Vek1", STATUS_OBJECT_NAME_NOT_FOUND},
                                           NameCase{u"\\Device\\Vek", STATUS_OBJECT_NAME_NOT_FOUND},
                                           NameCase{u"", STATUS_OBJECT_NAME_NOT_FOUND}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           // The paths contain backslashes and other characters that gtest does
                           // not accept in a test name, so the name comes from the helper.
                           return vek::test::ParamName(info.param.name);
                         });

TEST(Platform, OpensByTheDeviceInterfacePath) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  auto paths = d.platform().deviceInterfaces();
  ASSERT_EQ(paths.size(), 1u);
  // Just the GUID part of the path is checked, so the rest of its form may change. The open below
  // then shows that the path works as returned.
  EXPECT_NE(paths[0].find(u"{11111111-2222-3333-4455-66778899aabb}"), std::u16string::npos);
  EXPECT_EQ(d.platform().open(paths[0], Access::Read).status, STATUS_SUCCESS);
}

// Exclusivity is enforced by the platform. The log still holds a single "create" after the refused
// open, so the driver was not asked, and closing the first handle makes the device available
// again.
TEST(Platform, ExclusiveDeviceRefusesASecondOpenWithoutTheDriver) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  EXPECT_EQ(d.platform().open(u"\\\\.\\Vek0", Access::Read).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "create"), 1);
  EXPECT_EQ(d.platform().close(h), STATUS_SUCCESS);
  EXPECT_NE(d.openOk(), 0u);
}

// The device allows one open at a time, so the successful `openOk` at the end is the real check:
// had the failed create been counted as an open, it would be refused with STATUS_ACCESS_DENIED.
TEST(Platform, FailedCreateGivesNoHandleAndDoesNotCountAsOpen) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  d.onCreate = [](WDFREQUEST r, WDFFILEOBJECT) { WdfRequestComplete(r, STATUS_DEVICE_BUSY); };
  OpenResult r = d.platform().open(u"\\\\.\\Vek0", Access::ReadWrite);
  EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(r.handle, 0u);
  // Drops the failing handler, so that the next create is handled by the harness alone.
  d.onCreate = nullptr;
  EXPECT_NE(d.openOk(), 0u);
}

TEST(Platform, FileObjectLeadsToItsDeviceAndCloseComesAfterCleanup) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  WDFDEVICE seen = nullptr;
  d.onCreate = [&](WDFREQUEST r, WDFFILEOBJECT f) {
    seen = WdfFileObjectGetDevice(f);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  Handle h = d.openOk();
  EXPECT_EQ(seen, d.device);
  // Leaves one request outstanding, so that closing the handle has something to cancel. The
  // request must come back exactly once, with STATUS_CANCELLED and no bytes.
  auto pending = d.read(h, 24);  // parked in the manual queue
  ASSERT_TRUE(pending.pending);
  std::vector<size_t> completionsAtClose;
  // Pushes one entry for each close callback, so the vector's size is the number of closes the
  // driver saw. The value 1 itself carries no meaning.
  d.onClose = [&](WDFFILEOBJECT) { completionsAtClose.push_back(1); };
  EXPECT_EQ(d.platform().close(h), STATUS_SUCCESS);
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, pending.id);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
  EXPECT_EQ(done[0].information, 0u);
  EXPECT_EQ(completionsAtClose.size(), 1u);
  // The handle value is dead after the first close, so closing it again is an error and not a
  // silent success.
  EXPECT_EQ(d.platform().close(h), STATUS_INVALID_HANDLE);
}

// --- control requests ---------------------------------------------------------------

struct AccessCase {
  Access access;
  ULONG code;
  NTSTATUS status;
};

class AccessCheck : public ::testing::TestWithParam<AccessCase> {};

// The counter tells a refusal by the platform from one by the driver: a denied request must leave
// it at 0, and an allowed one must reach the handler exactly once.
TEST_P(AccessCheck, RequiredAccessIsCheckedBeforeTheDriver) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  int calls = 0;
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
    ++calls;
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  Handle h = d.openOk(GetParam().access);
  IoResult r = d.ioctl(h, GetParam().code, {}, 0);
  EXPECT_EQ(r.completion.status, GetParam().status);
  EXPECT_EQ(calls, NT_SUCCESS(GetParam().status) ? 1 : 0);
}

// Builds names such as "writeHandle_codeNeeds_read" for Access::Write with kIoctlRead.
std::string accessCaseName(const ::testing::TestParamInfo<AccessCase>& info) {
  static const char* const access[] = {"none", "read", "write", "readWrite"};
  const ULONG code = info.param.code;
  const char* needs = code == harness::kIoctlRead    ? "read"
                      : code == harness::kIoctlWrite ? "write"
                      : code == harness::kIoctlBoth  ? "readWrite"
                                                     : "any";
  // The enum value is used as an index, so `access` must list its names in the order of the Access
  // values. A new enum value needs a new entry here, or the index runs past the array.
  return std::string(access[static_cast<int>(info.param.access)]) + "Handle_codeNeeds_" + needs;
}

// A handle needs every right the code asks for: read access alone is refused for kIoctlBoth. With
// kIoctlAny, even a handle opened with no access gets through.
INSTANTIATE_TEST_SUITE_P(
    Platform, AccessCheck,
    ::testing::Values(AccessCase{Access::None, harness::kIoctlAny, STATUS_SUCCESS},
                      AccessCase{Access::Read, harness::kIoctlRead, STATUS_SUCCESS},
                      AccessCase{Access::Write, harness::kIoctlRead, STATUS_ACCESS_DENIED},
                      AccessCase{Access::Write, harness::kIoctlWrite, STATUS_SUCCESS},
                      AccessCase{Access::Read, harness::kIoctlWrite, STATUS_ACCESS_DENIED},
                      AccessCase{Access::Read, harness::kIoctlBoth, STATUS_ACCESS_DENIED},
                      AccessCase{Access::ReadWrite, harness::kIoctlBoth, STATUS_SUCCESS},
                      AccessCase{Access::None, harness::kIoctlRead, STATUS_ACCESS_DENIED}),
    accessCaseName);

// Reads have no control code to carry the needed access, so the handle's own rights decide: a
// write-only handle is refused.
TEST(Platform, ReadNeedsReadAccess) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk(Access::Write);
  EXPECT_EQ(d.read(h, 24).completion.status, STATUS_ACCESS_DENIED);
}

TEST(Platform, BufferedControlSharesOneSystemBufferAndCopiesInformationBytesOut) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  // The lengths arrive with output first and input second. That is easy to swap, so the test uses
  // different sizes, 8 and 3.
  d.onIoctl = [](WDFREQUEST r, size_t out, size_t in, ULONG code) {
    EXPECT_EQ(out, 8u);
    EXPECT_EQ(in, 3u);
    EXPECT_EQ(code, harness::kIoctlAny);
    PVOID ib, ob;
    size_t il, ol;
    // An ASSERT that fails in this lambda leaves just the callback, not the test. The checks after
    // the ioctl still run.
    ASSERT_EQ(WdfRequestRetrieveInputBuffer(r, 3, &ib, &il), STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, 8, &ob, &ol), STATUS_SUCCESS);
    EXPECT_EQ(ib, ob);  // METHOD_BUFFERED: one buffer of max(in, out)
    EXPECT_EQ(il, 3u);
    EXPECT_EQ(ol, 8u);
    auto* p = static_cast<UCHAR*>(ob);
    EXPECT_EQ(p[0], 0xA1);
    EXPECT_EQ(p[2], 0xA3);
    EXPECT_EQ(p[3], 0xCD);  // beyond the input: the fill pattern, not zeros
    EXPECT_EQ(p[7], 0xCD);
    // Overwrites the input in place, since both pointers name the same memory. A driver has to
    // read what it needs from the input before it writes output. Four bytes are written but three
    // are reported, so 0x44 must not reach the caller.
    p[0] = 0x11;
    p[1] = 0x22;
    p[2] = 0x33;
    p[3] = 0x44;
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 3);
  };
  const uint8_t in[] = {0xA1, 0xA2, 0xA3};
  IoResult r = d.ioctl(h, harness::kIoctlAny, in, 8);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.completion.status, STATUS_SUCCESS);
  EXPECT_EQ(r.completion.information, 3u);
  EXPECT_THAT(r.completion.output, ElementsAre(0x11, 0x22, 0x33));
}

// The information value travels back even with an error, here 2, but no output bytes are copied. A
// caller must look at the status before it trusts the count.
TEST(Platform, ErrorStatusReturnsInformationButNoBytes) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  d.onIoctl = [](WDFREQUEST r, size_t, size_t, ULONG) {
    WdfRequestCompleteWithInformation(r, STATUS_INVALID_PARAMETER, 2);
  };
  IoResult r = d.ioctl(h, harness::kIoctlAny, {}, 4);
  EXPECT_EQ(r.completion.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.completion.information, 2u);
  EXPECT_TRUE(r.completion.output.empty());
}

// With the direct method, input and output do not overlap, so the handler can copy from one to the
// other with `memcpy`. In the buffered case both would be the same address.
TEST(Platform, OutDirectControlHasASeparateOutputBuffer) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  d.onIoctl = [](WDFREQUEST r, size_t, size_t, ULONG) {
    PVOID ib, ob;
    ASSERT_EQ(WdfRequestRetrieveInputBuffer(r, 2, &ib, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, 2, &ob, nullptr), STATUS_SUCCESS);
    EXPECT_NE(ib, ob);
    std::memcpy(ob, ib, 2);
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 2);
  };
  const uint8_t in[] = {7, 9};
  IoResult r = d.ioctl(h, harness::kIoctlDirect, in, 2);
  EXPECT_THAT(r.completion.output, ElementsAre(7, 9));
}

// `in` and `out` are the sizes the caller passes, `minIn` and `minOut` the sizes the driver
// demands. The memory call takes no minimum, so its result depends on `out` alone.
struct BufferCase {
  size_t in, out, minIn, minOut;
  NTSTATUS inStatus, outStatus, memoryStatus;
};

class BufferRetrieval : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferRetrieval, AnswersShortAndEmptyBuffersWithBufferTooSmall) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  const BufferCase c = GetParam();
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
    // Starts as a non-null dummy, so that the null check below proves that a failed retrieve
    // cleared the pointer and did not just leave it alone.
    PVOID b = reinterpret_cast<PVOID>(1);
    size_t len = 99;
    EXPECT_EQ(WdfRequestRetrieveInputBuffer(r, c.minIn, &b, &len), c.inStatus);
    if (!NT_SUCCESS(c.inStatus)) {
      EXPECT_EQ(b, nullptr);
    }
    EXPECT_EQ(WdfRequestRetrieveOutputBuffer(r, c.minOut, &b, &len), c.outStatus);
    WDFMEMORY m;
    EXPECT_EQ(WdfRequestRetrieveOutputMemory(r, &m), c.memoryStatus);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  std::vector<uint8_t> in(c.in, 1);
  d.ioctl(h, harness::kIoctlAny, in, c.out);
}

// The second case asks for 5 bytes of a 4-byte output: the buffer call fails but the memory call
// succeeds. The third shows that an empty buffer is too small even for a minimum of 0.
INSTANTIATE_TEST_SUITE_P(
    Platform, BufferRetrieval,
    ::testing::Values(
        BufferCase{4, 4, 4, 4, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        BufferCase{3, 4, 4, 5, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
        BufferCase{0, 0, 0, 0, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL,
                   STATUS_BUFFER_TOO_SMALL},
        BufferCase{8, 0, 1, 0, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<BufferCase>& info) {
      const BufferCase& c = info.param;
      // Produces names such as "in3_out4_min4_5", with the two minimums last.
      return "in" + std::to_string(c.in) + "_out" + std::to_string(c.out) + "_min" + std::to_string(c.minIn) + "_" +
             std::to_string(c.minOut);
    });

TEST(Platform, MemoryCopyFromBufferChecksTheDestinationSize) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  d.onIoctl = [](WDFREQUEST r, size_t, size_t, ULONG) {
    WDFMEMORY m;
    ASSERT_EQ(WdfRequestRetrieveOutputMemory(r, &m), STATUS_SUCCESS);
    UCHAR src[6] = {1, 2, 3, 4, 5, 6};
    // The output holds 4 bytes, and offset plus length must fit. Copying 6 at offset 0 is too
    // long, 2 at offset 3 would end at 5, and 3 at offset 1 ends exactly at 4. A refused copy
    // writes nothing, as byte 0 still shows the fill value afterwards.
    EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 0, src, 6), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 3, src, 2), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 1, src, 3), STATUS_SUCCESS);
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 4);
  };
  IoResult r = d.ioctl(h, harness::kIoctlAny, {}, 4);
  EXPECT_THAT(r.completion.output, ElementsAre(0xCD, 1, 2, 3));  // byte 0 never written
}

// --- reads and queues -------------------------------------------------------------------

TEST(Platform, ZeroLengthReadIsCompletedByTheFrameworkWhenNotAllowed) {
  // Runs both settings with a fresh driver each time, and sets the flag before the start.
  for (bool allow : {false, true}) {
    Driver d;
    d.allowZeroLength = allow;
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    Handle h = d.openOk();
    int reads = 0;
    d.onRead = [&](WDFREQUEST r, size_t) {
      ++reads;
      // The handler answers with STATUS_END_OF_FILE so that its reply can be told from the
      // framework's own STATUS_SUCCESS.
      WdfRequestComplete(r, STATUS_END_OF_FILE);
    };
    IoResult r = d.read(h, 0);
    EXPECT_EQ(r.completion.status, allow ? STATUS_END_OF_FILE : STATUS_SUCCESS) << allow;
    EXPECT_EQ(r.completion.information, 0u);
    EXPECT_EQ(reads, allow ? 1 : 0);
  }
}

TEST(Platform, ReadAndDirectOutputBuffersStartWithTheFillPattern) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  // Writes one byte but reports four, so three untouched bytes reach the caller. The 0xCD pattern
  // makes a driver that forgets to fill its output visible, where zeros could pass for real data.
  auto completeUnwritten = [](WDFREQUEST r) {
    PVOID b;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, 4, &b, nullptr), STATUS_SUCCESS);
    static_cast<UCHAR*>(b)[0] = 1;
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 4);
  };
  d.onRead = [&](WDFREQUEST r, size_t) { completeUnwritten(r); };
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) { completeUnwritten(r); };
  EXPECT_THAT(d.read(h, 4).completion.output, ElementsAre(1, 0xCD, 0xCD, 0xCD));
  EXPECT_THAT(d.ioctl(h, harness::kIoctlDirect, {}, 4).completion.output,
              ElementsAre(1, 0xCD, 0xCD, 0xCD));
}

// Two reads are parked, then a control request drains the manual queue from inside its handler.
// The fill values 1 and 2 tie each retrieval to a request: the first one retrieved must be the
// first one sent.
TEST(Platform, ManualQueueHandsOutRequestsInArrivalOrder) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  IoResult a = d.read(h, 24);
  IoResult b = d.read(h, 24);
  ASSERT_TRUE(a.pending);
  ASSERT_TRUE(b.pending);
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
    for (UCHAR tag : {UCHAR(1), UCHAR(2)}) {
      WDFREQUEST next;
      ASSERT_EQ(WdfIoQueueRetrieveNextRequest(d.manualQueue, &next), STATUS_SUCCESS);
      PVOID buf;
      ASSERT_EQ(WdfRequestRetrieveOutputBuffer(next, 24, &buf, nullptr), STATUS_SUCCESS);
      std::memset(buf, tag, 24);
      WdfRequestCompleteWithInformation(next, STATUS_SUCCESS, 24);
    }
    // Set to a non-null dummy to show that an empty queue also clears the returned handle.
    WDFREQUEST none = reinterpret_cast<WDFREQUEST>(1);
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(d.manualQueue, &none), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(none, nullptr);
    // A sequential queue hands out requests too: none waits behind this one.
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(d.defaultQueue, &none), STATUS_NO_MORE_ENTRIES);
    WDF_IO_QUEUE_CONFIG pc;
    WDF_IO_QUEUE_CONFIG_INIT(&pc, WdfIoQueueDispatchParallel);
    WDFQUEUE parallel;
    ASSERT_EQ(WdfIoQueueCreate(d.device, &pc, WDF_NO_OBJECT_ATTRIBUTES, &parallel), STATUS_SUCCESS);
    // A parallel queue refuses manual retrieval altogether. That is a different status from
    // STATUS_NO_MORE_ENTRIES, which means that the queue type is fine but nothing is waiting.
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(parallel, &none), STATUS_INVALID_DEVICE_STATE);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  d.ioctl(h, harness::kIoctlAny, {}, 0);
  // Holds just the two reads. The control request finished before `ioctl` returned, so it is not
  // reported here.
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].id, a.id);
  EXPECT_EQ(done[0].output, std::vector<uint8_t>(24, 1));
  EXPECT_EQ(done[1].id, b.id);
  EXPECT_EQ(done[1].output, std::vector<uint8_t>(24, 2));
}

// The default queue presents one request at a time. Forwarding ends its hold on the first request,
// so the second is presented and completed while the first is still pending in the manual queue.
// Closing the handle then cancels the forwarded one.
TEST(Platform, SequentialQueueMovesOnOnceTheRequestIsForwarded) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  std::vector<ULONG> seen;
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG code) {
    seen.push_back(code);
    if (code == harness::kIoctlAny) {
      EXPECT_EQ(WdfRequestForwardToIoQueue(r, d.manualQueue), STATUS_SUCCESS);
    } else {
      WdfRequestComplete(r, STATUS_SUCCESS);
    }
  };
  IoResult first = d.ioctl(h, harness::kIoctlAny, {}, 0);
  EXPECT_TRUE(first.pending);
  IoResult second = d.ioctl(h, harness::kIoctlBoth, {}, 0);
  EXPECT_FALSE(second.pending);
  EXPECT_THAT(seen, ElementsAre(harness::kIoctlAny, harness::kIoctlBoth));
  EXPECT_EQ(d.platform().close(h), STATUS_SUCCESS);
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
}

// A driver may finish a sequential queue's request later, from a DPC or a
// timer; the queue presents the next request only then.
struct DeferredCompletion : ::testing::Test {
  Driver d;
  Handle h = 0;
  // The request that the handler has taken but not completed, or null when there is none.
  WDFREQUEST kept = nullptr;
  std::vector<ULONG> seen;

  // kIoctlAny is kept and completed by the timer 5 ms later, while other codes finish at once.
  // Tests can therefore choose by code whether a request holds up the queue.
  void SetUp() override {
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    h = d.openOk();
    d.onIoctl = [this](WDFREQUEST r, size_t, size_t, ULONG code) {
      seen.push_back(code);
      if (code != harness::kIoctlAny) {
        WdfRequestComplete(r, STATUS_SUCCESS);
        return;
      }
      kept = r;
      WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(5));
    };
    d.onTimer = [this] {
      if (kept == nullptr) return;
      // The member is cleared before the request is completed. Completing it lets the queue
      // present the next request, whose handler may store a new one in `kept`; clearing afterwards
      // could wipe that one out.
      WDFREQUEST r = kept;
      kept = nullptr;
      WdfRequestComplete(r, STATUS_SUCCESS);
    };
  }
};

TEST_F(DeferredCompletion, TheNextRequestWaitsForIt) {
  IoResult first = d.ioctl(h, harness::kIoctlAny, {}, 0);
  IoResult second = d.ioctl(h, harness::kIoctlBoth, {}, 0);
  ASSERT_TRUE(first.pending);
  ASSERT_TRUE(second.pending);
  EXPECT_THAT(seen, ElementsAre(harness::kIoctlAny));
  // The platform clock counts nanoseconds, so this moves it 6 ms on, just past the 5 ms timer.
  // Before this point the second request has not been seen by the handler at all.
  d.platform().advance(6'000'000);
  EXPECT_THAT(seen, ElementsAre(harness::kIoctlAny, harness::kIoctlBoth));
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].id, first.id);
  EXPECT_EQ(done[1].id, second.id);
}

// The handle is closed while the driver owns one of its requests: cleanup
// comes at once, the close only once that request is done, and the file
// object counts as open until then.
TEST_F(DeferredCompletion, CloseComesAfterTheLastRequestOfTheHandle) {
  ASSERT_TRUE(d.ioctl(h, harness::kIoctlAny, {}, 0).pending);
  EXPECT_EQ(d.platform().close(h), STATUS_SUCCESS);
  // `close` has already returned success here, yet the driver's close callback has not run,
  // because the kept request still refers to the file object.
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "close"), 0);
  EXPECT_EQ(d.platform().open(u"\\\\.\\Vek0", Access::Read).status, STATUS_ACCESS_DENIED);
  d.platform().advance(6'000'000);
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "close"), 1);
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 1u);
  // The driver owned the request and completed it itself, so its own status is reported and not
  // STATUS_CANCELLED.
  EXPECT_EQ(done[0].status, STATUS_SUCCESS);
  EXPECT_NE(d.openOk(), 0u);
}

// Cleanup comes first and may still finish the handle's queued requests
// itself; what it leaves is cancelled; the close comes last.
TEST(Platform, CleanupSeesQueuedRequestsBeforeTheyAreCancelled) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  IoResult first = d.read(h, 24);
  IoResult second = d.read(h, 24);
  // Takes one of the two parked reads and ends it with a status of its own. The different statuses
  // afterwards tell what cleanup finished from what was cancelled after it.
  d.onCleanup = [&](WDFFILEOBJECT) {
    WDFREQUEST r;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(d.manualQueue, &r), STATUS_SUCCESS);
    WdfRequestCompleteWithInformation(r, STATUS_END_OF_FILE, 0);
  };
  const size_t mark = d.calls.size();
  ASSERT_EQ(d.platform().close(h), STATUS_SUCCESS);
  EXPECT_THAT(tail(d.calls, mark), ElementsAre("cleanup", "close"));
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].id, first.id);
  EXPECT_EQ(done[0].status, STATUS_END_OF_FILE);
  EXPECT_EQ(done[1].id, second.id);
  EXPECT_EQ(done[1].status, STATUS_CANCELLED);
}

// The request is accepted but stays pending while the device sleeps, and `resume` alone is enough
// to get it delivered and completed. The caller does not have to send it again.
TEST(Platform, RequestsWaitWhileTheDeviceSleeps) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
  IoResult r = d.ioctl(h, harness::kIoctlAny, {}, 0);
  EXPECT_TRUE(r.pending);
  ASSERT_EQ(d.platform().resume(), STATUS_SUCCESS);
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, r.id);
  EXPECT_EQ(done[0].status, STATUS_SUCCESS);
}

// On the way back to D0 the framework restarts the power-managed queues
// only after EvtDeviceD0EntryPostInterruptsEnabled: inside it a queue still
// hands out nothing, and a request that waited through the sleep is
// presented after it returns, on one processor and when the PnP manager's
// thread runs beside the application's.
TEST(Platform, QueuesRestartAfterD0EntryPostInterruptsEnabled) {
  struct Machine {
    unsigned cpus;
    uint64_t seed;
  };
  std::vector<Machine> machines{{1, 0}};
  // Adds sixteen two-processor machines to the single-processor one. Each seed gives the platform
  // a different interleaving to try, so an ordering error that shows up in only some schedules has
  // more chances to appear.
  for (uint64_t seed = 1; seed <= 16; ++seed) machines.push_back({2, seed});
  for (const Machine& m : machines) {
    SCOPED_TRACE("cpus " + std::to_string(m.cpus) + " seed " + std::to_string(m.seed));
    Driver d;
    PlatformOptions o;
    o.cpus = m.cpus;
    o.interleaveSeed = m.seed;
    d.makePlatform(o);
    bool inPost = false, postEnded = false, presentedInsidePost = false;
    // Begins as success so that the later check for STATUS_WDF_PAUSED also fails if the callback
    // does not run on resume. `presentedAfterPost` begins as false for the same reason.
    NTSTATUS retrievedInPost = STATUS_SUCCESS;
    int posts = 0;
    d.onD0EntryPostInterruptsEnabled = [&](WDF_POWER_DEVICE_STATE) {
      if (++posts == 1) return STATUS_SUCCESS;  // the start's own
      inPost = true;
      WDFREQUEST r = nullptr;
      retrievedInPost = WdfIoQueueRetrieveNextRequest(d.manualQueue, &r);
      // If the paused queue did hand out the parked read, it is completed here and not left with
      // the driver. It would then show up as an extra completion at the end.
      if (NT_SUCCESS(retrievedInPost)) WdfRequestComplete(r, STATUS_END_OF_FILE);
      KeStallExecutionProcessor(20);  // a switch point: the other processor may run
      inPost = false;
      postEnded = true;
      return STATUS_SUCCESS;
    };
    bool presentedAfterPost = false;
    d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
      if (inPost) presentedInsidePost = true;
      // Records whether the callback had already returned when the request was presented. Together
      // with `presentedInsidePost` this catches a request delivered too early, whether during the
      // callback or before it.
      presentedAfterPost = postEnded;
      WdfRequestComplete(r, STATUS_SUCCESS);
    };
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    Handle h = d.openOk();
    ASSERT_TRUE(d.read(h, 24).pending);  // parked in the manual queue
    ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
    IoResult waiting = d.ioctl(h, harness::kIoctlAny, {}, 0);
    ASSERT_TRUE(waiting.pending);
    ASSERT_EQ(d.platform().resume(), STATUS_SUCCESS);
    EXPECT_EQ(retrievedInPost, STATUS_WDF_PAUSED);
    EXPECT_FALSE(presentedInsidePost);
    EXPECT_TRUE(presentedAfterPost);
    const auto done = d.takeCompletions();
    // One completion is expected although two requests were sent: the read parked before the sleep
    // is still in the manual queue.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, waiting.id);
  }
}

// Outside D0 a power-managed queue hands out nothing; one that is not
// power managed goes on.
TEST(Platform, PowerManagedQueuesArePausedOutsideD0) {
  for (bool powerManaged : {true, false}) {
    SCOPED_TRACE(powerManaged);
    Driver d;
    d.manualQueuePowerManaged = powerManaged;
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    Handle h = d.openOk();
    ASSERT_TRUE(d.read(h, 24).pending);  // parked in the manual queue
    ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
    NTSTATUS asleep = STATUS_SUCCESS;
    // The test body is not inside a driver callback, so the retrieval is run through the platform.
    d.platform().runAtPassive([&] {
      WDFREQUEST r = nullptr;
      asleep = WdfIoQueueRetrieveNextRequest(d.manualQueue, &r);
      if (NT_SUCCESS(asleep)) WdfRequestComplete(r, STATUS_END_OF_FILE);
    });
    EXPECT_EQ(asleep, powerManaged ? STATUS_WDF_PAUSED : STATUS_SUCCESS);
    ASSERT_EQ(d.platform().resume(), STATUS_SUCCESS);
    // In the power-managed case the read has outlasted the sleep in its queue and can be fetched
    // after the resume. In the other case it was completed during the sleep. Both ways end with
    // one STATUS_END_OF_FILE completion.
    if (powerManaged) {
      d.platform().runAtPassive([&] {
        WDFREQUEST r = nullptr;
        ASSERT_EQ(WdfIoQueueRetrieveNextRequest(d.manualQueue, &r), STATUS_SUCCESS);
        WdfRequestComplete(r, STATUS_END_OF_FILE);
      });
    }
    auto done = d.takeCompletions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, STATUS_END_OF_FILE);
  }
}

// Leaving D0 waits for the requests power-managed queues delivered.
TEST(Platform, SleepWaitsForRequestsTheDriverStillOwns) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  WDFREQUEST kept = nullptr;
  d.onIoctl = [&](WDFREQUEST r, size_t, size_t, ULONG) {
    kept = r;
    WdfTimerStart(d.timer, WDF_REL_TIMEOUT_IN_MS(3));
  };
  d.onTimer = [&] {
    if (kept != nullptr) WdfRequestComplete(kept, STATUS_SUCCESS);
    kept = nullptr;
  };
  // Starts as true, so the test also fails if the D0 exit callback does not run at all.
  bool ownedAtD0Exit = true;
  d.onD0Exit = [&](WDF_POWER_DEVICE_STATE) {
    ownedAtD0Exit = kept != nullptr;
    return STATUS_SUCCESS;
  };
  ASSERT_TRUE(d.ioctl(h, harness::kIoctlAny, {}, 0).pending);
  const uint64_t before = d.platform().now();
  // Nothing advances the clock by hand here: `sleep` itself has to let time pass until the 3 ms
  // timer has completed the request, and may call the D0 exit callback only after that. Hence the
  // clock must have moved by at least 3,000,000 ns.
  ASSERT_EQ(d.platform().sleep(), STATUS_SUCCESS);
  EXPECT_FALSE(ownedAtD0Exit);
  EXPECT_GE(d.platform().now(), before + 3'000'000);
  EXPECT_EQ(d.takeCompletions().size(), 1u);
}

TEST(Platform, StopCancelsParkedRequestsAndOrphansHandles) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  Handle h = d.openOk();
  IoResult r = d.read(h, 24);
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(d.platform().stop(), STATUS_SUCCESS);
  auto done = d.takeCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
  // The handle outlives its device. I/O on it fails with STATUS_NO_SUCH_DEVICE, but the
  // application can still close it, and that close succeeds.
  EXPECT_EQ(d.read(h, 24).completion.status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(d.platform().close(h), STATUS_SUCCESS);
}

}  // namespace
