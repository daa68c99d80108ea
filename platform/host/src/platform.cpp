// The facade: the Plug and Play and power manager, the I/O manager, the
// interrupt lines and the clock as the simulated machine drives them.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "impl.h"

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
  for (std::u16string_view p : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\??\\"),
                                std::u16string_view(u"\\DosDevices\\"),
                                std::u16string_view(u"\\GLOBAL??\\")}) {
    if (startsWith(name, p)) return u"\\DosDevices\\" + std::u16string(name.substr(p.size()));
  }
  return std::u16string(name);
}

CM_PARTIAL_RESOURCE_DESCRIPTOR toCm(const ResourceDescriptor& r) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d;
  std::memset(&d, 0, sizeof d);
  d.Type = UCHAR(r.type);
  switch (r.type) {
    case ResourceDescriptor::Type::Port:
      d.ShareDisposition = CmResourceShareDeviceExclusive;
      d.Flags = CM_RESOURCE_PORT_IO;
      d.u.Port.Start.QuadPart = LONGLONG(r.start);
      d.u.Port.Length = r.length;
      break;
    case ResourceDescriptor::Type::Memory:
      d.ShareDisposition = CmResourceShareDeviceExclusive;
      d.u.Memory.Start.QuadPart = LONGLONG(r.start);
      d.u.Memory.Length = r.length;
      break;
    case ResourceDescriptor::Type::Interrupt:
      d.ShareDisposition = CmResourceShareDeviceExclusive;
      d.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
      d.u.Interrupt.Level = r.level;
      d.u.Interrupt.Vector = r.vector;
      d.u.Interrupt.Affinity = r.affinity;
      break;
    case ResourceDescriptor::Type::Dma:
      d.u.Dma.Channel = ULONG(r.start);
      break;
  }
  return d;
}

}  // namespace

// --- settling and dispatch ---------------------------------------------------------

void Impl::settle(uint64_t target) {
  for (;;) {
    checkStopped();
    serviceNow();
    caller.state = Ctx::State::Idle;
    caller.idleTarget = target;
    reschedule();
    checkStopped();
    if (runDueCloses()) continue;
    if (dispatchQueues()) continue;
    break;
  }
}

// A request the driver keeps is legal (it may complete it later from a DPC,
// a timer or a work item), but one it keeps this long is lost.
constexpr uint64_t kRequestWatchdogNs = 60ull * 1000 * 1000 * 1000;

void Impl::takeOwnership(RequestObj* r) {
  releaseOwnership(r);
  r->state = RequestObj::State::Driver;
  r->ownedSince = now;
  r->ownedToken = ++ownershipCount;
  owned.emplace(r->ownedToken, r);
  if (!requestWatchdogScheduled) scheduleRequestWatchdog(now + kRequestWatchdogNs);
}

void Impl::releaseOwnership(RequestObj* r) {
  if (r->ownedToken == 0) return;
  owned.erase(r->ownedToken);
  r->ownedToken = 0;
}

void Impl::scheduleRequestWatchdog(uint64_t at) {
  requestWatchdogScheduled = true;
  Event ev;
  ev.kind = Event::Kind::Callback;
  ev.fn = [this] {
    requestWatchdogScheduled = false;
    if (owned.empty()) return;
    // A handler that is still running is the caller's spin watchdog's.
    RequestObj* oldest = nullptr;
    for (const auto& [token, r] : owned) {
      if (!r->inHandler) {
        oldest = r;
        break;
      }
    }
    const uint64_t due = oldest != nullptr ? oldest->ownedSince + kRequestWatchdogNs
                                           : now + kRequestWatchdogNs;
    if (now < due) {
      scheduleRequestWatchdog(due);
      return;
    }
    violation("a request was owned by the driver for 60 s of virtual time without being completed",
              oldest->describe());
  };
  schedule(at, std::move(ev));
}

bool Impl::fileHasOwnedRequests(const FileObj* f) const {
  for (const auto& [token, r] : owned) {
    if (r->file == f) return true;
  }
  return false;
}

