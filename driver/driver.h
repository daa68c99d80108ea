// Entry points and framework callbacks of the driver, one declaration each.
// The framework and the loader call them through C linkage, and a
// pageable-code pragma names only functions with C linkage.
#pragma once

#include "driver/fdo_data.h"

extern "C" _IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);

// The Plug and Play and power callbacks and the file callbacks run at
// passive level, one at a time.
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DRIVER_DEVICE_ADD Vek310EvtDeviceAdd;

extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_PREPARE_HARDWARE Vek310EvtDevicePrepareHardware;
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_RELEASE_HARDWARE Vek320EvtDeviceReleaseHardware;
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_D0_ENTRY Vek310EvtDeviceD0Entry;
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_D0_EXIT Vek310EvtDeviceD0Exit;
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED Vek320EvtDeviceD0EntryPostInterruptsEnabled;
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED Vek320EvtDeviceD0ExitPreInterruptsDisabled;

extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_DEVICE_FILE_CREATE Vek310EvtDeviceFileCreate;
extern "C" _IRQL_requires_max_(PASSIVE_LEVEL)
EVT_WDF_FILE_CLOSE Vek310EvtFileClose;

// From the first D0 entry, before the framework connects the interrupts.
_IRQL_requires_max_(PASSIVE_LEVEL)
void Vek310InitHardware(WDFDEVICE Device);
// Both LED banks written 0 (boards of 2015 and later).
_IRQL_requires_max_(PASSIVE_LEVEL)
void VekClearLedBanks(PFDO_DATA fdoData);
