// The Plug and Play and power manager: DriverEntry and device add, prepare
// hardware and D0 entry with the interrupts connected after it, D0 exit
// after they are disconnected, release hardware, and removal.
#include "pnp_power.h"

#include <cstring>

#include "interrupts.h"
#include "io_manager.h"
#include "scheduler.h"
#include "tsan.h"
#include "verifier.h"

namespace vek::host {

namespace {

// How often removal looks again for an open or close that has not ended.
constexpr uint64_t kRemoveLockPollNs = 1000;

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
    case ResourceDescriptor::Type::Dma: d.u.Dma.Channel = ULONG(r.start); break;
  }
  return d;
}

}  // namespace

// Between two callbacks the machine settles: on the caller's thread it runs
// what is due now; on the PnP context the other contexts go on meanwhile.
void PnpPower::settle() { sched_.settleHere(sched_.now()); }

// Sleep, resume, stop and rebalance run their callbacks on the PnP context
// when the machine interleaves (more processors, a seed) or the application
// has its part to play meanwhile; otherwise on the caller's thread.
NTSTATUS PnpPower::transition(NTSTATUS (PnpPower::*body)()) {
  std::function<void()> app = std::move(application);
  application = nullptr;
  if (!app && !sched_.transitionsOnPnpContext()) return (this->*body)();
  NTSTATUS st = STATUS_SUCCESS;
  sched_.runTransition([&] { st = (this->*body)(); }, app);
  return st;
}

NTSTATUS PnpPower::sleep() { return transition(&PnpPower::sleepNow); }
NTSTATUS PnpPower::resume() { return transition(&PnpPower::resumeNow); }
NTSTATUS PnpPower::stop() { return transition(&PnpPower::stopNow); }
NTSTATUS PnpPower::rebalance() { return transition(&PnpPower::rebalanceNow); }

void PnpPower::setPowered(bool powered) {
  if (powerChanged) powerChanged(powered);
}

NTSTATUS PnpPower::prepareAndPowerUp(DeviceObj* dev) {
  setPowered(true);  // D0 uninitialised: prepare hardware may touch it
  if (dev->raw != nullptr) objects_.deleteObject(dev->raw);
  if (dev->translated != nullptr) objects_.deleteObject(dev->translated);
  dev->raw = objects_.create<ResListObj>(dev, nullptr);
  dev->translated = objects_.create<ResListObj>(dev, nullptr);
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
    st = sched_.callPnp("EvtDevicePrepareHardware",
                        reinterpret_cast<const void*>(cb.EvtDevicePrepareHardware), [&] {
                          return cb.EvtDevicePrepareHardware(
                              dh, reinterpret_cast<WDFCMRESLIST>(dev->raw),
                              reinterpret_cast<WDFCMRESLIST>(dev->translated));
                        });
    settle();
  }
  if (NT_SUCCESS(st) && cb.EvtDeviceD0Entry != nullptr) {
    st = sched_.callPnp("EvtDeviceD0Entry", reinterpret_cast<const void*>(cb.EvtDeviceD0Entry),
                        [&] { return cb.EvtDeviceD0Entry(dh, WdfPowerDeviceD3Final); });
    settle();
  }
  if (!NT_SUCCESS(st)) {
    // A failed start: the framework releases the hardware and the device goes.
    setPowered(false);
    releaseHardware(dev);
    removeDevice(dev);
    return st;
  }
  interrupts_.connectInterrupts(dev);
  dev->pnp = DeviceObj::Pnp::Started;
  postInterruptsEnabled(dev, WdfPowerDeviceD3Final);
  restartQueues(dev);
  return STATUS_SUCCESS;
}

// The framework's callbacks on either side of the interrupts' connection:
// after they are connected at D0 entry, before they are disconnected at D0
// exit (the device still in D0, its interrupts still delivered).
void PnpPower::postInterruptsEnabled(DeviceObj* dev, WDF_POWER_DEVICE_STATE from) {
  auto fn = dev->init.pnp.EvtDeviceD0EntryPostInterruptsEnabled;
  if (fn == nullptr) return;
  sched_.callPnp("EvtDeviceD0EntryPostInterruptsEnabled", reinterpret_cast<const void*>(fn),
                 [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), from); });
  settle();
}