bool Impl::runDueCloses() {
  if (closesDue.empty() || irql != PASSIVE_LEVEL) return false;
  std::vector<FileObj*> due;
  due.swap(closesDue);
  for (FileObj* f : due) closeFile(f);
  return true;
}

// The last reference to the file object is gone: EvtFileClose, and the
// device counts one open less.
void Impl::closeFile(FileObj* f) {
  if (!f->alive) return;
  DeviceObj* dev = f->device;
  if (dev->init.hasFileConfig && dev->init.fileConfig.EvtFileClose != nullptr) {
    auto fn = dev->init.fileConfig.EvtFileClose;
    WDFFILEOBJECT fh = reinterpret_cast<WDFFILEOBJECT>(f);
    callPassive("EvtFileClose", reinterpret_cast<const void*>(fn), [&] { fn(fh); });
  }
  if (dev->openCount > 0) --dev->openCount;
  deleteObject(f);
}

bool Impl::queueDelivers(const QueueObj* q) const {
  const DeviceObj* dev = q->device;
  if (q->powerManaged) return powered(dev) && !dev->queuesStopped;
  return dev->pnp == DeviceObj::Pnp::Started || dev->pnp == DeviceObj::Pnp::Sleeping;
}

// Leaving D0, the framework stops the power-managed queues and waits for
// the requests they delivered to the driver; the driver has 5 s of virtual
// time (looked at every millisecond) before that wait counts as hung.
void Impl::drainPowerManagedQueues(DeviceObj* dev) {
  constexpr uint64_t kDrainNs = 5ull * 1000 * 1000 * 1000;
  constexpr uint64_t kStepNs = 1000 * 1000;
  dev->queuesStopped = true;
  const uint64_t deadline = now + kDrainNs;
  for (;;) {
    const RequestObj* outstanding = nullptr;
    for (const auto& [token, r] : owned) {
      if (r->queue != nullptr && r->queue->device == dev && r->queue->powerManaged) outstanding = r;
    }
    if (outstanding == nullptr) return;
    if (now >= deadline) {
      violation("leaving D0: a request delivered by a power-managed queue was not completed "
                "within 5 s of virtual time",
                outstanding->describe());
    }
    settle(std::min(now + kStepNs, deadline));
  }
}

