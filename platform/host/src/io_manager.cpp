// The I/O manager: opens and closes, control requests and reads from issue
// to completion, queue dispatch, the requests the driver owns and their
// watchdog, and the closes that wait for the last request of a handle.
#include "io_manager.h"

#include <algorithm>

#include "scheduler.h"
#include "tsan.h"
#include "verifier.h"

namespace vek::host {

namespace {

// What a request's buffers hold where neither the caller's input nor the
// driver has written.
constexpr uint8_t kUnsetByte = 0xCD;

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool startsWith(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && sameName(s.substr(0, prefix.size()), prefix);
}

// The DOS device namespace is reached as \DosDevices\X, \??\X or, from an
// application, \\.\X; the result names the link as \DosDevices\X.
std::u16string dosName(std::u16string_view name) {
  for (std::u16string_view p :
       {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\??\\"),
        std::u16string_view(u"\\DosDevices\\"), std::u16string_view(u"\\GLOBAL??\\")}) {
    if (startsWith(name, p)) return u"\\DosDevices\\" + std::u16string(name.substr(p.size()));
  }
  return std::u16string(name);
}

IoResult failed(NtStatus status) {
  IoResult r;
  r.completion.status = status;
  return r;
}

}  // namespace

// A request the driver keeps is legal (it may complete it later from a DPC,
// a timer or a work item), but one it keeps this long is lost.
constexpr uint64_t kRequestWatchdogNs = 60ull * 1000 * 1000 * 1000;

void IoManager::takeOwnership(RequestObj* r) {
  releaseOwnership(r);
  r->state = RequestObj::State::Driver;
  r->ownedSince = sched_.now();
  r->ownedToken = ++ownershipCount_;
  owned_.emplace(r->ownedToken, r);
  if (!requestWatchdogScheduled_) scheduleRequestWatchdog(sched_.now() + kRequestWatchdogNs);
}

void IoManager::releaseOwnership(RequestObj* r) {
  if (r->ownedToken == 0) return;
  owned_.erase(r->ownedToken);
  r->ownedToken = 0;
}

void IoManager::scheduleRequestWatchdog(uint64_t at) {
  requestWatchdogScheduled_ = true;
  Event ev;
  ev.kind = Event::Kind::Callback;
  ev.fn = [this] {
    requestWatchdogScheduled_ = false;
    if (owned_.empty()) return;
    // A handler that is still running is the caller's spin watchdog's.
    RequestObj* oldest = nullptr;
    for (const auto& [token, r] : owned_) {
      if (!r->inHandler) {
        oldest = r;
        break;
      }
    }
    const uint64_t due = oldest != nullptr ? oldest->ownedSince + kRequestWatchdogNs
                                           : sched_.now() + kRequestWatchdogNs;
    if (sched_.now() < due) {
      scheduleRequestWatchdog(due);
      return;
    }
    verifier_.violation(
        "a request was owned by the driver for 60 s of virtual time without being completed",
        oldest->describe());
  };
  sched_.schedule(at, std::move(ev));
}

bool IoManager::fileHasOwnedRequests(const FileObj* f) const {
  for (const auto& [token, r] : owned_) {
    if (r->file == f) return true;
  }
  return false;
}

bool IoManager::runDueCloses() {
  if (closesDue_.empty() || sched_.irql() != PASSIVE_LEVEL) return false;
  std::vector<FileObj*> due;
  due.swap(closesDue_);
  for (FileObj* f : due) closeFile(f);
  return true;
}

// The last reference to the file object is gone: EvtFileClose, and the
// device counts one open less.
void IoManager::closeFile(FileObj* f) {
  if (!f->alive) return;
  DeviceObj* dev = f->device;
  if (dev->init.hasFileConfig && dev->init.fileConfig.EvtFileClose != nullptr) {
    auto fn = dev->init.fileConfig.EvtFileClose;
    WDFFILEOBJECT fh = reinterpret_cast<WDFFILEOBJECT>(f);
    sched_.callPassive("EvtFileClose", reinterpret_cast<const void*>(fn), [&] { fn(fh); });
  }
  if (dev->openCount > 0) --dev->openCount;
  objects_.deleteObject(f);
}

bool IoManager::queueDelivers(const QueueObj* q) const {
  const DeviceObj* dev = q->device;
  if (q->powerManaged) return dev->pnp == DeviceObj::Pnp::Started && !dev->queuesStopped;
  return dev->pnp == DeviceObj::Pnp::Started || dev->pnp == DeviceObj::Pnp::Sleeping;
}

// Leaving D0, the framework stops the power-managed queues and waits for
// the requests they delivered to the driver; the driver has 5 s of virtual
// time (looked at every millisecond) before that wait counts as hung.
void IoManager::drainPowerManagedQueues(DeviceObj* dev) {
  constexpr uint64_t kDrainNs = 5ull * 1000 * 1000 * 1000;
  constexpr uint64_t kStepNs = 1000 * 1000;
  dev->queuesStopped = true;
  const uint64_t deadline = sched_.now() + kDrainNs;
  for (;;) {
    const RequestObj* outstanding = nullptr;
    for (const auto& [token, r] : owned_) {
      if (r->queue != nullptr && r->queue->device == dev && r->queue->powerManaged) outstanding = r;
    }
    if (outstanding == nullptr) {
      tsanAcquire(&dev->queuesStopped);
      return;
    }
    if (sched_.now() >= deadline) {
      verifier_.violation(
          "leaving D0: a request delivered by a power-managed queue was not completed "
          "within 5 s of virtual time",
          outstanding->describe());
    }
    sched_.settleHere(std::min(sched_.now() + kStepNs, deadline));
  }
}

bool IoManager::dispatchQueues() {
  sched_.dispatchTaken();
  if (objects_.device == nullptr) return false;
  for (QueueObj* q : objects_.device->queues) {
    if (!q->alive || q->config.DispatchType == WdfIoQueueDispatchManual) continue;
    if (!queueDelivers(q)) continue;
    if (q->waiting.empty()) continue;
    if (q->config.DispatchType == WdfIoQueueDispatchSequential && q->presented != nullptr) continue;
    RequestObj* r = q->waiting.front();
    q->waiting.pop_front();
    present(q, r);
    return true;
  }
  return false;
}

void IoManager::presentNextHere(QueueObj* q) {
  if (!q->alive || q->executionLevel == WdfExecutionLevelPassive) return;
  if (sched_.irql() > DISPATCH_LEVEL || !queueDelivers(q)) return;
  if (q->waiting.empty() || q->presented != nullptr) return;
  RequestObj* next = q->waiting.front();
  q->waiting.pop_front();
  present(q, next);
}

// A handler runs at the IRQL of the context that presents it; it must
// return at that IRQL with the locks it found.
void IoManager::callHandler(const char* what, const void* fn, const std::function<void()>& call) {
  if (sched_.irql() == PASSIVE_LEVEL && !sched_.lockHeld()) {
    sched_.callPassive(what, fn, call);
    return;
  }
  const KIRQL irql = sched_.irql();
  const int spin = sched_.heldSpinLocks();
  const int intr = sched_.heldInterruptLocks();
  sched_.pushFrame(what, fn);
  call();
  sched_.popFrame(true);
  if (sched_.irql() != irql || sched_.heldSpinLocks() != spin || sched_.heldInterruptLocks() != intr) {
    verifier_.violation(std::string(what) + " returned holding a lock or at another IRQL", "");
  }
}

void IoManager::present(QueueObj* q, RequestObj* r) {
  takeOwnership(r);
  r->queue = q;
  // The framework starts and stops a power-managed queue under its own
  // lock: a handler it presents sees what the PnP manager did before the
  // start (D0 entry), and the drain at D0 exit sees what the handlers did
  // before their completions.
  if (q->powerManaged) tsanAcquire(&q->device->queuesStopped);
  if (q->config.DispatchType == WdfIoQueueDispatchSequential) {
    q->presented = r;
    r->presentedBy = q;
  }
  WDFQUEUE qh = reinterpret_cast<WDFQUEUE>(q);
  WDFREQUEST rh = reinterpret_cast<WDFREQUEST>(r);
  r->inHandler = true;
  struct HandlerScope {
    RequestObj* r;
    ~HandlerScope() { r->inHandler = false; }
  } handlerScope{r};
  if (r->type == RequestObj::Type::Read && q->config.EvtIoRead != nullptr) {
    auto fn = q->config.EvtIoRead;
    size_t len = r->outLength;
    callHandler("EvtIoRead", reinterpret_cast<const void*>(fn), [&] { fn(qh, rh, len); });
  } else if (r->type == RequestObj::Type::DeviceControl &&
             q->config.EvtIoDeviceControl != nullptr) {
    auto fn = q->config.EvtIoDeviceControl;
    size_t out = r->outLength, in = r->inLength;
    ULONG code = r->code;
    callHandler("EvtIoDeviceControl", reinterpret_cast<const void*>(fn),
                       [&] { fn(qh, rh, out, in, code); });
  } else if (q->config.EvtIoDefault != nullptr) {
    auto fn = q->config.EvtIoDefault;
    callHandler("EvtIoDefault", reinterpret_cast<const void*>(fn), [&] { fn(qh, rh); });
  } else {
    complete(r, STATUS_INVALID_DEVICE_REQUEST, 0, "the framework");
  }
}

void IoManager::enqueue(QueueObj* q, RequestObj* r) {
  releaseOwnership(r);
  r->state = RequestObj::State::Queued;
  r->queue = q;
  q->waiting.push_back(r);
  if (q->config.DispatchType != WdfIoQueueDispatchManual) sched_.requestDispatch();
}

void IoManager::complete(RequestObj* r, NTSTATUS status, ULONG_PTR information,
                         const char* function) {
  if (status == STATUS_PENDING) {
    verifier_.violation(std::string(function) + ": request completed with STATUS_PENDING",
                        r->describe());
  }
  if (!NT_ERROR(status) && r->type != RequestObj::Type::Create && information > r->outLength &&
      (r->type == RequestObj::Type::Read || METHOD_FROM_CTL_CODE(r->code) != METHOD_NEITHER)) {
    verifier_.violation(std::string(function) + ": Information " + std::to_string(information) +
                            " larger than the output buffer (" + std::to_string(r->outLength) + ")",
                        r->describe());
  }
  if (r->queue != nullptr && r->queue->powerManaged) tsanRelease(&r->queue->device->queuesStopped);
  QueueObj* sequential = r->presentedBy;
  const bool inItsHandler = r->inHandler;
  if (r->presentedBy != nullptr) {
    r->presentedBy->presented = nullptr;
    r->presentedBy = nullptr;
    sched_.requestDispatch();
  }
  releaseOwnership(r);
  r->state = RequestObj::State::Completed;
  r->status = status;
  r->information = information;
  // The last request of a closed handle lets its close come.
  if (r->file != nullptr && r->file->cleanedUp && r->type != RequestObj::Type::Create &&
      !fileHasOwnedRequests(r->file)) {
    closesDue_.push_back(r->file);
  }
  Completion c;
  c.id = r->appId;
  c.status = status;
  c.information = information;
  if (!NT_ERROR(status) && r->type != RequestObj::Type::Create) {
    size_t n = std::min<size_t>(information, r->outLength);
    const uint8_t* p = r->outputPointer();
    c.output.assign(p, p + n);
  }
  // The handler leaves the request now: a completed request stays known
  // (buried) for the verifier, and must not keep its issuer's state alive.
  CompletionHandler onCompletion = std::move(r->onCompletion);
  r->onCompletion = nullptr;
  const bool pendingAtItsCall = r->reportAsync;
  if (!pendingAtItsCall) r->result = std::move(c);  // the issuing call takes it
  for (Object* child : r->children) objects_.bury(child);
  r->children.clear();
  r->systemBuffer.clear();
  r->systemBuffer.shrink_to_fit();
  r->directOutput.clear();
  r->directOutput.shrink_to_fit();
  objects_.bury(r);
  // Told before the queue presents the next request, whose completion (in
  // the same context) must not overtake this one.
  if (pendingAtItsCall && onCompletion) onCompletion(std::move(c));
  // Completed inside its own handler, the caller's dispatch goes on with the
  // next one when the handler returns (no recursion), as the framework's.
  if (sequential != nullptr && !inItsHandler) presentNextHere(sequential);
}

void IoManager::cancelFileRequests(FileObj* file) {
  if (file->device == nullptr) return;
  for (QueueObj* q : file->device->queues) {
    for (auto i = q->waiting.begin(); i != q->waiting.end();) {
      RequestObj* r = *i;
      if (r->file == file) {
        i = q->waiting.erase(i);
        r->state = RequestObj::State::Driver;
        complete(r, STATUS_CANCELLED, 0, "the framework");
      } else {
        ++i;
      }
    }
  }
}

// As CancelIoEx on a request the framework holds in a queue: it completes
// with STATUS_CANCELLED, and the driver never sees it. One the driver owns
// is not cancelable (the driver marks none so): false, it goes on.
bool IoManager::cancel(Handle handle, RequestId id) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second->device == nullptr) return false;
  FileObj* file = it->second;
  for (QueueObj* q : file->device->queues) {
    for (auto i = q->waiting.begin(); i != q->waiting.end(); ++i) {
      RequestObj* r = *i;
      if (r->file == file && r->appId == id) {
        q->waiting.erase(i);
        r->state = RequestObj::State::Driver;
        complete(r, STATUS_CANCELLED, 0, "the framework");
        return true;
      }
    }
  }
  return false;
}