// The framework restarts the power-managed queues last on the way up, after
// EvtDeviceD0EntryPostInterruptsEnabled: a request that waited through a
// sleep or a start is presented only then.
void PnpPower::restartQueues(DeviceObj* dev) {
  tsanRelease(&dev->queuesStopped);  // the queues start after D0 entry (io_manager.cpp)
  dev->queuesStopped = false;
  sched_.requestDispatch();
}

void PnpPower::preInterruptsDisabled(DeviceObj* dev, WDF_POWER_DEVICE_STATE to) {
  auto fn = dev->init.pnp.EvtDeviceD0ExitPreInterruptsDisabled;
  if (fn == nullptr) return;
  sched_.callPnp("EvtDeviceD0ExitPreInterruptsDisabled", reinterpret_cast<const void*>(fn),
                 [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), to); });
  settle();
}

void PnpPower::releaseHardware(DeviceObj* dev) {
  const auto& cb = dev->init.pnp;
  if (cb.EvtDeviceReleaseHardware != nullptr) {
    WDFDEVICE dh = reinterpret_cast<WDFDEVICE>(dev);
    sched_.callPnp("EvtDeviceReleaseHardware",
                   reinterpret_cast<const void*>(cb.EvtDeviceReleaseHardware), [&] {
                     return cb.EvtDeviceReleaseHardware(
                         dh, reinterpret_cast<WDFCMRESLIST>(dev->translated));
                   });
    settle();
  }
  if (dev->raw != nullptr) objects_.deleteObject(dev->raw);
  if (dev->translated != nullptr) objects_.deleteObject(dev->translated);
  dev->raw = dev->translated = nullptr;
  dev->pnp = DeviceObj::Pnp::Stopped;
}

// A system thread of the driver still alive when its device goes would run
// on in code and memory that are gone (the real system bug-checks): report
// it before anything is freed. The thread never runs again; it is ended with
// the platform.
void PnpPower::checkNoThreadOutlives(DeviceObj* dev) {
  if (const Ctx* t = sched_.liveSystemThread()) {
    verifier_.violation(
        "a system thread still runs when its device is removed (release hardware "
        "must wait for it to end)",
        t->name + " of " + dev->describe());
  }
}

void PnpPower::removeDevice(DeviceObj* dev) {
  // The remove lock: an open or close the application has under way ends
  // before the device goes.
  while (io_.fileCallsInFlight > 0) sched_.settleHere(sched_.now() + kRemoveLockPollNs);
  checkNoThreadOutlives(dev);
  interrupts_.disconnectInterrupts(dev);
  io_.purgeQueues(dev);
  io_.deviceRemoved(dev);
  objects_.deleteObject(dev);
  if (objects_.device == dev) objects_.device = nullptr;
}

std::vector<std::u16string> PnpPower::interfacePaths() const {
  if (objects_.device == nullptr) return {};
  return objects_.device->interfaces;
}