bool Impl::dispatchQueues() {
  dispatchPending = false;
  if (device == nullptr) return false;
  for (QueueObj* q : device->queues) {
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

void Impl::present(QueueObj* q, RequestObj* r) {
  takeOwnership(r);
  r->queue = q;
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
    callPassive("EvtIoRead", reinterpret_cast<const void*>(fn), [&] { fn(qh, rh, len); });
  } else if (r->type == RequestObj::Type::DeviceControl && q->config.EvtIoDeviceControl != nullptr) {
    auto fn = q->config.EvtIoDeviceControl;
    size_t out = r->outLength, in = r->inLength;
    ULONG code = r->code;
    callPassive("EvtIoDeviceControl", reinterpret_cast<const void*>(fn),
                [&] { fn(qh, rh, out, in, code); });
  } else if (q->config.EvtIoDefault != nullptr) {
    auto fn = q->config.EvtIoDefault;
    callPassive("EvtIoDefault", reinterpret_cast<const void*>(fn), [&] { fn(qh, rh); });
  } else {
    complete(r, STATUS_INVALID_DEVICE_REQUEST, 0, "the framework");
  }
}

void Impl::enqueue(QueueObj* q, RequestObj* r) {
  releaseOwnership(r);
  r->state = RequestObj::State::Queued;
  r->queue = q;
  q->waiting.push_back(r);
  if (q->config.DispatchType != WdfIoQueueDispatchManual) dispatchPending = true;
}

void Impl::complete(RequestObj* r, NTSTATUS status, ULONG_PTR information, const char* function) {
  if (status == STATUS_PENDING) {
    violation(std::string(function) + ": request completed with STATUS_PENDING", r->describe());
  }
  if (!NT_ERROR(status) && r->type != RequestObj::Type::Create && information > r->outLength &&
      (r->type == RequestObj::Type::Read || METHOD_FROM_CTL_CODE(r->code) != METHOD_NEITHER)) {
    violation(std::string(function) + ": Information " + std::to_string(information) +
                  " larger than the output buffer (" + std::to_string(r->outLength) + ")",
              r->describe());
  }
  if (r->presentedBy != nullptr) {
    r->presentedBy->presented = nullptr;
    r->presentedBy = nullptr;
    dispatchPending = true;
  }
  releaseOwnership(r);
  r->state = RequestObj::State::Completed;
  r->status = status;
  r->information = information;
  // The last request of a closed handle lets its close come.
  if (r->file != nullptr && r->file->cleanedUp && r->type != RequestObj::Type::Create &&
      !fileHasOwnedRequests(r->file)) {
    closesDue.push_back(r->file);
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
  if (r->reportAsync) {
    completions.push_back(std::move(c));
  } else {
    r->result = std::move(c);  // the issuing call takes it
  }
  for (Object* child : r->children) bury(child);
  r->children.clear();
  r->systemBuffer.clear();
  r->systemBuffer.shrink_to_fit();
  r->directOutput.clear();
  r->directOutput.shrink_to_fit();
  bury(r);
}

void Impl::cancelFileRequests(FileObj* file) {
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

void Impl::purgeQueues(DeviceObj* dev) {
  for (QueueObj* q : dev->queues) {
    while (!q->waiting.empty()) {
      RequestObj* r = q->waiting.front();
      q->waiting.pop_front();
      r->state = RequestObj::State::Driver;
      complete(r, STATUS_CANCELLED, 0, "the framework");
    }
  }
}

void Impl::callPassive(const char* what, const void* fn, const std::function<void()>& call) {
  pushFrame(what, fn);
  call();
  popFrame(false);
  if (irql != PASSIVE_LEVEL || heldSpinLocks != 0 || heldInterruptLocks != 0) {
    violation(std::string(what) + " returned holding a lock or at raised IRQL", "");
  }
}

NTSTATUS Impl::callPnp(const char* what, const void* fn, const std::function<NTSTATUS()>& call) {
  NTSTATUS st = STATUS_SUCCESS;
  callPassive(what, fn, [&] { st = call(); });
  return st;
}

// --- objects ----------------------------------------------------------------------------

void Impl::deleteObject(Object* obj) {
  if (!obj->alive) return;
  for (auto i = obj->children.rbegin(); i != obj->children.rend(); ++i) deleteObject(*i);
  switch (obj->kind) {
    case ObjKind::Timer: {
      auto* t = static_cast<TimerObj*>(obj);
      ++t->token;
      t->scheduled = false;
      if (t->dpcQueued) {
        dpcs.erase(std::remove_if(dpcs.begin(), dpcs.end(),
                                  [t](const DpcEntry& e) { return e.timer == t; }),
                   dpcs.end());
        t->dpcQueued = false;
      }
      break;
    }
    case ObjKind::WorkItem: {
      auto* w = static_cast<WorkItemObj*>(obj);
      // Flushed before deletion: a queued item still runs.
      while (w->queued || w->running) {
        if (current == worker) violation("work item deleted from its own callback", w->describe());
        w->flushers.push_back(current);
        blockCurrent();
      }
      break;
    }
    case ObjKind::Interrupt: {
      auto* in = static_cast<InterruptObj*>(obj);
      if (in->line >= 0 && size_t(in->line) < lines.size() && lines[size_t(in->line)].intr == in) {
        lines[size_t(in->line)].intr = nullptr;
        lines[size_t(in->line)].pending = false;
      }
      in->connected = false;
      if (in->dpcQueued) {
        dpcs.erase(std::remove_if(dpcs.begin(), dpcs.end(),
                                  [in](const DpcEntry& e) { return e.intr == in; }),
                   dpcs.end());
        in->dpcQueued = false;
      }
      break;
    }
    case ObjKind::Queue: {
      auto* q = static_cast<QueueObj*>(obj);
      while (!q->waiting.empty()) {
        RequestObj* r = q->waiting.front();
        q->waiting.pop_front();
        r->state = RequestObj::State::Driver;
        complete(r, STATUS_CANCELLED, 0, "the framework");
      }
      break;
    }
    case ObjKind::SpinLock:
      if (static_cast<SpinLockObj*>(obj)->held) {
        violation("spin lock deleted while held", obj->describe());
      }
      break;
    default:
      break;
  }
  if (obj->parent != nullptr && obj->parent->alive) {
    auto& ch = obj->parent->children;
    ch.erase(std::remove(ch.begin(), ch.end(), obj), ch.end());
  }
  obj->children.clear();
  obj->alive = false;
  obj->context.reset();
  if (obj->kind == ObjKind::Request || obj->kind == ObjKind::Memory) bury(obj);
}

// --- PnP ---------------------------------------------------------------------------------

NTSTATUS Impl::prepareAndPowerUp(DeviceObj* dev) {
  if (dev->raw != nullptr) deleteObject(dev->raw);
  if (dev->translated != nullptr) deleteObject(dev->translated);
  dev->raw = create<ResListObj>(dev, nullptr);
  dev->translated = create<ResListObj>(dev, nullptr);
  for (size_t i = 0; i < resources.raw.size(); ++i) {
    dev->raw->entries.push_back(toCm(resources.raw[i]));
    dev->raw->present.push_back(true);
    const bool has = i < resources.translated.size() && resources.translated[i].has_value();
    dev->translated->entries.push_back(has ? toCm(*resources.translated[i]) : toCm({}));
    dev->translated->present.push_back(has);
  }
  const auto& cb = dev->init.pnp;
  WDFDEVICE dh = reinterpret_cast<WDFDEVICE>(dev);
  NTSTATUS st = STATUS_SUCCESS;
  if (cb.EvtDevicePrepareHardware != nullptr) {
    st = callPnp("EvtDevicePrepareHardware", reinterpret_cast<const void*>(cb.EvtDevicePrepareHardware),
                 [&] {
                   return cb.EvtDevicePrepareHardware(dh, reinterpret_cast<WDFCMRESLIST>(dev->raw),
                                                      reinterpret_cast<WDFCMRESLIST>(dev->translated));
                 });
    settle(now);
  }
  if (NT_SUCCESS(st) && cb.EvtDeviceD0Entry != nullptr) {
    st = callPnp("EvtDeviceD0Entry", reinterpret_cast<const void*>(cb.EvtDeviceD0Entry),
                 [&] { return cb.EvtDeviceD0Entry(dh, WdfPowerDeviceD3Final); });
    settle(now);
  }
  if (!NT_SUCCESS(st)) {
    // A failed start: the framework releases the hardware and the device goes.
    releaseHardware(dev);
    removeDevice(dev);
    return st;
  }
  connectInterrupts(dev);
  dev->pnp = DeviceObj::Pnp::Started;
  dev->queuesStopped = false;
  dispatchPending = true;
  return STATUS_SUCCESS;
}

void Impl::releaseHardware(DeviceObj* dev) {
  const auto& cb = dev->init.pnp;
  if (cb.EvtDeviceReleaseHardware != nullptr) {
    WDFDEVICE dh = reinterpret_cast<WDFDEVICE>(dev);
    callPnp("EvtDeviceReleaseHardware", reinterpret_cast<const void*>(cb.EvtDeviceReleaseHardware),
            [&] { return cb.EvtDeviceReleaseHardware(dh, reinterpret_cast<WDFCMRESLIST>(dev->translated)); });
    settle(now);
  }
  if (dev->raw != nullptr) deleteObject(dev->raw);
  if (dev->translated != nullptr) deleteObject(dev->translated);
  dev->raw = dev->translated = nullptr;
  dev->pnp = DeviceObj::Pnp::Stopped;
}

// A system thread of the driver still alive when its device goes would run
// on in code and memory that are gone (the real system bug-checks): report
// it before anything is freed. The thread never runs again; it is ended with
// the platform.
void Impl::checkNoThreadOutlives(DeviceObj* dev) {
  for (const auto& t : threads) {
    if (t->kind == Ctx::Kind::System && t->state != Ctx::State::Done) {
      violation("a system thread still runs when its device is removed (release hardware "
                "must wait for it to end)",
                t->name + " of " + dev->describe());
    }
  }
}

void Impl::removeDevice(DeviceObj* dev) {
  checkNoThreadOutlives(dev);
  disconnectInterrupts(dev);
  purgeQueues(dev);
  for (const auto& [token, r] : owned) {
    if (r->file != nullptr && r->file->device == dev) {
      violation("a request was still owned by the driver when its device was removed",
                r->describe());
    }
  }
  for (auto& [h, f] : handles) {
    if (f->device == dev) orphanHandles.insert(h);
  }
  for (Handle h : orphanHandles) handles.erase(h);
  deleteObject(dev);
  if (device == dev) device = nullptr;
}

std::vector<std::u16string> Impl::interfacePaths() const {
  if (device == nullptr) return {};
  return device->interfaces;
}

IoResult Impl::issue(RequestObj* r) {
  r->appId = nextRequestId++;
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
  settle(now);
  IoResult res;
  auto it = known.find(r);
  // The request object stays known (buried) long after completion.
  if (it != known.end() && r->state == RequestObj::State::Completed) {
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

// --- the facade --------------------------------------------------------------------------

Platform::Platform(const PlatformOptions& options) : impl_(std::make_unique<Impl>(options)) {}

Platform::~Platform() {
  Impl* previous = currentOrNull();
  setCurrent(impl_.get());
  ++impl_->facadeDepth;
  impl_.reset();
  setCurrent(previous == impl_.get() ? nullptr : previous);
}

void Platform::mapPorts(uint16_t base, uint16_t length, std::string name, PortWindow* window) {
  const uint32_t end = uint32_t(base) + length;
  for (const Impl::Window& w : impl_->windows) {
    if (base < uint32_t(w.base) + w.length && w.base < end)
      throw std::invalid_argument("mapPorts: window '" + name + "' overlaps window '" + w.name + "'");
  }
  impl_->windows.push_back(Impl::Window{base, length, std::move(name), window});
}

std::vector<PortAccess> Platform::takePortTrace(uint64_t* dropped) {
  std::vector<PortAccess> out(impl_->portTrace.begin(), impl_->portTrace.end());
  impl_->portTrace.clear();
  if (dropped != nullptr) *dropped = impl_->portTraceDropped;
  impl_->portTraceDropped = 0;
  return out;
}

void Platform::setDriverEntry(DriverEntryFn entry) { impl_->driverEntry = entry; }
void Platform::setResources(const ResourceLists& lists) { impl_->resources = lists; }

NtStatus Platform::addDevice() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (!I.driverLoaded) {
    if (I.driverEntry == nullptr) return STATUS_UNSUCCESSFUL;
    static _DRIVER_OBJECT driverObject{0};
    static WCHAR path[] = {'\\', 'R', 'E', 'G', 'I', 'S', 'T', 'R', 'Y', '\\', 'M', 'A', 'C', 'H',
                           'I',  'N', 'E', '\\', 'S', 'Y', 'S', 'T', 'E', 'M', '\\', 'C', 'u', 'r',
                           'r',  'e', 'n', 't',  'C', 'o', 'n', 't', 'r', 'o', 'l', 'S', 'e', 't',
                           '\\', 'S', 'e', 'r',  'v', 'i', 'c', 'e', 's', '\\', 'V', 'e', 'k', 0};
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, path);
    auto entry = I.driverEntry;
    NTSTATUS st = I.callPnp("DriverEntry", reinterpret_cast<const void*>(entry),
                            [&] { return entry(&driverObject, &registryPath); });
    I.settle(I.now);
    if (!NT_SUCCESS(st)) {
      if (I.driver != nullptr) I.deleteObject(I.driver);
      I.driver = nullptr;
      return st;
    }
    if (I.driver == nullptr) return STATUS_UNSUCCESSFUL;
    I.driverLoaded = true;
  }
  if (I.device == nullptr) {
    if (I.driver->config.EvtDriverDeviceAdd == nullptr) return STATUS_UNSUCCESSFUL;
    WDFDEVICE_INIT init;
    auto add = I.driver->config.EvtDriverDeviceAdd;
    I.inDeviceAdd = true;
    NTSTATUS st = STATUS_SUCCESS;
    try {
      st = I.callPnp("EvtDriverDeviceAdd", reinterpret_cast<const void*>(add),
                     [&] { return add(reinterpret_cast<WDFDRIVER>(I.driver), &init); });
    } catch (...) {
      I.inDeviceAdd = false;
      throw;
    }
    I.inDeviceAdd = false;
    I.settle(I.now);
    if (!NT_SUCCESS(st)) {
      if (I.device != nullptr) I.removeDevice(I.device);
      return st;
    }
    if (I.device == nullptr) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NtStatus Platform::start() {
  Impl& I = *impl_;
  NTSTATUS st = addDevice();
  if (!NT_SUCCESS(st)) return st;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.device->pnp == DeviceObj::Pnp::Started || I.device->pnp == DeviceObj::Pnp::Sleeping) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  st = I.prepareAndPowerUp(I.device);
  I.settle(I.now);
  return st;
}

void Platform::runAtPassive(const std::function<void()>& fn) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  I.callPassive("test routine", nullptr, fn);
  I.settle(I.now);
}

void Platform::runWithInterruptLock(unsigned line, const std::function<void()>& fn) {
  Impl& I = *impl_;
  if (I.device == nullptr || line >= I.device->interrupts.size()) {
    throw std::invalid_argument("runWithInterruptLock: the device has no interrupt for that line");
  }
  auto interrupt = reinterpret_cast<WDFINTERRUPT>(I.device->interrupts[line]);
  runAtPassive([&] {
    WdfInterruptAcquireLock(interrupt);
    fn();
    WdfInterruptReleaseLock(interrupt);
  });
}



NtStatus Platform::sleep() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.device == nullptr || I.device->pnp != DeviceObj::Pnp::Started) return STATUS_INVALID_DEVICE_STATE;
  DeviceObj* dev = I.device;
  I.drainPowerManagedQueues(dev);
  I.disconnectInterrupts(dev);
  dev->pnp = DeviceObj::Pnp::Sleeping;
  NTSTATUS st = STATUS_SUCCESS;
  if (dev->init.pnp.EvtDeviceD0Exit != nullptr) {
    auto fn = dev->init.pnp.EvtDeviceD0Exit;
    st = I.callPnp("EvtDeviceD0Exit", reinterpret_cast<const void*>(fn),
                   [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), WdfPowerDeviceD3); });
  }
  I.settle(I.now);
  return st;
}