void IoManager::purgeQueues(DeviceObj* dev) {
  for (QueueObj* q : dev->queues) cancelQueue(q);
}
void IoManager::cancelQueue(QueueObj* q) {
  while (!q->waiting.empty()) {
    RequestObj* r = q->waiting.front();
    q->waiting.pop_front();
    r->state = RequestObj::State::Driver;
    complete(r, STATUS_CANCELLED, 0, "the framework");
  }
}

void IoManager::deviceRemoved(DeviceObj* dev) {
  for (const auto& [token, r] : owned_) {
    if (r->file != nullptr && r->file->device == dev) {
      verifier_.violation("a request was still owned by the driver when its device was removed",
                          r->describe());
    }
  }
  for (auto& [h, f] : handles_) {
    if (f->device == dev) orphanHandles_.insert(h);
  }
  for (Handle h : orphanHandles_) handles_.erase(h);
}

namespace {

struct InFlight {
  unsigned& count;
  explicit InFlight(unsigned& c) : count(c) { ++count; }
  ~InFlight() { --count; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

IoResult IoManager::issue(RequestObj* r, CompletionHandler onCompletion) {
  r->appId = nextRequestId_++;
  r->onCompletion = std::move(onCompletion);
  RequestId id = r->appId;
  DeviceObj* dev = r->file->device;
  if (r->type == RequestObj::Type::Read && r->outLength == 0 && dev->defaultQueue != nullptr &&
      !dev->defaultQueue->config.AllowZeroLengthRequests) {
    r->state = RequestObj::State::Driver;
    complete(r, STATUS_SUCCESS, 0, "the framework");
  } else if (dev->defaultQueue == nullptr) {
    r->state = RequestObj::State::Driver;
    complete(r, STATUS_INVALID_DEVICE_REQUEST, 0, "the framework");
  } else {
    enqueue(dev->defaultQueue, r);
  }
  sched_.settle(sched_.now());
  IoResult res;
  auto it = objects_.known.find(r);
  // The request object stays known (buried) long after completion.
  if (it != objects_.known.end() && r->state == RequestObj::State::Completed) {
    res.completion = std::move(*r->result);
    r->result.reset();
    return res;
  }
  r->reportAsync = true;
  res.pending = true;
  res.id = id;
  res.completion.id = id;
  res.completion.status = STATUS_PENDING;
  return res;
}

OpenResult IoManager::open(const std::u16string& name, Access access) {
  const InFlight inFlight(fileCallsInFlight);
  OpenResult res;
  DeviceObj* dev = objects_.device;
  bool found = false;
  if (dev != nullptr) {
    std::u16string dos = dosName(name);
    for (const auto& l : dev->links) {
      if (sameName(dosName(l), dos)) found = true;
    }
    if (!dev->init.name.empty() && sameName(dev->init.name, name)) found = true;
    for (const auto& p : dev->interfaces) {
      if (sameName(p, name) || sameName(dosName(p), dos)) found = true;
    }
  }
  if (!found) {
    res.status = STATUS_OBJECT_NAME_NOT_FOUND;
    return res;
  }
  if (dev->pnp != DeviceObj::Pnp::Started && dev->pnp != DeviceObj::Pnp::Sleeping) {
    res.status = STATUS_NO_SUCH_DEVICE;
    return res;
  }
  if (dev->init.exclusive && dev->openCount > 0) {
    res.status = STATUS_ACCESS_DENIED;
    return res;
  }
  FileObj* f = objects_.create<FileObj>(dev, nullptr);
  f->device = dev;
  f->granted = (uint8_t(access) & uint8_t(Access::Read) ? FILE_READ_DATA : 0) |
               (uint8_t(access) & uint8_t(Access::Write) ? FILE_WRITE_DATA : 0);
  NTSTATUS st = STATUS_SUCCESS;
  auto create = dev->init.hasFileConfig ? dev->init.fileConfig.EvtDeviceFileCreate : nullptr;
  if (create != nullptr) {
    RequestObj* r = objects_.create<RequestObj>(nullptr, nullptr);
    r->type = RequestObj::Type::Create;
    r->file = f;
    r->state = RequestObj::State::Driver;
    r->appId = nextRequestId_++;
    sched_.callPassive("EvtDeviceFileCreate", reinterpret_cast<const void*>(create), [&] {
      create(reinterpret_cast<WDFDEVICE>(dev), reinterpret_cast<WDFREQUEST>(r),
             reinterpret_cast<WDFFILEOBJECT>(f));
    });
    sched_.settle(sched_.now());
    if (r->state != RequestObj::State::Completed) {
      verifier_.violation("EvtDeviceFileCreate did not complete the create request", r->describe());
    }
    st = r->status;
  }
  if (!NT_SUCCESS(st)) {
    objects_.deleteObject(f);
    res.status = st;
    return res;
  }
  f->handle = nextHandle_++;
  handles_[f->handle] = f;
  ++dev->openCount;
  res.status = st;
  res.handle = f->handle;
  return res;
}

NtStatus IoManager::close(Handle handle) {
  const InFlight inFlight(fileCallsInFlight);
  if (orphanHandles_.erase(handle) != 0) return STATUS_SUCCESS;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return STATUS_INVALID_HANDLE;
  FileObj* f = it->second;
  handles_.erase(it);
  DeviceObj* dev = f->device;
  // Cleanup first, then what still waits in a queue for this handle is
  // cancelled.
  WDFFILEOBJECT fh = reinterpret_cast<WDFFILEOBJECT>(f);
  if (dev->init.hasFileConfig && dev->init.fileConfig.EvtFileCleanup != nullptr) {
    auto fn = dev->init.fileConfig.EvtFileCleanup;
    sched_.callPassive("EvtFileCleanup", reinterpret_cast<const void*>(fn), [&] { fn(fh); });
    sched_.settle(sched_.now());
  }
  cancelFileRequests(f);
  sched_.settle(sched_.now());
  // Requests the driver still owns keep the file object: its close comes
  // when the last of them completes (the requests are not cancelable).
  f->cleanedUp = true;
  if (!fileHasOwnedRequests(f)) closeFile(f);
  sched_.settle(sched_.now());
  return STATUS_SUCCESS;
}

IoResult IoManager::deviceIoControl(Handle handle, uint32_t code, std::span<const uint8_t> input,
                                    size_t outputLength, CompletionHandler onCompletion) {
  if (orphanHandles_.count(handle) != 0) return failed(STATUS_NO_SUCH_DEVICE);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return failed(STATUS_INVALID_HANDLE);
  FileObj* f = it->second;
  const uint32_t required = (code >> 14) & 3;
  if (((required & FILE_READ_ACCESS) && !(f->granted & FILE_READ_DATA)) ||
      ((required & FILE_WRITE_ACCESS) && !(f->granted & FILE_WRITE_DATA))) {
    return failed(STATUS_ACCESS_DENIED);
  }
  RequestObj* r = objects_.create<RequestObj>(nullptr, nullptr);
  r->type = RequestObj::Type::DeviceControl;
  r->file = f;
  r->code = code;
  r->inLength = input.size();
  r->outLength = outputLength;
  // Bytes the driver does not write are not zero on Windows either: the
  // system buffer beyond the input and every output buffer start filled
  // with a pattern, so a reply byte left unset shows in the output.
  const uint32_t method = code & 3;
  if (method == METHOD_BUFFERED) {
    r->systemBuffer.assign(std::max(input.size(), outputLength), kUnsetByte);
    std::copy(input.begin(), input.end(), r->systemBuffer.begin());
  } else {
    r->systemBuffer.assign(input.begin(), input.end());
    r->directOutput.assign(outputLength, kUnsetByte);
    r->directOut = true;
  }
  return issue(r, std::move(onCompletion));
}

IoResult IoManager::read(Handle handle, size_t length, CompletionHandler onCompletion) {
  if (orphanHandles_.count(handle) != 0) return failed(STATUS_NO_SUCH_DEVICE);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return failed(STATUS_INVALID_HANDLE);
  FileObj* f = it->second;
  if (!(f->granted & FILE_READ_DATA)) return failed(STATUS_ACCESS_DENIED);
  RequestObj* r = objects_.create<RequestObj>(nullptr, nullptr);
  r->type = RequestObj::Type::Read;
  r->file = f;
  r->outLength = length;
  r->systemBuffer.assign(length, kUnsetByte);
  return issue(r, std::move(onCompletion));
}

}  // namespace vek::host
