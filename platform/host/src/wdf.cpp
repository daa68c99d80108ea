// The framework calls of the seam: driver and device set-up, spin locks,
// interrupts, queues and requests, work items, timers, resource lists and
// typed contexts.
#include <cstdio>
#include <cstring>
#include <string>

#include "impl.h"

using namespace vek::host;

namespace {

std::u16string toU16(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

template <class T>
void setOut(T* out, T value) {
  if (out != nullptr) *out = value;
}

void requireAtMostDispatch(Impl& I, const char* function) {
  if (I.irql > DISPATCH_LEVEL) {
    I.violation(std::string(function) + " called at IRQL " + std::to_string(int(I.irql)) +
                    " (at most DISPATCH_LEVEL)",
                "");
  }
}

RequestObj* ownedRequest(Impl& I, WDFREQUEST handle, const char* function) {
  RequestObj* r = I.as<RequestObj>(handle, ObjKind::Request, function);
  if (r->state != RequestObj::State::Driver) {
    I.violation(std::string(function) + ": the request is not owned by the driver (it waits in a queue)",
                r->describe());
  }
  return r;
}

NTSTATUS requireParent(Impl& I, PWDF_OBJECT_ATTRIBUTES attributes, const char* function) {
  if (attributes == nullptr || attributes->ParentObject == nullptr) {
    I.violation(std::string(function) + ": the object attributes name no parent object", "");
  }
  Object* p = I.lookup(attributes->ParentObject, function);
  if (p->kind != ObjKind::Device && p->kind != ObjKind::Queue) {
    I.violation(std::string(function) + ": the parent must be a device or a queue", p->describe());
  }
  return STATUS_SUCCESS;
}

}  // namespace

namespace vek::host {

uint8_t* RequestObj::outputPointer() {
  if (directOut) return directOutput.data();
  return systemBuffer.data();
}
uint8_t* RequestObj::inputPointer() { return systemBuffer.data(); }

}  // namespace vek::host

extern "C" {

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
  Impl& I = current();
  Object* o = I.lookup(Handle, "WdfObjectGetTypedContextWorker");
  PCWDF_OBJECT_CONTEXT_TYPE_INFO want =
      TypeInfo != nullptr && TypeInfo->UniqueType != nullptr ? TypeInfo->UniqueType : TypeInfo;
  if (o->contextType == nullptr || o->contextType != want) {
    I.violation(std::string("WdfObjectGetTypedContextWorker: the object has no context of type ") +
                    (want != nullptr && want->ContextName != nullptr ? want->ContextName : "?"),
                o->describe());
  }
  return o->context.get();
}

void WdfObjectDelete(WDFOBJECT Object) {
  Impl& I = current();
  vek::host::Object* o = I.lookup(Object, "WdfObjectDelete");
  if (o->kind == ObjKind::Device || o->kind == ObjKind::Request || o->kind == ObjKind::Driver ||
      o->kind == ObjKind::FileObject || o->kind == ObjKind::ResList) {
    I.violation("WdfObjectDelete of an object the framework owns", o->describe());
  }
  I.deleteObject(o);
}

// --- driver and device -------------------------------------------------------------

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
  (void)DriverObject;
  (void)RegistryPath;
  Impl& I = current();
  I.requirePassive("WdfDriverCreate");
  setOut<WDFDRIVER>(Driver, nullptr);
  if (auto f = I.fault(Fault::WdfDriverCreate)) return *f;
  if (DriverConfig == nullptr) return STATUS_INVALID_PARAMETER;
  if (I.driver != nullptr) return STATUS_INVALID_DEVICE_STATE;
  DriverObj* d = I.create<DriverObj>(nullptr, DriverAttributes);
  d->config = *DriverConfig;
  I.driver = d;
  setOut(Driver, reinterpret_cast<WDFDRIVER>(d));
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
  Impl& I = current();
  if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr) {
    I.violation("WdfDeviceInitSetPnpPowerEventCallbacks with a null argument", "");
  }
  DeviceInit->pnp = *PnpPowerEventCallbacks;
  DeviceInit->hasPnp = true;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit,
                                      PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
  (void)FileObjectAttributes;
  Impl& I = current();
  if (DeviceInit == nullptr || FileObjectConfig == nullptr) {
    I.violation("WdfDeviceInitSetFileObjectConfig with a null argument", "");
  }
  DeviceInit->fileConfig = *FileObjectConfig;
  DeviceInit->hasFileConfig = true;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
  Impl& I = current();
  I.requirePassive("WdfDeviceInitAssignName");
  if (auto f = I.fault(Fault::WdfDeviceInitAssignName)) return *f;
  if (DeviceInit == nullptr) return STATUS_INVALID_PARAMETER;
  DeviceInit->name = toU16(DeviceName);
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) {
  if (DeviceInit == nullptr) current().violation("WdfDeviceInitSetDeviceType without a device init", "");
  DeviceInit->deviceType = DeviceType;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
  if (DeviceInit == nullptr) current().violation("WdfDeviceInitSetExclusive without a device init", "");
  DeviceInit->exclusive = IsExclusive != FALSE;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
  Impl& I = current();
  I.requirePassive("WdfDeviceCreate");
  setOut<WDFDEVICE>(Device, nullptr);
  if (auto f = I.fault(Fault::WdfDeviceCreate)) return *f;
  if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (I.device != nullptr) return STATUS_INVALID_DEVICE_STATE;
  WDF_OBJECT_ATTRIBUTES attrs;
  PWDF_OBJECT_ATTRIBUTES use = nullptr;
  if (DeviceAttributes != nullptr) {
    attrs = *DeviceAttributes;
    attrs.ParentObject = nullptr;  // a device's parent is the driver
    use = &attrs;
  }
  DeviceObj* d = I.create<DeviceObj>(I.driver, use);
  d->init = **DeviceInit;
  *DeviceInit = nullptr;  // the framework has taken it over
  I.device = d;
  *Device = reinterpret_cast<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
  Impl& I = current();
  I.requirePassive("WdfDeviceCreateSymbolicLink");
  DeviceObj* d = I.as<DeviceObj>(Device, ObjKind::Device, "WdfDeviceCreateSymbolicLink");
  if (auto f = I.fault(Fault::WdfDeviceCreateSymbolicLink)) return *f;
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
  Impl& I = current();
  I.requirePassive("WdfDeviceCreateDeviceInterface");
  DeviceObj* d = I.as<DeviceObj>(Device, ObjKind::Device, "WdfDeviceCreateDeviceInterface");
  if (auto f = I.fault(Fault::WdfDeviceCreateDeviceInterface)) return *f;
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
  Impl& I = current();
  requireAtMostDispatch(I, "WdfSpinLockCreate");
  setOut<WDFSPINLOCK>(SpinLock, nullptr);
  if (auto f = I.fault(Fault::WdfSpinLockCreate)) return *f;
  if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
  SpinLockObj* s = I.create<SpinLockObj>(I.driver, SpinLockAttributes);
  *SpinLock = reinterpret_cast<WDFSPINLOCK>(s);
  return STATUS_SUCCESS;
}

void WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
  Impl& I = current();
  SpinLockObj* s = I.as<SpinLockObj>(SpinLock, ObjKind::SpinLock, "WdfSpinLockAcquire");
  if (s->interruptGroup != nullptr) {
    I.violation("an interrupt's lock taken with WdfSpinLockAcquire (only through WdfInterruptAcquireLock)",
                s->describe());
  }
  requireAtMostDispatch(I, "WdfSpinLockAcquire");
  if (s->held) {
    I.violation(s->holder == I.current ? "spin lock acquired again by its holder"
                                       : "spin lock acquired while another context holds it",
                s->describe());
  }
  if (I.heldSpinLocks > 0) {
    I.violation("spin locks nested: a spin lock acquired while another is held", s->describe());
  }
  s->held = true;
  s->holder = I.current;
  s->holderDepth = I.current->frames.size();
  s->savedIrql = I.irql;
  if (I.irql < DISPATCH_LEVEL) I.irql = DISPATCH_LEVEL;
  ++I.heldSpinLocks;
}

void WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
  Impl& I = current();
  SpinLockObj* s = I.as<SpinLockObj>(SpinLock, ObjKind::SpinLock, "WdfSpinLockRelease");
  if (!s->held) I.violation("spin lock released while not held", s->describe());
  if (s->holder != I.current || s->holderDepth != I.current->frames.size()) {
    I.violation("spin lock released by another routine than the one that acquired it",
                s->describe());
  }
  s->held = false;
  s->holder = nullptr;
  --I.heldSpinLocks;
  I.lowerIrql(s->savedIrql);
}