NtStatus Platform::resume() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.device == nullptr || I.device->pnp != DeviceObj::Pnp::Sleeping) return STATUS_INVALID_DEVICE_STATE;
  DeviceObj* dev = I.device;
  NTSTATUS st = STATUS_SUCCESS;
  if (dev->init.pnp.EvtDeviceD0Entry != nullptr) {
    auto fn = dev->init.pnp.EvtDeviceD0Entry;
    st = I.callPnp("EvtDeviceD0Entry", reinterpret_cast<const void*>(fn),
                   [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), WdfPowerDeviceD3); });
  }
  if (NT_SUCCESS(st)) {
    I.connectInterrupts(dev);
    dev->pnp = DeviceObj::Pnp::Started;
    dev->queuesStopped = false;
    I.dispatchPending = true;
  }
  I.settle(I.now);
  return st;
}

static NtStatus powerDownForRemoval(Impl& I, DeviceObj* dev) {
  NTSTATUS st = STATUS_SUCCESS;
  if (dev->pnp == DeviceObj::Pnp::Started || dev->pnp == DeviceObj::Pnp::Sleeping) {
    const bool wasOn = dev->pnp == DeviceObj::Pnp::Started;
    if (wasOn) I.drainPowerManagedQueues(dev);
    I.disconnectInterrupts(dev);
    if (wasOn && dev->init.pnp.EvtDeviceD0Exit != nullptr) {
      auto fn = dev->init.pnp.EvtDeviceD0Exit;
      st = I.callPnp("EvtDeviceD0Exit", reinterpret_cast<const void*>(fn),
                     [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), WdfPowerDeviceD3Final); });
      I.settle(I.now);
    }
    I.releaseHardware(dev);
  }
  return st;
}

