// The framework calls of the seam: driver and device set-up, spin locks,
// interrupts, queues and requests, work items, timers, resource lists and
// typed contexts.
#include <cstdio>
#include <cstring>
#include <string>

#include "impl.h"

using namespace vek::host;

namespace {

// The frame of a service routine (kind "ISR"), without a call to strcmp on
// every interrupt-lock release.
bool isIsrFrame(const Frame& f) {
  const char* k = f.kind;
  return k[0] == 'I' && k[1] == 'S' && k[2] == 'R' && k[3] == '\0';
}

// The full paths of the interrupt lock: every check, in order.
[[gnu::noinline]] void acquireInterruptLockFull(WDFINTERRUPT Interrupt) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  InterruptObj* in = I.objects.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptAcquireLock");
  LockGroup* g = in->group;
  if (!in->connected) {
    I.verifier.violation("WdfInterruptAcquireLock while the interrupts are disconnected (before D0 entry "
                "has connected them, or after they were disconnected for D0 exit)",
                in->describe());
  }
  if (I.sched.irql() > g->syncIrql()) {
    I.verifier.violation("WdfInterruptAcquireLock above the interrupt's IRQL", in->describe());
  }
  // Held on another processor (its service routine, or a caller of this
  // function): this one spins at the lock's IRQL until it is free.
  I.interrupts.waitForLock(g->lock(), g->syncIrql(), in);
  if (g->lock().held()) {
    I.verifier.violation(g->lock().holder() == I.sched.current() ? "interrupt lock acquired again by its holder (or in its ISR)"
                                       : "interrupt lock acquired while another context holds it",
                in->describe());
  }
  I.interrupts.takeInterruptLock(g, I.sched.current()->frames.size());
}

[[gnu::noinline]] void releaseInterruptLockFull(WDFINTERRUPT Interrupt) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  InterruptObj* in = I.objects.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptReleaseLock");
  LockGroup* g = in->group;
  if (!g->lock().held()) I.verifier.violation("interrupt lock released while not held", in->describe());
  const bool inIsr = !I.sched.current()->frames.empty() &&
                     isIsrFrame(I.sched.current()->frames.back()) &&
                     g->lock().holderDepth() == I.sched.current()->frames.size();
  if (inIsr || g->lock().holder() != I.sched.current() || g->lock().holderDepth() != I.sched.current()->frames.size()) {
    I.verifier.violation("interrupt lock released by a routine that did not acquire it with WdfInterruptAcquireLock",
                in->describe());
  }
  I.interrupts.releaseInterruptLock(g);
  I.sched.interleave();
}

std::u16string toU16(PCUNICODE_STRING s) {
  VEK_SEAM_SCOPE();
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

template <class T>
void setOut(T* out, T value) {
  VEK_SEAM_SCOPE();
  if (out != nullptr) *out = value;
}

RequestObj* ownedRequest(Impl& I, WDFREQUEST handle, const char* function) {
  VEK_SEAM_SCOPE();
  RequestObj* r = I.objects.as<RequestObj>(handle, ObjKind::Request, function);
  if (r->state != RequestObj::State::Driver) {
    I.verifier.violation(std::string(function) + ": the request is not owned by the driver (it waits in a queue)",
                r->describe());
  }
  return r;
}

NTSTATUS requireParent(Impl& I, PWDF_OBJECT_ATTRIBUTES attributes, const char* function) {
  VEK_SEAM_SCOPE();
  if (attributes == nullptr || attributes->ParentObject == nullptr) {
    I.verifier.violation(std::string(function) + ": the object attributes name no parent object", "");
  }
  Object* p = I.objects.lookup(attributes->ParentObject, function);
  if (p->kind != ObjKind::Device && p->kind != ObjKind::Queue) {
    I.verifier.violation(std::string(function) + ": the parent must be a device or a queue", p->describe());
  }
  return STATUS_SUCCESS;
}

// A callback the platform would never call is refused, not dropped: a
// driver that relies on it would behave differently on Windows.
void refuseUnmodelled(Impl& I, bool set, const char* function, const char* callback) {
  VEK_SEAM_SCOPE();
  if (!set) return;
  I.verifier.violation(std::string(function) + ": " + callback + " is not modelled by this platform", "");
}

}  // namespace