// --- interrupts --------------------------------------------------------------------------------

NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                            PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt) {
  Impl& I = current();
  I.requirePassive("WdfInterruptCreate");
  DeviceObj* d = I.as<DeviceObj>(Device, ObjKind::Device, "WdfInterruptCreate");
  setOut<WDFINTERRUPT>(Interrupt, nullptr);
  // Framework 1.9 creates interrupts only while the device is added, before
  // it starts, and always as children of the device.
  if (!I.inDeviceAdd) {
    I.violation("WdfInterruptCreate outside EvtDriverDeviceAdd (this framework version creates "
                "interrupts only there, before the device is started)",
                d->describe());
  }
  if (Attributes != nullptr && Attributes->ParentObject != nullptr) {
    I.violation("WdfInterruptCreate with a ParentObject in its attributes (this framework version "
                "allows none: the device is the parent)",
                d->describe());
  }
  if (auto f = I.fault(Fault::WdfInterruptCreate)) return *f;
  if (Configuration == nullptr || Interrupt == nullptr || Configuration->EvtInterruptIsr == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  LockGroup* group = nullptr;
  if (Configuration->SpinLock != nullptr) {
    SpinLockObj* s = I.as<SpinLockObj>(Configuration->SpinLock, ObjKind::SpinLock, "WdfInterruptCreate");
    if (s->interruptGroup == nullptr) {
      I.lockGroups.push_back(std::make_unique<LockGroup>());
      s->interruptGroup = I.lockGroups.back().get();
    }
    group = s->interruptGroup;
  } else {
    I.lockGroups.push_back(std::make_unique<LockGroup>());
    group = I.lockGroups.back().get();
  }
  WDF_OBJECT_ATTRIBUTES attrs;
  PWDF_OBJECT_ATTRIBUTES use = nullptr;
  if (Attributes != nullptr) {
    attrs = *Attributes;
    attrs.ParentObject = nullptr;
    use = &attrs;
  }
  InterruptObj* in = I.create<InterruptObj>(d, use);
  in->device = d;
  in->config = *Configuration;
  in->group = group;
  group->members.push_back(in);
  d->interrupts.push_back(in);
  *Interrupt = reinterpret_cast<WDFINTERRUPT>(in);
  return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
  Impl& I = current();
  InterruptObj* in = I.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptQueueDpcForIsr");
  if (in->config.EvtInterruptDpc == nullptr) {
    I.violation("WdfInterruptQueueDpcForIsr for an interrupt without a DPC", in->describe());
  }
  if (in->dpcQueued) return FALSE;
  I.queueDpc(DpcEntry{in, nullptr});
  if (I.irql < DISPATCH_LEVEL) I.runDpcs();  // queued from below dispatch: it runs at once
  return TRUE;
}

void WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) {
  Impl& I = current();
  InterruptObj* in = I.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptAcquireLock");
  LockGroup* g = in->group;
  if (!in->connected) {
    I.violation("WdfInterruptAcquireLock while the interrupts are disconnected (before D0 entry "
                "has connected them, or after they were disconnected for D0 exit)",
                in->describe());
  }
  if (g->held) {
    I.violation(g->holder == I.current ? "interrupt lock acquired again by its holder (or in its ISR)"
                                       : "interrupt lock acquired while another context holds it",
                in->describe());
  }
  if (I.irql > g->syncIrql) {
    I.violation("WdfInterruptAcquireLock above the interrupt's IRQL", in->describe());
  }
  g->held = true;
  g->holder = I.current;
  g->holderDepth = I.current->frames.size();
  g->savedIrql = I.irql;
  I.irql = g->syncIrql;
  ++I.heldInterruptLocks;
}

void WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) {
  Impl& I = current();
  InterruptObj* in = I.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptReleaseLock");
  LockGroup* g = in->group;
  if (!g->held) I.violation("interrupt lock released while not held", in->describe());
  const bool inIsr = !I.current->frames.empty() &&
                     std::strcmp(I.current->frames.back().kind, "ISR") == 0 &&
                     g->holderDepth == I.current->frames.size();
  if (inIsr || g->holder != I.current || g->holderDepth != I.current->frames.size()) {
    I.violation("interrupt lock released by a routine that did not acquire it with WdfInterruptAcquireLock",
                in->describe());
  }
  g->held = false;
  g->holder = nullptr;
  --I.heldInterruptLocks;
  I.lowerIrql(g->savedIrql);
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
  Impl& I = current();
  InterruptObj* in = I.as<InterruptObj>(Interrupt, ObjKind::Interrupt, "WdfInterruptGetDevice");
  return reinterpret_cast<WDFDEVICE>(in->device);
}

// --- queues -------------------------------------------------------------------------------------

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfIoQueueCreate");
  DeviceObj* d = I.as<DeviceObj>(Device, ObjKind::Device, "WdfIoQueueCreate");
  setOut<WDFQUEUE>(Queue, nullptr);
  if (auto f = I.fault(Fault::WdfIoQueueCreate)) return *f;
  if (Config == nullptr) return STATUS_INVALID_PARAMETER;
  if (Config->DispatchType <= WdfIoQueueDispatchInvalid ||
      Config->DispatchType >= WdfIoQueueDispatchMax) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Config->DefaultQueue && d->defaultQueue != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  QueueObj* q = I.create<QueueObj>(d, QueueAttributes);
  q->device = d;
  q->config = *Config;
  q->powerManaged = Config->PowerManaged != WdfFalse;
  d->queues.push_back(q);
  if (Config->DefaultQueue) d->defaultQueue = q;
  setOut(Queue, reinterpret_cast<WDFQUEUE>(q));
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
  Impl& I = current();
  QueueObj* q = I.as<QueueObj>(Queue, ObjKind::Queue, "WdfIoQueueGetDevice");
  return reinterpret_cast<WDFDEVICE>(q->device);
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfIoQueueRetrieveNextRequest");
  QueueObj* q = I.as<QueueObj>(Queue, ObjKind::Queue, "WdfIoQueueRetrieveNextRequest");
  setOut<WDFREQUEST>(OutRequest, nullptr);
  if (auto f = I.fault(Fault::WdfIoQueueRetrieveNextRequest)) return *f;
  if (OutRequest == nullptr) return STATUS_INVALID_PARAMETER;
  // Manual and sequential queues hand out requests this way; parallel ones not.
  if (q->config.DispatchType == WdfIoQueueDispatchParallel) return STATUS_INVALID_DEVICE_STATE;
  if (!I.queueDelivers(q)) return STATUS_WDF_PAUSED;
  if (q->waiting.empty()) return STATUS_NO_MORE_ENTRIES;
  RequestObj* r = q->waiting.front();
  q->waiting.pop_front();
  I.takeOwnership(r);
  r->queue = q;
  *OutRequest = reinterpret_cast<WDFREQUEST>(r);
  return STATUS_SUCCESS;
}