NtStatus Platform::stop() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.device == nullptr) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS st = powerDownForRemoval(I, I.device);
  I.removeDevice(I.device);
  I.settle(I.now);
  return st;
}

NtStatus Platform::rebalance() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.device == nullptr || I.device->pnp != DeviceObj::Pnp::Started) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS st = powerDownForRemoval(I, I.device);
  I.settle(I.now);
  return st;
}

bool Platform::deviceExists() const { return impl_->device != nullptr; }

Platform::LiveCounts Platform::liveCounts() const {
  LiveCounts c;
  for (const auto& [handle, obj] : impl_->known) c.objects += obj->alive ? 1 : 0;
  for (const auto& t : impl_->threads) {
    c.systemThreads += t->kind == Ctx::Kind::System && t->state != Ctx::State::Done ? 1 : 0;
  }
  c.kernelHandles = impl_->kernelHandles.size();
  c.hostFiles = impl_->files.openCount();
  return c;
}

std::vector<std::string> Platform::liveObjects() const {
  std::vector<const Object*> alive;
  for (const auto& [handle, obj] : impl_->known) {
    if (obj->alive) alive.push_back(obj.get());
  }
  std::sort(alive.begin(), alive.end(), [](const Object* a, const Object* b) { return a->serial < b->serial; });
  std::vector<std::string> out;
  for (const Object* o : alive) out.push_back(o->describe());
  return out;
}

