// Entry points and framework callbacks of the driver, one declaration each.
// The framework and the loader call them through C linkage, and a
// pageable-code pragma names only functions with C linkage.
#pragma once

#include "driver/fdo_data.h"

extern "C" NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);

extern "C" EVT_WDF_DRIVER_DEVICE_ADD Vek310EvtDeviceAdd;

extern "C" EVT_WDF_DEVICE_PREPARE_HARDWARE Vek310EvtDevicePrepareHardware;
extern "C" EVT_WDF_DEVICE_RELEASE_HARDWARE Vek320EvtDeviceReleaseHardware;
extern "C" EVT_WDF_DEVICE_D0_ENTRY Vek310EvtDeviceD0Entry;
extern "C" EVT_WDF_DEVICE_D0_EXIT Vek310EvtDeviceD0Exit;

extern "C" EVT_WDF_DEVICE_FILE_CREATE Vek310EvtDeviceFileCreate;
extern "C" EVT_WDF_FILE_CLOSE Vek310EvtFileClose;

void Vek310InitHardware(WDFDEVICE Device);
// Both LED banks written 0 (boards of 2015 and later).
void VekClearLedBanks(PFDO_DATA fdoData);