extern "C" {

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  Object* o = I.objects.lookup(Handle, "WdfObjectGetTypedContextWorker");
  PCWDF_OBJECT_CONTEXT_TYPE_INFO want =
      TypeInfo != nullptr && TypeInfo->UniqueType != nullptr ? TypeInfo->UniqueType : TypeInfo;
  if (o->contextType == nullptr || o->contextType != want) {
    I.verifier.violation(std::string("WdfObjectGetTypedContextWorker: the object has no context of type ") +
                    (want != nullptr && want->ContextName != nullptr ? want->ContextName : "?"),
                o->describe());
  }
  return o->context.get();
}

void WdfObjectDelete(WDFOBJECT Object) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  vek::host::Object* o = I.objects.lookup(Object, "WdfObjectDelete");
  if (o->kind == ObjKind::Device || o->kind == ObjKind::Request || o->kind == ObjKind::Driver ||
      o->kind == ObjKind::FileObject || o->kind == ObjKind::ResList) {
    I.verifier.violation("WdfObjectDelete of an object the framework owns", o->describe());
  }
  I.verifier.requireAtMostDispatch("WdfObjectDelete");
  if (o->kind == ObjKind::Timer) I.interrupts.stopTimer(static_cast<TimerObj*>(o));
  if (I.objects.deferDeletion(o, I.sched.irql())) return;
  I.objects.deleteObject(o);
}