void* Platform::deviceContext() {
  if (impl_->device == nullptr) return nullptr;
  return impl_->device->context.get();
}

std::vector<std::u16string> Platform::deviceInterfaces() const { return impl_->interfacePaths(); }

void Platform::raiseInterrupt(unsigned line) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.raiseLine(line);
  if (scope.outermost()) {
    I.checkStopped();
    I.settle(I.now);
  }
}

void Platform::holdDeferred(bool hold) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.holdDeferred = hold;
  if (!hold && scope.outermost()) {
    I.checkStopped();
    I.settle(I.now);
  }
}

void Platform::setPeriodicInterrupt(unsigned line, uint64_t period_ns) {
  Impl& I = *impl_;
  if (I.lines.size() <= line) I.lines.resize(line + 1);
  Line& l = I.lines[line];
  ++l.periodicToken;
  l.period = period_ns;
  if (period_ns == 0) return;
  Event ev;
  ev.kind = Event::Kind::Periodic;
  ev.line = line;
  ev.token = l.periodicToken;
  I.schedule(I.now + period_ns, std::move(ev));
}

OpenResult Platform::open(const std::u16string& name, Access access) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  OpenResult res;
  DeviceObj* dev = I.device;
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
  FileObj* f = I.create<FileObj>(dev, nullptr);
  f->device = dev;
  f->granted = (uint8_t(access) & uint8_t(Access::Read) ? FILE_READ_DATA : 0) |
               (uint8_t(access) & uint8_t(Access::Write) ? FILE_WRITE_DATA : 0);
  NTSTATUS st = STATUS_SUCCESS;
  auto create = dev->init.hasFileConfig ? dev->init.fileConfig.EvtDeviceFileCreate : nullptr;
  if (create != nullptr) {
    RequestObj* r = I.create<RequestObj>(nullptr, nullptr);
    r->type = RequestObj::Type::Create;
    r->file = f;
    r->state = RequestObj::State::Driver;
    r->appId = I.nextRequestId++;
    I.callPassive("EvtDeviceFileCreate", reinterpret_cast<const void*>(create), [&] {
      create(reinterpret_cast<WDFDEVICE>(dev), reinterpret_cast<WDFREQUEST>(r),
             reinterpret_cast<WDFFILEOBJECT>(f));
    });
    I.settle(I.now);
    if (r->state != RequestObj::State::Completed) {
      I.violation("EvtDeviceFileCreate did not complete the create request", r->describe());
    }
    st = r->status;
  }
  if (!NT_SUCCESS(st)) {
    I.deleteObject(f);
    res.status = st;
    return res;
  }
  f->handle = I.nextHandle++;
  I.handles[f->handle] = f;
  ++dev->openCount;
  res.status = st;
  res.handle = f->handle;
  return res;
}