// --- requests and memory ----------------------------------------------------------------------------

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfRequestForwardToIoQueue");
  RequestObj* r = ownedRequest(I, Request, "WdfRequestForwardToIoQueue");
  QueueObj* q = I.as<QueueObj>(DestinationQueue, ObjKind::Queue, "WdfRequestForwardToIoQueue");
  if (auto f = I.fault(Fault::WdfRequestForwardToIoQueue)) return *f;
  if (q == r->queue || (r->file != nullptr && q->device != r->file->device)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (r->presentedBy != nullptr) {
    r->presentedBy->presented = nullptr;
    r->presentedBy = nullptr;
    I.dispatchPending = true;
  }
  I.enqueue(q, r);
  return STATUS_SUCCESS;
}

static NTSTATUS retrieveBuffer(Impl& I, WDFREQUEST Request, size_t minimum, PVOID* Buffer,
                               size_t* Length, bool output, const char* function, Fault fault) {
  RequestObj* r = ownedRequest(I, Request, function);
  I.requireNoDriverLock(function, r);
  requireAtMostDispatch(I, function);
  setOut<PVOID>(Buffer, nullptr);
  setOut<size_t>(Length, 0);
  if (auto f = I.fault(fault)) return *f;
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
  return retrieveBuffer(current(), Request, MinimumRequiredLength, Buffer, Length, false,
                        "WdfRequestRetrieveInputBuffer", Fault::WdfRequestRetrieveInputBuffer);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                        PVOID* Buffer, size_t* Length) {
  return retrieveBuffer(current(), Request, MinimumRequiredSize, Buffer, Length, true,
                        "WdfRequestRetrieveOutputBuffer", Fault::WdfRequestRetrieveOutputBuffer);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
  Impl& I = current();
  RequestObj* r = ownedRequest(I, Request, "WdfRequestRetrieveOutputMemory");
  I.requireNoDriverLock("WdfRequestRetrieveOutputMemory", r);
  requireAtMostDispatch(I, "WdfRequestRetrieveOutputMemory");
  setOut<WDFMEMORY>(Memory, nullptr);
  if (auto f = I.fault(Fault::WdfRequestRetrieveOutputMemory)) return *f;
  if (Memory == nullptr) return STATUS_INVALID_PARAMETER;
  if (r->type == RequestObj::Type::Create) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->type == RequestObj::Type::DeviceControl && METHOD_FROM_CTL_CODE(r->code) == METHOD_NEITHER) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (r->outLength == 0) return STATUS_BUFFER_TOO_SMALL;
  MemoryObj* m = I.create<MemoryObj>(r, nullptr);
  m->buffer = r->outputPointer();
  m->size = r->outLength;
  *Memory = reinterpret_cast<WDFMEMORY>(m);
  return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset,
                                 PVOID Buffer, size_t NumBytesToCopyFrom) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfMemoryCopyFromBuffer");
  MemoryObj* m = I.as<MemoryObj>(DestinationMemory, ObjKind::Memory, "WdfMemoryCopyFromBuffer");
  if (auto f = I.fault(Fault::WdfMemoryCopyFromBuffer)) return *f;
  if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (DestinationOffset > m->size || NumBytesToCopyFrom > m->size - DestinationOffset) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(m->buffer + DestinationOffset, Buffer, NumBytesToCopyFrom);
  return STATUS_SUCCESS;
}

static void completeRequest(WDFREQUEST Request, NTSTATUS Status, const ULONG_PTR* Information,
                            const char* function) {
  Impl& I = current();
  auto it = I.known.find(Request);
  if (it != I.known.end() && it->second->kind == ObjKind::Request && !it->second->alive) {
    I.violation(std::string(function) + ": request completed a second time", it->second->describe());
  }
  RequestObj* r = ownedRequest(I, Request, function);
  I.requireNoDriverLock(function, r);
  requireAtMostDispatch(I, function);
  I.complete(r, Status, Information != nullptr ? *Information : r->information, function);
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
  completeRequest(Request, Status, nullptr, "WdfRequestComplete");
}

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
  completeRequest(Request, Status, &Information, "WdfRequestCompleteWithInformation");
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
  Impl& I = current();
  FileObj* f = I.as<FileObj>(FileObject, ObjKind::FileObject, "WdfFileObjectGetDevice");
  return reinterpret_cast<WDFDEVICE>(f->device);
}