// --- driver and device -------------------------------------------------------------

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
  VEK_SEAM_SCOPE();
  (void)DriverObject;
  (void)RegistryPath;
  Impl& I = enter();
  I.verifier.requirePassive("WdfDriverCreate");
  setOut<WDFDRIVER>(Driver, nullptr);
  if (auto f = I.verifier.fault(Fault::WdfDriverCreate)) return *f;
  if (DriverConfig == nullptr) return STATUS_INVALID_PARAMETER;
  if (I.objects.driver != nullptr) return STATUS_INVALID_DEVICE_STATE;
  DriverObj* d = I.objects.create<DriverObj>(nullptr, DriverAttributes);
  d->config = *DriverConfig;
  I.objects.driver = d;
  setOut(Driver, reinterpret_cast<WDFDRIVER>(d));
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr) {
    I.verifier.violation("WdfDeviceInitSetPnpPowerEventCallbacks with a null argument", "");
  }
  const WDF_PNPPOWER_EVENT_CALLBACKS& cb = *PnpPowerEventCallbacks;
  const char* fn = "WdfDeviceInitSetPnpPowerEventCallbacks";
  refuseUnmodelled(I, cb.EvtDeviceSelfManagedIoCleanup != nullptr, fn, "EvtDeviceSelfManagedIoCleanup");
  refuseUnmodelled(I, cb.EvtDeviceSelfManagedIoFlush != nullptr, fn, "EvtDeviceSelfManagedIoFlush");
  refuseUnmodelled(I, cb.EvtDeviceSelfManagedIoInit != nullptr, fn, "EvtDeviceSelfManagedIoInit");
  refuseUnmodelled(I, cb.EvtDeviceSelfManagedIoSuspend != nullptr, fn, "EvtDeviceSelfManagedIoSuspend");
  refuseUnmodelled(I, cb.EvtDeviceSelfManagedIoRestart != nullptr, fn, "EvtDeviceSelfManagedIoRestart");
  refuseUnmodelled(I, cb.EvtDeviceSurpriseRemoval != nullptr, fn, "EvtDeviceSurpriseRemoval");
  refuseUnmodelled(I, cb.EvtDeviceQueryRemove != nullptr, fn, "EvtDeviceQueryRemove");
  refuseUnmodelled(I, cb.EvtDeviceQueryStop != nullptr, fn, "EvtDeviceQueryStop");
  refuseUnmodelled(I, cb.EvtDeviceUsageNotification != nullptr, fn, "EvtDeviceUsageNotification");
  DeviceInit->pnp = cb;
  DeviceInit->hasPnp = true;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit,
                                      PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
  VEK_SEAM_SCOPE();
  (void)FileObjectAttributes;
  Impl& I = enter();
  if (DeviceInit == nullptr || FileObjectConfig == nullptr) {
    I.verifier.violation("WdfDeviceInitSetFileObjectConfig with a null argument", "");
  }
  DeviceInit->fileConfig = *FileObjectConfig;
  DeviceInit->hasFileConfig = true;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("WdfDeviceInitAssignName");
  if (auto f = I.verifier.fault(Fault::WdfDeviceInitAssignName)) return *f;
  if (DeviceInit == nullptr) return STATUS_INVALID_PARAMETER;
  DeviceInit->name = toU16(DeviceName);
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) {
  VEK_SEAM_SCOPE();
  if (DeviceInit == nullptr) current().verifier.violation("WdfDeviceInitSetDeviceType without a device init", "");
  DeviceInit->deviceType = DeviceType;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
  VEK_SEAM_SCOPE();
  if (DeviceInit == nullptr) current().verifier.violation("WdfDeviceInitSetExclusive without a device init", "");
  DeviceInit->exclusive = IsExclusive != FALSE;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("WdfDeviceCreate");
  setOut<WDFDEVICE>(Device, nullptr);
  if (auto f = I.verifier.fault(Fault::WdfDeviceCreate)) return *f;
  if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (I.objects.device != nullptr) return STATUS_INVALID_DEVICE_STATE;
  WDF_OBJECT_ATTRIBUTES attrs;
  PWDF_OBJECT_ATTRIBUTES use = nullptr;
  if (DeviceAttributes != nullptr) {
    attrs = *DeviceAttributes;
    attrs.ParentObject = nullptr;  // a device's parent is the driver
    use = &attrs;
  }
  DeviceObj* d = I.objects.create<DeviceObj>(I.objects.driver, use);
  d->init = **DeviceInit;
  *DeviceInit = nullptr;  // the framework has taken it over
  I.objects.device = d;
  *Device = reinterpret_cast<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("WdfDeviceCreateSymbolicLink");
  DeviceObj* d = I.objects.as<DeviceObj>(Device, ObjKind::Device, "WdfDeviceCreateSymbolicLink");
  if (auto f = I.verifier.fault(Fault::WdfDeviceCreateSymbolicLink)) return *f;
  std::u16string name = toU16(SymbolicLinkName);
  if (name.empty()) return STATUS_INVALID_PARAMETER;
  for (const auto& l : d->links) {
    if (l == name) return STATUS_OBJECT_NAME_COLLISION;
  }
  d->links.push_back(name);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("WdfDeviceCreateDeviceInterface");
  DeviceObj* d = I.objects.as<DeviceObj>(Device, ObjKind::Device, "WdfDeviceCreateDeviceInterface");
  if (auto f = I.verifier.fault(Fault::WdfDeviceCreateDeviceInterface)) return *f;
  if (InterfaceClassGUID == nullptr) return STATUS_INVALID_PARAMETER;
  const GUID& g = *InterfaceClassGUID;
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                unsigned(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  std::u16string path = u"\\\\?\\ROOT#VEK#0000#";
  for (const char* c = buf; *c != 0; ++c) path += char16_t(*c);
  std::u16string ref = toU16(ReferenceString);
  if (!ref.empty()) path += u"\\" + ref;
  d->interfaces.push_back(path);
  return STATUS_SUCCESS;
}

// --- spin locks -----------------------------------------------------------------------------

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfSpinLockCreate");
  setOut<WDFSPINLOCK>(SpinLock, nullptr);
  if (auto f = I.verifier.fault(Fault::WdfSpinLockCreate)) return *f;
  if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
  SpinLockObj* s = I.objects.create<SpinLockObj>(I.objects.driver, SpinLockAttributes);
  *SpinLock = reinterpret_cast<WDFSPINLOCK>(s);
  return STATUS_SUCCESS;
}

void WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  SpinLockObj* s = I.objects.as<SpinLockObj>(SpinLock, ObjKind::SpinLock, "WdfSpinLockAcquire");
  if (s->interruptGroup != nullptr) {
    I.verifier.violation("an interrupt's lock taken with WdfSpinLockAcquire (only through WdfInterruptAcquireLock)",
                s->describe());
  }
  I.verifier.requireAtMostDispatch("WdfSpinLockAcquire");
  if (I.sched.heldSpinLocks() > 0) {
    I.verifier.violation("spin locks nested: a spin lock acquired while another is held", s->describe());
  }
  // Held by a context on another processor: this one spins until it is free.
  I.interrupts.waitForLock(s->lock, DISPATCH_LEVEL, s);
  if (s->lock.held()) {
    I.verifier.violation(s->lock.holder() == I.sched.current() ? "spin lock acquired again by its holder"
                                       : "spin lock acquired while another context holds it",
                s->describe());
  }
  I.interrupts.takeSpinLock(s);
}

void WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  SpinLockObj* s = I.objects.as<SpinLockObj>(SpinLock, ObjKind::SpinLock, "WdfSpinLockRelease");
  if (!s->lock.held()) I.verifier.violation("spin lock released while not held", s->describe());
  if (s->lock.holder() != I.sched.current() || s->lock.holderDepth() != I.sched.current()->frames.size()) {
    I.verifier.violation("spin lock released by another routine than the one that acquired it",
                s->describe());
  }
  I.interrupts.releaseSpinLock(s);
  I.sched.interleave();
}

// --- interrupts --------------------------------------------------------------------------------

NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                            PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("WdfInterruptCreate");
  DeviceObj* d = I.objects.as<DeviceObj>(Device, ObjKind::Device, "WdfInterruptCreate");
  setOut<WDFINTERRUPT>(Interrupt, nullptr);
  // Framework 1.9 creates interrupts only while the device is added, before
  // it starts, and always as children of the device.
  if (!I.pnp.inDeviceAdd) {
    I.verifier.violation("WdfInterruptCreate outside EvtDriverDeviceAdd (this framework version creates "
                "interrupts only there, before the device is started)",
                d->describe());
  }
  if (Attributes != nullptr && Attributes->ParentObject != nullptr) {
    I.verifier.violation("WdfInterruptCreate with a ParentObject in its attributes (this framework version "
                "allows none: the device is the parent)",
                d->describe());
  }
  if (auto f = I.verifier.fault(Fault::WdfInterruptCreate)) return *f;
  if (Configuration == nullptr || Interrupt == nullptr || Configuration->EvtInterruptIsr == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  refuseUnmodelled(I, Configuration->EvtInterruptEnable != nullptr, "WdfInterruptCreate", "EvtInterruptEnable");
  refuseUnmodelled(I, Configuration->EvtInterruptDisable != nullptr, "WdfInterruptCreate", "EvtInterruptDisable");
  LockGroup* group = nullptr;
  if (Configuration->SpinLock != nullptr) {
    SpinLockObj* s = I.objects.as<SpinLockObj>(Configuration->SpinLock, ObjKind::SpinLock, "WdfInterruptCreate");
    if (s->interruptGroup == nullptr) s->interruptGroup = I.interrupts.newLockGroup();
    group = s->interruptGroup;
  } else {
    group = I.interrupts.newLockGroup();
  }
  WDF_OBJECT_ATTRIBUTES attrs;
  PWDF_OBJECT_ATTRIBUTES use = nullptr;
  if (Attributes != nullptr) {
    attrs = *Attributes;
    attrs.ParentObject = nullptr;
    use = &attrs;
  }
  InterruptObj* in = I.objects.create<InterruptObj>(d, use);
  in->device = d;
  in->config = *Configuration;
  I.interrupts.joinLockGroup(group, in);
  d->interrupts.push_back(in);
  *Interrupt = reinterpret_cast<WDFINTERRUPT>(in);
  return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  InterruptObj* in = I.objects.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptQueueDpcForIsr");
  if (in->config.EvtInterruptDpc == nullptr) {
    I.verifier.violation("WdfInterruptQueueDpcForIsr for an interrupt without a DPC", in->describe());
  }
  if (in->dpcQueued) return FALSE;
  I.interrupts.queueDpc(DpcEntry{in, nullptr});
  if (I.sched.irql() < DISPATCH_LEVEL) I.interrupts.runDpcs();  // queued from below dispatch: it runs at once
  return TRUE;
}

// The harvest thread takes and releases the interrupt lock for every
// sample. The usual call (one processor, a handle among the last used, the
// lock free or released by its taker, no rule broken) is decided inline and
// makes no call; any other goes to the full path, which makes every check
// and report in its order, so a misuse is reported exactly as before.
void WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) {
  VEK_SEAM_SCOPE();
  Impl* I = currentOrNull();
  if (I != nullptr && !I->sched.multi()) [[likely]] {
    if (InterruptObj* in = I->objects.recentAs<InterruptObj>(Interrupt, ObjKind::Interrupt)) {
      LockGroup* g = in->group;
      if (in->connected && I->sched.irql() <= g->syncIrql() && !g->lock().held()) [[likely]] {
        I->interrupts.takeInterruptLock(g, I->sched.current()->frames.size());
        return;
      }
    }
  }
  acquireInterruptLockFull(Interrupt);
}

void WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) {
  VEK_SEAM_SCOPE();
  Impl* I = currentOrNull();
  if (I != nullptr && !I->sched.multi()) [[likely]] {
    if (InterruptObj* in = I->objects.recentAs<InterruptObj>(Interrupt, ObjKind::Interrupt)) {
      LockGroup* g = in->group;
      const Ctx* self = I->sched.current();
      const size_t depth = self->frames.size();
      const LockState& lock = g->lock();
      if (lock.held() && lock.holder() == self && lock.holderDepth() == depth &&
          (depth == 0 || !isIsrFrame(self->frames.back()))) [[likely]] {
        I->interrupts.releaseInterruptLock(g);  // with one processor no switch point follows
        return;
      }
    }
  }
  releaseInterruptLockFull(Interrupt);
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  InterruptObj* in = I.objects.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptGetDevice");
  return reinterpret_cast<WDFDEVICE>(in->device);
}

// --- queues -------------------------------------------------------------------------------------

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfIoQueueCreate");
  DeviceObj* d = I.objects.as<DeviceObj>(Device, ObjKind::Device, "WdfIoQueueCreate");
  setOut<WDFQUEUE>(Queue, nullptr);
  if (auto f = I.verifier.fault(Fault::WdfIoQueueCreate)) return *f;
  if (Config == nullptr) return STATUS_INVALID_PARAMETER;
  if (Config->DispatchType <= WdfIoQueueDispatchInvalid ||
      Config->DispatchType >= WdfIoQueueDispatchMax) {
    return STATUS_INVALID_PARAMETER;
  }
  refuseUnmodelled(I, Config->EvtIoStop != nullptr, "WdfIoQueueCreate", "EvtIoStop");
  refuseUnmodelled(I, Config->EvtIoResume != nullptr, "WdfIoQueueCreate", "EvtIoResume");
  refuseUnmodelled(I, Config->EvtIoCanceledOnQueue != nullptr, "WdfIoQueueCreate", "EvtIoCanceledOnQueue");
  if (Config->DefaultQueue && d->defaultQueue != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  QueueObj* q = I.objects.create<QueueObj>(d, QueueAttributes);
  q->device = d;
  q->config = *Config;
  q->powerManaged = Config->PowerManaged != WdfFalse;
  d->queues.push_back(q);
  if (Config->DefaultQueue) d->defaultQueue = q;
  setOut(Queue, reinterpret_cast<WDFQUEUE>(q));
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  QueueObj* q = I.objects.as<QueueObj>(Queue, ObjKind::Queue, "WdfIoQueueGetDevice");
  return reinterpret_cast<WDFDEVICE>(q->device);
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfIoQueueRetrieveNextRequest");
  QueueObj* q = I.objects.as<QueueObj>(Queue, ObjKind::Queue, "WdfIoQueueRetrieveNextRequest");
  setOut<WDFREQUEST>(OutRequest, nullptr);
  if (auto f = I.verifier.fault(Fault::WdfIoQueueRetrieveNextRequest)) return *f;
  if (OutRequest == nullptr) return STATUS_INVALID_PARAMETER;
  // Manual and sequential queues hand out requests this way; parallel ones not.
  if (q->config.DispatchType == WdfIoQueueDispatchParallel) return STATUS_INVALID_DEVICE_STATE;
  if (!I.io.queueDelivers(q)) return STATUS_WDF_PAUSED;
  if (q->waiting.empty()) return STATUS_NO_MORE_ENTRIES;
  RequestObj* r = q->waiting.front();
  q->waiting.pop_front();
  I.io.takeOwnership(r);
  r->queue = q;
  *OutRequest = reinterpret_cast<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

// --- requests and memory ----------------------------------------------------------------------------

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfRequestForwardToIoQueue");
  RequestObj* r = ownedRequest(I, Request, "WdfRequestForwardToIoQueue");
  QueueObj* q = I.objects.as<QueueObj>(DestinationQueue, ObjKind::Queue, "WdfRequestForwardToIoQueue");
  if (auto f = I.verifier.fault(Fault::WdfRequestForwardToIoQueue)) return *f;
  if (q == r->queue || (r->file != nullptr && q->device != r->file->device)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (r->presentedBy != nullptr) {
    r->presentedBy->presented = nullptr;
    r->presentedBy = nullptr;
    I.sched.requestDispatch();
  }
  I.io.enqueue(q, r);
  return STATUS_SUCCESS;
}

static NTSTATUS retrieveBuffer(Impl& I, WDFREQUEST Request, size_t minimum, PVOID* Buffer,
                               size_t* Length, bool output, const char* function, Fault fault) {
  VEK_SEAM_SCOPE();
  RequestObj* r = ownedRequest(I, Request, function);
  I.verifier.requireNoDriverLock(function, r);
  I.verifier.requireAtMostDispatch(function);
  setOut<PVOID>(Buffer, nullptr);
  setOut<size_t>(Length, 0);
  if (auto f = I.verifier.fault(fault)) return *f;
  if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  size_t len = 0;
  uint8_t* p = nullptr;
  if (r->type == RequestObj::Type::Read) {
    if (!output) return STATUS_INVALID_DEVICE_REQUEST;
    len = r->outLength;
    p = r->outputPointer();
  } else if (r->type == RequestObj::Type::DeviceControl) {
    if (METHOD_FROM_CTL_CODE(r->code) == METHOD_NEITHER) return STATUS_INVALID_DEVICE_REQUEST;
    len = output ? r->outLength : r->inLength;
    p = output ? r->outputPointer() : r->inputPointer();
  } else {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (len == 0 || len < minimum) return STATUS_BUFFER_TOO_SMALL;
  *Buffer = p;
  setOut(Length, len);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                       PVOID* Buffer, size_t* Length) {
  VEK_SEAM_SCOPE();
  return retrieveBuffer(current(), Request, MinimumRequiredLength, Buffer, Length, false,
                        "WdfRequestRetrieveInputBuffer", Fault::WdfRequestRetrieveInputBuffer);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                        PVOID* Buffer, size_t* Length) {
  VEK_SEAM_SCOPE();
  return retrieveBuffer(current(), Request, MinimumRequiredSize, Buffer, Length, true,
                        "WdfRequestRetrieveOutputBuffer", Fault::WdfRequestRetrieveOutputBuffer);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  RequestObj* r = ownedRequest(I, Request, "WdfRequestRetrieveOutputMemory");
  I.verifier.requireNoDriverLock("WdfRequestRetrieveOutputMemory", r);
  I.verifier.requireAtMostDispatch("WdfRequestRetrieveOutputMemory");
  setOut<WDFMEMORY>(Memory, nullptr);
  if (auto f = I.verifier.fault(Fault::WdfRequestRetrieveOutputMemory)) return *f;
  if (Memory == nullptr) return STATUS_INVALID_PARAMETER;
  if (r->type == RequestObj::Type::Create) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->type == RequestObj::Type::DeviceControl && METHOD_FROM_CTL_CODE(r->code) == METHOD_NEITHER) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (r->outLength == 0) return STATUS_BUFFER_TOO_SMALL;
  MemoryObj* m = I.objects.create<MemoryObj>(r, nullptr);
  m->buffer = r->outputPointer();
  m->size = r->outLength;
  *Memory = reinterpret_cast<WDFMEMORY>(m);
  return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset,
                                 PVOID Buffer, size_t NumBytesToCopyFrom) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfMemoryCopyFromBuffer");
  MemoryObj* m = I.objects.as<MemoryObj>(DestinationMemory, ObjKind::Memory, "WdfMemoryCopyFromBuffer");
  if (auto f = I.verifier.fault(Fault::WdfMemoryCopyFromBuffer)) return *f;
  if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (DestinationOffset > m->size || NumBytesToCopyFrom > m->size - DestinationOffset) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(m->buffer + DestinationOffset, Buffer, NumBytesToCopyFrom);
  return STATUS_SUCCESS;
}

