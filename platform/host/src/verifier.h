// The verifier: reports a broken rule with the stack of contexts and stops
// the machine; the IRQL and lock preconditions of the calls; and the fault
// injection counters (faults.cpp has the statuses each call can fail with).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vek/host/platform.h"

#include <ntddk.h>

namespace vek::host {

class Scheduler;
struct Object;

// Functions that can be told to fail.
enum class Fault : uint8_t {
  WdfDriverCreate,
  WdfDeviceInitAssignName,
  WdfDeviceCreate,
  WdfDeviceCreateSymbolicLink,
  WdfDeviceCreateDeviceInterface,
  WdfSpinLockCreate,
  WdfInterruptCreate,
  WdfIoQueueCreate,
  WdfWorkItemCreate,
  WdfTimerCreate,
  WdfIoQueueRetrieveNextRequest,
  WdfRequestForwardToIoQueue,
  WdfRequestRetrieveInputBuffer,
  WdfRequestRetrieveOutputBuffer,
  WdfRequestRetrieveOutputMemory,
  WdfMemoryCopyFromBuffer,
  PsCreateSystemThread,
  ObReferenceObjectByHandle,
  ZwCreateFile,
  ZwWriteFile,
  ZwQueryInformationFile,
  ZwSetInformationFile,
  ZwClose,
  ZwWaitForSingleObject,
  Count
};

class Verifier {
 public:
  explicit Verifier(const Scheduler& scheduler) : sched_(scheduler) {}

  // Set by the first violation; the machine stays stopped.
  bool stopped() const { return stopped_; }
  const std::string& violationText() const { return violationText_; }
  // A violation raised on a system-thread or worker stack, to be rethrown
  // on the caller's thread: whether one waits, and taking it.
  bool hasPending() const { return pendingViolation_ != nullptr; }
  std::exception_ptr takePending() {
    std::exception_ptr e = pendingViolation_;
    pendingViolation_ = nullptr;
    return e;
  }
  // A violation (or any failure) that ended a system-thread or worker
  // stack: kept for the caller's thread, and the machine stops.
  void recordPending(std::exception_ptr e) {
    if (!pendingViolation_) pendingViolation_ = std::move(e);
    stopped_ = true;
  }

  [[noreturn]] void violation(const std::string& rule, const std::string& object);
  // What the documentation advises against but Windows lets pass: kept for
  // Platform::takeWarnings, the newest kMaxWarnings.
  static constexpr size_t kMaxWarnings = 1024;
  void warn(uint64_t t_ns, std::string text);
  // A stall beyond the guidance in the routine fn of kind: kept as its
  // figures and worded when taken, since a harvest burst stalls like this
  // thousands of times a second and nearly all of it is never read.
  void warnStall(uint64_t t_ns, ULONG microSeconds, KIRQL irql, uint64_t limitUs, const char* kind,
                 const void* fn);
  static std::string stallWarningText(ULONG microSeconds, KIRQL irql, const std::string& in, uint64_t limitUs);
  // The warnings kept, oldest first, in words; emptied.
  std::vector<LogLine> takeWarnings();
  void checkStopped();
  void requireBelowDispatch(const char* function);
  void requireAtMostDispatch(const char* function);
  void requirePassive(const char* function);
  void requireNoDriverLock(const char* function, const Object* obj);

  // --- fault injection ---------------------------------------------------------
  struct FaultState {
    uint64_t calls = 0;
    std::multimap<uint64_t, NTSTATUS> at;
    // Platform::onCall's hook, given the call's object attributes (when it
    // takes them); running while it runs, so that a call the hook makes of
    // the same function passes through.
    std::function<void(std::optional<uint32_t>)> hook;
    bool hookRunning = false;
  };
  FaultState faults[static_cast<size_t>(Fault::Count)];
  // Runs the call's hook, if one is set; counts the call; the status it is
  // to fail with, if one was injected.
  std::optional<NTSTATUS> fault(Fault f, std::optional<uint32_t> objectAttributes = std::nullopt);

 private:
  // The newest kMaxWarnings, as a ring: head_ is the oldest once full.
  struct Warning {
    uint64_t t_ns = 0;
    std::string text;             // empty for a stall, worded when taken
    const std::string* in = nullptr;
    uint64_t limitUs = 0;
    ULONG microSeconds = 0;
    KIRQL irql = 0;
  };
  std::vector<Warning> warnings_;
  size_t warningsHead_ = 0;
  Warning& nextWarning(uint64_t t_ns);
  // Routine names by kind and address (the driver is linked in, so a name never
  // changes), so that a repeated warning looks its routine up only once.
  std::map<std::pair<const char*, const void*>, std::string> routineNames_;
  const char* lastKind_ = nullptr;
  const void* lastRoutine_ = nullptr;
  const std::string* lastRoutineName_ = nullptr;
  std::string contextStack() const;

  const Scheduler& sched_;
  bool stopped_ = false;
  std::string violationText_;
  std::exception_ptr pendingViolation_;
};

}  // namespace vek::host