NtStatus Platform::close(Handle handle) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.orphanHandles.erase(handle) != 0) return STATUS_SUCCESS;
  auto it = I.handles.find(handle);
  if (it == I.handles.end()) return STATUS_INVALID_HANDLE;
  FileObj* f = it->second;
  I.handles.erase(it);
  DeviceObj* dev = f->device;
  // Cleanup first, then what still waits in a queue for this handle is
  // cancelled.
  WDFFILEOBJECT fh = reinterpret_cast<WDFFILEOBJECT>(f);
  if (dev->init.hasFileConfig && dev->init.fileConfig.EvtFileCleanup != nullptr) {
    auto fn = dev->init.fileConfig.EvtFileCleanup;
    I.callPassive("EvtFileCleanup", reinterpret_cast<const void*>(fn), [&] { fn(fh); });
    I.settle(I.now);
  }
  I.cancelFileRequests(f);
  I.settle(I.now);
  // Requests the driver still owns keep the file object: its close comes
  // when the last of them completes (the requests are not cancelable).
  f->cleanedUp = true;
  if (!I.fileHasOwnedRequests(f)) I.closeFile(f);
  I.settle(I.now);
  return STATUS_SUCCESS;
}

static IoResult failed(NtStatus status) {
  IoResult r;
  r.completion.status = status;
  return r;
}

