// The Plug and Play and power manager: loading the driver, adding the
// device, prepare and release hardware, D0 entry and exit with the
// interrupts connected between them, and removal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "objects.h"

namespace vek::host {

class Scheduler;
class Interrupts;
class Verifier;
class IoManager;

class PnpPower {
 public:
  PnpPower(Scheduler& scheduler, Interrupts& interrupts, Verifier& verifier, Objects& objects,
           IoManager& io)
      : sched_(scheduler),
        interrupts_(interrupts),
        verifier_(verifier),
        objects_(objects),
        io_(io) {}

  Platform::DriverEntryFn driverEntry = nullptr;
  // Told when the device's hardware gets power (prepare hardware, D0
  // entry) and loses it (after D0 exit): the port bus and the board.
  std::function<void(bool powered)> powerChanged;
  ResourceLists resources;
  bool inDeviceAdd = false;  // EvtDriverDeviceAdd is running
  // The application's part of the next sleep, resume, stop or rebalance:
  // run on the caller's thread while the transition runs on the PnP context.
  std::function<void()> application;

  NTSTATUS addDevice();
  NTSTATUS start();
  NTSTATUS sleep();
  NTSTATUS resume();
  NTSTATUS stop();
  NTSTATUS rebalance();
  std::vector<std::u16string> interfacePaths() const;

 private:
  NTSTATUS transition(NTSTATUS (PnpPower::*body)());
  NTSTATUS sleepNow();
  NTSTATUS resumeNow();
  NTSTATUS stopNow();
  NTSTATUS rebalanceNow();
  void settle();
  NTSTATUS prepareAndPowerUp(DeviceObj* dev);
  NTSTATUS powerDownForRemoval(DeviceObj* dev);
  void releaseHardware(DeviceObj* dev);
  void postInterruptsEnabled(DeviceObj* dev, WDF_POWER_DEVICE_STATE from);
  void restartQueues(DeviceObj* dev);
  void preInterruptsDisabled(DeviceObj* dev, WDF_POWER_DEVICE_STATE to);
  void removeDevice(DeviceObj* dev);
  void checkNoThreadOutlives(DeviceObj* dev);
  void setPowered(bool powered);

  Scheduler& sched_;
  Interrupts& interrupts_;
  Verifier& verifier_;
  Objects& objects_;
  IoManager& io_;
  bool driverLoaded_ = false;
};

}  // namespace vek::host