static void completeRequest(WDFREQUEST Request, NTSTATUS Status, const ULONG_PTR* Information,
                            const char* function) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  auto it = I.objects.known.find(Request);
  if (it != I.objects.known.end() && it->second->kind == ObjKind::Request && !it->second->alive) {
    I.verifier.violation(std::string(function) + ": request completed a second time", it->second->describe());
  }
  RequestObj* r = ownedRequest(I, Request, function);
  I.verifier.requireNoDriverLock(function, r);
  I.verifier.requireAtMostDispatch(function);
  I.io.complete(r, Status, Information != nullptr ? *Information : r->information, function);
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
  VEK_SEAM_SCOPE();
  completeRequest(Request, Status, nullptr, "WdfRequestComplete");
}

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
  VEK_SEAM_SCOPE();
  completeRequest(Request, Status, &Information, "WdfRequestCompleteWithInformation");
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  FileObj* f = I.objects.as<FileObj>(FileObject, ObjKind::FileObject, "WdfFileObjectGetDevice");
  return reinterpret_cast<WDFDEVICE>(f->device);
}

// --- work items ----------------------------------------------------------------------------------

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfWorkItemCreate");
  setOut<WDFWORKITEM>(WorkItem, nullptr);
  requireParent(I, Attributes, "WdfWorkItemCreate");
  if (auto f = I.verifier.fault(Fault::WdfWorkItemCreate)) return *f;
  if (Config == nullptr || Config->EvtWorkItemFunc == nullptr || WorkItem == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  WorkItemObj* w = I.objects.create<WorkItemObj>(nullptr, Attributes);
  w->config = *Config;
  *WorkItem = reinterpret_cast<WDFWORKITEM>(w);
  return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfWorkItemEnqueue");
  WorkItemObj* w = I.objects.as<WorkItemObj>(WorkItem, ObjKind::WorkItem, "WdfWorkItemEnqueue");
  if (w->deleteWhenIdle) return;  // deleted: it waits only for the run already queued
  I.sched.enqueueWorkItem(w);
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  WorkItemObj* w = I.objects.as<WorkItemObj>(WorkItem, ObjKind::WorkItem, "WdfWorkItemGetParentObject");
  return w->parent;
}