NTSTATUS PnpPower::addDevice() {
  if (!driverLoaded_) {
    if (driverEntry == nullptr) return STATUS_UNSUCCESSFUL;
    static _DRIVER_OBJECT driverObject{0};
    static WCHAR path[] = {'\\', 'R', 'E', 'G',  'I', 'S', 'T', 'R', 'Y', '\\', 'M',  'A', 'C', 'H',
                           'I',  'N', 'E', '\\', 'S', 'Y', 'S', 'T', 'E', 'M',  '\\', 'C', 'u', 'r',
                           'r',  'e', 'n', 't',  'C', 'o', 'n', 't', 'r', 'o',  'l',  'S', 'e', 't',
                           '\\', 'S', 'e', 'r',  'v', 'i', 'c', 'e', 's', '\\', 'V',  'e', 'k', 0};
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, path);
    auto entry = driverEntry;
    NTSTATUS st = sched_.callPnp("DriverEntry", reinterpret_cast<const void*>(entry),
                                 [&] { return entry(&driverObject, &registryPath); });
    settle();
    if (!NT_SUCCESS(st)) {
      if (objects_.driver != nullptr) objects_.deleteObject(objects_.driver);
      objects_.driver = nullptr;
      return st;
    }
    if (objects_.driver == nullptr) return STATUS_UNSUCCESSFUL;
    driverLoaded_ = true;
  }
  if (objects_.device == nullptr) {
    if (objects_.driver->config.EvtDriverDeviceAdd == nullptr) return STATUS_UNSUCCESSFUL;
    WDFDEVICE_INIT init;
    auto add = objects_.driver->config.EvtDriverDeviceAdd;
    inDeviceAdd = true;
    NTSTATUS st = STATUS_SUCCESS;
    try {
      st = sched_.callPnp("EvtDriverDeviceAdd", reinterpret_cast<const void*>(add),
                          [&] { return add(reinterpret_cast<WDFDRIVER>(objects_.driver), &init); });
    } catch (...) {
      inDeviceAdd = false;
      throw;
    }
    inDeviceAdd = false;
    settle();
    if (!NT_SUCCESS(st)) {
      if (objects_.device != nullptr) removeDevice(objects_.device);
      return st;
    }
    if (objects_.device == nullptr) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PnpPower::start() {
  NTSTATUS st = addDevice();
  if (!NT_SUCCESS(st)) return st;
  verifier_.checkStopped();
  if (objects_.device->pnp == DeviceObj::Pnp::Started ||
      objects_.device->pnp == DeviceObj::Pnp::Sleeping) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  st = prepareAndPowerUp(objects_.device);
  settle();
  return st;
}

NTSTATUS PnpPower::sleepNow() {
  if (objects_.device == nullptr || objects_.device->pnp != DeviceObj::Pnp::Started)
    return STATUS_INVALID_DEVICE_STATE;
  DeviceObj* dev = objects_.device;
  io_.drainPowerManagedQueues(dev);
  preInterruptsDisabled(dev, WdfPowerDeviceD3);
  interrupts_.disconnectInterrupts(dev);
  dev->pnp = DeviceObj::Pnp::Sleeping;
  NTSTATUS st = STATUS_SUCCESS;
  if (dev->init.pnp.EvtDeviceD0Exit != nullptr) {
    auto fn = dev->init.pnp.EvtDeviceD0Exit;
    st = sched_.callPnp("EvtDeviceD0Exit", reinterpret_cast<const void*>(fn),
                        [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), WdfPowerDeviceD3); });
  }
  setPowered(false);
  settle();
  return st;
}

NTSTATUS PnpPower::resumeNow() {
  if (objects_.device == nullptr || objects_.device->pnp != DeviceObj::Pnp::Sleeping)
    return STATUS_INVALID_DEVICE_STATE;
  DeviceObj* dev = objects_.device;
  NTSTATUS st = STATUS_SUCCESS;
  setPowered(true);
  if (dev->init.pnp.EvtDeviceD0Entry != nullptr) {
    auto fn = dev->init.pnp.EvtDeviceD0Entry;
    st = sched_.callPnp("EvtDeviceD0Entry", reinterpret_cast<const void*>(fn),
                        [&] { return fn(reinterpret_cast<WDFDEVICE>(dev), WdfPowerDeviceD3); });
  }
  if (NT_SUCCESS(st)) {
    interrupts_.connectInterrupts(dev);
    dev->pnp = DeviceObj::Pnp::Started;
    postInterruptsEnabled(dev, WdfPowerDeviceD3);
    restartQueues(dev);
  }
  settle();
  return st;
}

NTSTATUS PnpPower::powerDownForRemoval(DeviceObj* dev) {
  NTSTATUS st = STATUS_SUCCESS;
  if (dev->pnp == DeviceObj::Pnp::Started || dev->pnp == DeviceObj::Pnp::Sleeping) {
    const bool wasOn = dev->pnp == DeviceObj::Pnp::Started;
    if (wasOn) io_.drainPowerManagedQueues(dev);
    if (wasOn) preInterruptsDisabled(dev, WdfPowerDeviceD3Final);
    interrupts_.disconnectInterrupts(dev);
    if (wasOn && dev->init.pnp.EvtDeviceD0Exit != nullptr) {
      auto fn = dev->init.pnp.EvtDeviceD0Exit;
      st = sched_.callPnp("EvtDeviceD0Exit", reinterpret_cast<const void*>(fn), [&] {
        return fn(reinterpret_cast<WDFDEVICE>(dev), WdfPowerDeviceD3Final);
      });
      settle();
    }
    setPowered(false);
    releaseHardware(dev);
  }
  return st;
}

NTSTATUS PnpPower::stopNow() {
  if (objects_.device == nullptr) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS st = powerDownForRemoval(objects_.device);
  removeDevice(objects_.device);
  settle();
  return st;
}

NTSTATUS PnpPower::rebalanceNow() {
  if (objects_.device == nullptr || objects_.device->pnp != DeviceObj::Pnp::Started)
    return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS st = powerDownForRemoval(objects_.device);
  settle();
  return st;
}

}  // namespace vek::host
