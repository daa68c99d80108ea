// Driver load: register with the framework, device add as the only callback.
#include "driver/driver.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(INIT, DriverEntry)
#endif

extern "C" NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    NTSTATUS status;

    DbgPrint("VEK310 DriverEntry: build %s %s\n", __DATE__, __TIME__);

    // The framework calls the registered callback once for each board it is given, so nothing
    // belonging to a single board is set up here.
    WDF_DRIVER_CONFIG_INIT(&config, Vek310EvtDeviceAdd);

    status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 DriverEntry: WdfDriverCreate failed (0x%x\n", status);
    }
    // A failure status makes the system unload the driver again.
    return status;
}