IoResult Platform::deviceIoControl(Handle handle, uint32_t code, std::span<const uint8_t> input,
                                   size_t outputLength) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.orphanHandles.count(handle) != 0) return failed(STATUS_NO_SUCH_DEVICE);
  auto it = I.handles.find(handle);
  if (it == I.handles.end()) return failed(STATUS_INVALID_HANDLE);
  FileObj* f = it->second;
  const uint32_t required = (code >> 14) & 3;
  if (((required & FILE_READ_ACCESS) && !(f->granted & FILE_READ_DATA)) ||
      ((required & FILE_WRITE_ACCESS) && !(f->granted & FILE_WRITE_DATA))) {
    return failed(STATUS_ACCESS_DENIED);
  }
  RequestObj* r = I.create<RequestObj>(nullptr, nullptr);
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
  return I.issue(r);
}

IoResult Platform::read(Handle handle, size_t length) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  if (I.orphanHandles.count(handle) != 0) return failed(STATUS_NO_SUCH_DEVICE);
  auto it = I.handles.find(handle);
  if (it == I.handles.end()) return failed(STATUS_INVALID_HANDLE);
  FileObj* f = it->second;
  if (!(f->granted & FILE_READ_DATA)) return failed(STATUS_ACCESS_DENIED);
  RequestObj* r = I.create<RequestObj>(nullptr, nullptr);
  r->type = RequestObj::Type::Read;
  r->file = f;
  r->outLength = length;
  r->systemBuffer.assign(length, kUnsetByte);
  return I.issue(r);
}

std::vector<Completion> Platform::takeCompletions() {
  std::vector<Completion> out;
  out.swap(impl_->completions);
  return out;
}

uint64_t Platform::now() const { return impl_->now; }

void Platform::advance(uint64_t ns) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.checkStopped();
  I.settle(I.now + ns);
}

void Platform::onTime(std::function<void(uint64_t)> hook) { impl_->timeHooks.push_back(std::move(hook)); }

void Platform::at(uint64_t t_ns, std::function<void()> fn) {
  Event ev;
  ev.kind = Event::Kind::Callback;
  ev.fn = std::move(fn);
  impl_->schedule(t_ns, std::move(ev));
}

std::vector<LogLine> Platform::takeLog() { return impl_->log.takeLines(); }

std::vector<Platform::RoutineTimes> Platform::routineTimes() const {
  std::vector<RoutineTimes> out;
  for (const auto& [key, s] : impl_->stats) {
    RoutineTimes r;
    r.routine = s.name;
    r.irql = s.irql;
    r.count = s.count;
    r.max_ns = s.max_ns;
    r.total_ns = s.total_ns;
    r.histogram = s.histogram;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const RoutineTimes& a, const RoutineTimes& b) {
    return a.routine != b.routine ? a.routine < b.routine : a.irql < b.irql;
  });
  return out;
}

}  // namespace vek::host