// --- timers --------------------------------------------------------------------------------------

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                        WDFTIMER* Timer) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfTimerCreate");
  setOut<WDFTIMER>(Timer, nullptr);
  requireParent(I, Attributes, "WdfTimerCreate");
  if (auto f = I.verifier.fault(Fault::WdfTimerCreate)) return *f;
  if (Config == nullptr || Config->EvtTimerFunc == nullptr || Timer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  TimerObj* t = I.objects.create<TimerObj>(nullptr, Attributes);
  t->config = *Config;
  *Timer = reinterpret_cast<WDFTIMER>(t);
  return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requireAtMostDispatch("WdfTimerStart");
  TimerObj* t = I.objects.as<TimerObj>(Timer, ObjKind::Timer, "WdfTimerStart");
  // A restart from the callback that a waiting stop flushes, or of a timer
  // whose deletion waits for its callback, is ignored.
  if (t->stopWaiting || t->deleteWhenIdle) return FALSE;
  // Absolute: system time, past ones due now.
  return I.interrupts.startTimer(t, I.sched.dueInstant(DueTime)) ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  TimerObj* t = I.objects.as<TimerObj>(Timer, ObjKind::Timer, "WdfTimerStop");
  if (Wait) {
    I.verifier.requirePassive("WdfTimerStop(Wait = TRUE)");
  } else {
    I.verifier.requireAtMostDispatch("WdfTimerStop");
  }
  // TRUE only if the timer itself was in the timer queue (not yet expired,
  // or periodic). A callback already queued still runs; with Wait the queued
  // DPCs are flushed before the call returns.
  const bool wasQueued = I.interrupts.stopTimer(t);
  if (Wait && t->dpcQueued) {
    t->stopWaiting = true;
    I.interrupts.runDpcs(true);
    t->stopWaiting = false;
  }
  return wasQueued ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  TimerObj* t = I.objects.as<TimerObj>(Timer, ObjKind::Timer, "WdfTimerGetParentObject");
  return t->parent;
}

// --- resource lists -----------------------------------------------------------------------------------

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  ResListObj* l = I.objects.as<ResListObj>(List, ObjKind::ResList, "WdfCmResourceListGetCount");
  return ULONG(l->entries.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  ResListObj* l = I.objects.as<ResListObj>(List, ObjKind::ResList, "WdfCmResourceListGetDescriptor");
  if (Index >= l->entries.size() || !l->present[Index]) return nullptr;
  return &l->entries[Index];
}

}  // extern "C"