// --- work items ----------------------------------------------------------------------------------

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfWorkItemCreate");
  setOut<WDFWORKITEM>(WorkItem, nullptr);
  requireParent(I, Attributes, "WdfWorkItemCreate");
  if (auto f = I.fault(Fault::WdfWorkItemCreate)) return *f;
  if (Config == nullptr || Config->EvtWorkItemFunc == nullptr || WorkItem == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  WorkItemObj* w = I.create<WorkItemObj>(nullptr, Attributes);
  w->config = *Config;
  *WorkItem = reinterpret_cast<WDFWORKITEM>(w);
  return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfWorkItemEnqueue");
  WorkItemObj* w = I.as<WorkItemObj>(WorkItem, ObjKind::WorkItem, "WdfWorkItemEnqueue");
  if (w->queued) return;  // queued and not started yet: one run covers both
  w->queued = true;
  I.workQueue.push_back(w);
  if (I.worker == nullptr) I.startWorker();
  I.makeReady(I.worker);
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
  Impl& I = current();
  WorkItemObj* w = I.as<WorkItemObj>(WorkItem, ObjKind::WorkItem, "WdfWorkItemGetParentObject");
  return w->parent;
}

// --- timers --------------------------------------------------------------------------------------

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                        WDFTIMER* Timer) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfTimerCreate");
  setOut<WDFTIMER>(Timer, nullptr);
  requireParent(I, Attributes, "WdfTimerCreate");
  if (auto f = I.fault(Fault::WdfTimerCreate)) return *f;
  if (Config == nullptr || Config->EvtTimerFunc == nullptr || Timer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  TimerObj* t = I.create<TimerObj>(nullptr, Attributes);
  t->config = *Config;
  *Timer = reinterpret_cast<WDFTIMER>(t);
  return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
  Impl& I = current();
  requireAtMostDispatch(I, "WdfTimerStart");
  TimerObj* t = I.as<TimerObj>(Timer, ObjKind::Timer, "WdfTimerStart");
  const bool wasQueued = t->scheduled;
  ++t->token;
  const uint64_t due = I.dueInstant(DueTime);  // absolute: system time, past ones due now
  t->dueAt = due;
  t->scheduled = true;
  Event ev;
  ev.kind = Event::Kind::Timer;
  ev.timer = t;
  ev.token = t->token;
  I.schedule(due, std::move(ev));
  return wasQueued ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
  Impl& I = current();
  TimerObj* t = I.as<TimerObj>(Timer, ObjKind::Timer, "WdfTimerStop");
  if (Wait) {
    I.requirePassive("WdfTimerStop(Wait = TRUE)");
  } else {
    requireAtMostDispatch(I, "WdfTimerStop");
  }
  // TRUE only if the timer itself was in the timer queue (not yet expired,
  // or periodic). A callback already queued still runs; with Wait the queued
  // DPCs are flushed before the call returns.
  const bool wasQueued = t->scheduled;
  ++t->token;
  t->scheduled = false;
  if (Wait && t->dpcQueued) I.runDpcs(true);
  return wasQueued ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer) {
  Impl& I = current();
  TimerObj* t = I.as<TimerObj>(Timer, ObjKind::Timer, "WdfTimerGetParentObject");
  return t->parent;
}

// --- resource lists -----------------------------------------------------------------------------------

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
  Impl& I = current();
  ResListObj* l = I.as<ResListObj>(List, ObjKind::ResList, "WdfCmResourceListGetCount");
  return ULONG(l->entries.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
  Impl& I = current();
  ResListObj* l = I.as<ResListObj>(List, ObjKind::ResList, "WdfCmResourceListGetDescriptor");
  if (Index >= l->entries.size() || !l->present[Index]) return nullptr;
  return &l->entries[Index];
}

}  // extern "C"
