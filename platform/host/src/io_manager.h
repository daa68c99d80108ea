// The I/O manager: application handles and their file objects, requests
// from issue to completion, the queues that present them, the requests the
// driver owns with their watchdog, and the closes that wait for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "objects.h"

namespace vek::host {

class Scheduler;
class Verifier;

class IoManager {
 public:
  IoManager(Scheduler& scheduler, Verifier& verifier, Objects& objects)
      : sched_(scheduler), verifier_(verifier), objects_(objects) {}

  // --- the application's calls ---------------------------------------------------
  OpenResult open(const std::u16string& name, Access access);
  NtStatus close(Handle handle);
  IoResult deviceIoControl(Handle handle, uint32_t code, std::span<const uint8_t> input,
                           size_t outputLength, CompletionHandler onCompletion);
  IoResult read(Handle handle, size_t length, CompletionHandler onCompletion);
  bool cancel(Handle handle, RequestId id);

  // --- queues and requests --------------------------------------------------------
  // Whether a queue hands requests to the driver now: a power-managed one
  // only in D0 (and not while D0 is being left).
  bool queueDelivers(const QueueObj* q) const;
  // Presents the next request of the first queue that has one; answers
  // whether it did.
  bool dispatchQueues();
  void enqueue(QueueObj* q, RequestObj* r);
  void takeOwnership(RequestObj* r);
  void complete(RequestObj* r, NTSTATUS status, ULONG_PTR information, const char* function);
  void cancelQueue(QueueObj* q);  // what waits in it completes with STATUS_CANCELLED
  // Files whose handle is closed and whose last request has completed get
  // their EvtFileClose at the next passive point of the caller.
  bool runDueCloses();

  // --- power and removal ------------------------------------------------------------
  // Opens and closes under way (a transition on the PnP context may run
  // meanwhile): removal waits for them, as the remove lock makes it.
  unsigned fileCallsInFlight = 0;
  // Leaving D0: the power-managed queues stop, and the requests they
  // delivered must complete within a bound.
  void drainPowerManagedQueues(DeviceObj* dev);
  void purgeQueues(DeviceObj* dev);
  // The device goes: a request the driver still owns is a report; open
  // handles answer that the device is gone.
  void deviceRemoved(DeviceObj* dev);

 private:
  IoResult issue(RequestObj* r, CompletionHandler onCompletion);
  void present(QueueObj* q, RequestObj* r);
  // The framework presents a sequential queue's next request in the context
  // that completed the previous one (a DPC, a work item, a thread), at its
  // IRQL, unless the queue's execution level is passive.
  void presentNextHere(QueueObj* q);
  void callHandler(const char* what, const void* fn, const std::function<void()>& call);
  void releaseOwnership(RequestObj* r);
  void scheduleRequestWatchdog(uint64_t at);
  bool fileHasOwnedRequests(const FileObj* f) const;
  void closeFile(FileObj* f);
  void cancelFileRequests(FileObj* file);

  Scheduler& sched_;
  Verifier& verifier_;
  Objects& objects_;

  std::map<Handle, FileObj*> handles_;
  std::set<Handle> orphanHandles_;  // open when their device was removed
  Handle nextHandle_ = 1;
  RequestId nextRequestId_ = 1;
  // Requests the driver owns (presented or retrieved, not yet completed,
  // forwarded or requeued), keyed by ownership token, which grows with
  // time: the first is the oldest. One watchdog event at a time looks at
  // the oldest.
  std::map<uint64_t, RequestObj*> owned_;
  uint64_t ownershipCount_ = 0;
  bool requestWatchdogScheduled_ = false;
  std::vector<FileObj*> closesDue_;
};

}  // namespace vek::host
