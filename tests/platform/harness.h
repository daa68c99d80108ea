// A tiny driver written against the seam headers, for platform tests. It
// builds the object graph a real function driver builds (device with a
// typed context, names, a shared interrupt lock with three interrupts, a
// sequential default queue, a manual queue, a work item and a periodic
// timer) and hands every callback to a hook the test sets.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vek/host/platform.h"

#include <ntddk.h>
#include <wdf.h>

namespace harness {

struct TEST_CONTEXT {
  ULONG value;
  UCHAR bytes[64];
};

constexpr ULONG kDeviceType = 0x8001;
constexpr ULONG kIoctlAny = CTL_CODE(kDeviceType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlRead = CTL_CODE(kDeviceType, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG kIoctlWrite = CTL_CODE(kDeviceType, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kIoctlBoth =
    CTL_CODE(kDeviceType, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG kIoctlDirect = CTL_CODE(kDeviceType, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

struct Driver {
  Driver();
  ~Driver();

  vek::host::Platform& platform() { return *platform_; }
  void makePlatform(const vek::host::PlatformOptions& options);

  // Call record: "DriverEntry", "add", "prepare raw=2 trans=2", "d0entry 5", ...
  std::vector<std::string> calls;

  // Hooks; each has a sensible default.
  std::function<NTSTATUS()> onAdd;                       // after the graph is built
  std::function<NTSTATUS(WDFCMRESLIST, WDFCMRESLIST)> onPrepare;
  std::function<NTSTATUS(WDF_POWER_DEVICE_STATE)> onD0Entry;
  std::function<NTSTATUS(WDF_POWER_DEVICE_STATE)> onD0Exit;
  // Registered only when set before start().
  std::function<NTSTATUS(WDF_POWER_DEVICE_STATE)> onD0EntryPostInterruptsEnabled;
  std::function<NTSTATUS()> onRelease;
  std::function<void(WDFREQUEST, WDFFILEOBJECT)> onCreate;  // default: complete success
  std::function<void(WDFFILEOBJECT)> onCleanup;
  std::function<void(WDFFILEOBJECT)> onClose;
  std::function<void(WDFREQUEST, size_t out, size_t in, ULONG code)> onIoctl;  // default: complete success
  std::function<void(WDFREQUEST, size_t length)> onRead;   // default: forward to manualQueue
  std::function<BOOLEAN(WDFINTERRUPT, int index)> onIsr;   // default: queue the DPC
  std::function<void(WDFINTERRUPT, int index)> onDpc;
  std::function<void()> onTimer;
  std::function<void()> onWorkItem;

  // Objects the driver made.
  WDFDRIVER driver = nullptr;
  WDFDEVICE device = nullptr;
  WDFSPINLOCK irqLock = nullptr;
  WDFSPINLOCK lockA = nullptr;
  WDFSPINLOCK lockB = nullptr;
  WDFINTERRUPT interrupts[3] = {};
  WDFQUEUE defaultQueue = nullptr;
  WDFQUEUE manualQueue = nullptr;
  WDFWORKITEM workItem = nullptr;
  WDFTIMER timer = nullptr;
  unsigned interruptCount = 3;
  bool allowZeroLength = false;
  bool manualQueuePowerManaged = true;  // false: PowerManaged = WdfFalse
  bool defaultQueuePassive = false;     // the default queue's ExecutionLevel: Passive
  bool exclusive = true;                // false: several handles may be open at once

  TEST_CONTEXT* context();  // inside a callback only

  // Start with two port ranges and three interrupts at device IRQL 7.
  static vek::host::ResourceLists defaultResources();
  vek::host::NtStatus start();
  vek::host::Handle openOk(vek::host::Access access = vek::host::Access::ReadWrite);
  // Runs body inside a control request (caller's thread, passive level),
  // on the newest handle openOk() gave, or one it opens.
  void inRequest(std::function<void()> body);

  // The application's requests as one consumer issues them: what pends
  // reports to `completed`, taken in completion order by takeCompletions().
  vek::host::IoResult read(vek::host::Handle h, size_t length) {
    return platform_->read(h, length, completed.handler());
  }
  vek::host::IoResult ioctl(vek::host::Handle h, ULONG code, std::span<const uint8_t> input, size_t outputLength) {
    return platform_->deviceIoControl(h, code, input, outputLength, completed.handler());
  }
  std::vector<vek::host::Completion> takeCompletions() { return completed.take(); }
  vek::host::CompletionQueue completed;

 private:
  std::unique_ptr<vek::host::Platform> platform_;
  vek::host::Handle requestHandle_ = 0;
};

// An order of events recorded by routines that the real machine may run at
// the same time on different processors (a request and a work item, two
// DPCs): each entry claims its own slot with an interlocked increment, as a
// driver's lock-free log would, so the recording itself shares nothing
// unordered. The outside world reads it between facade calls.
class Trail {
 public:
  explicit Trail(size_t capacity = 256) : slots_(capacity) {}
  void add(std::string entry) {
    const LONG n = InterlockedIncrement(&count_);
    if (size_t(n) <= slots_.size()) slots_[size_t(n) - 1] = std::move(entry);
  }
  // The entries in the order they were added; one more, "(trail full)",
  // when some did not fit.
  std::vector<std::string> entries() const {
    const size_t n = size_t(count_);
    std::vector<std::string> out(slots_.begin(), slots_.begin() + std::min(n, slots_.size()));
    if (n > slots_.size()) out.push_back("(trail full)");
    return out;
  }

 private:
  std::vector<std::string> slots_;
  LONG count_ = 0;
};

// The driver of the running test.
Driver& current();

// Object attributes asking for a kernel handle, as PsCreateSystemThread and
// ZwCreateFile need them.
POBJECT_ATTRIBUTES kernelHandleAttributes();

}  // namespace harness
