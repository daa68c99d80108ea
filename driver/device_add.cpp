// Device add: the whole object graph of one board.
//
// Every step that can fail prints its own message and returns its status at
// once; the framework then deletes whatever was created under the device.
// Nothing here touches the board: its port windows are only known at
// prepare hardware.
#include "control/control.h"
#include "driver/driver.h"
#include "events/events.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, Vek310EvtDeviceAdd)
#endif

static const GUID VekDeviceInterfaceGuid = VEK_DEVICE_INTERFACE_GUID_INIT;

// Both names must stay arrays: device add takes their sizeof as the byte length, and on a pointer
// that would give the pointer's size instead.
static const WCHAR VekDeviceNameBuffer[] = VEK_DEVICE_NAME_W;
static const WCHAR VekSymbolicLinkBuffer[] = VEK_SYMBOLIC_LINK_NAME_W;

// A counted string over a constant buffer, its length without the NUL.
static UNICODE_STRING ConstUnicodeString(const WCHAR* buffer, USHORT bytesWithNul)
{
    // Length leaves out the two bytes of the NUL, MaximumLength keeps them: L"AB" occupies 6 bytes
    // and gives Length 4 and MaximumLength 6. The string only points at the caller's buffer, so
    // that buffer must outlive its use; the cast drops const merely to fit the field's type.
    UNICODE_STRING string;
    string.Length = (USHORT)(bytesWithNul - sizeof(WCHAR));
    string.MaximumLength = bytesWithNul;
    string.Buffer = (PWCH)buffer;
    return string;
}

// The framework calls these in a fixed order. On the way up: prepare hardware, D0 entry,
// interrupts connected, post-interrupts-enabled. On the way down: pre-interrupts-disabled,
// interrupts disconnected, D0 exit, release hardware. Work that needs live interrupts therefore
// belongs in the two interrupt-related callbacks, not in D0 entry or exit.
static void RegisterPnpPowerCallbacks(PWDFDEVICE_INIT deviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = Vek310EvtDevicePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = Vek320EvtDeviceReleaseHardware;
    callbacks.EvtDeviceD0Entry = Vek310EvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = Vek310EvtDeviceD0Exit;
    callbacks.EvtDeviceD0EntryPostInterruptsEnabled = Vek320EvtDeviceD0EntryPostInterruptsEnabled;
    callbacks.EvtDeviceD0ExitPreInterruptsDisabled = Vek320EvtDeviceD0ExitPreInterruptsDisabled;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &callbacks);
}

static void RegisterFileObjectCallbacks(PWDFDEVICE_INIT deviceInit)
{
    WDF_FILEOBJECT_CONFIG fileConfig;

    // The third callback, cleanup, is left out, so the end of a handle is seen only in the close
    // callback.
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, Vek310EvtDeviceFileCreate, Vek310EvtFileClose,
                               WDF_NO_EVENT_CALLBACK);
    WdfDeviceInitSetFileObjectConfig(deviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);
}

// The lifecycle fields and the start values that must hold before the
// hardware is started and the first handle is opened.
static void SetDeviceStartValues(PFDO_DATA fdoData, WDFDEVICE device)
{
    // Until file create stores 1 here, the service routines do no event work, even if interrupts
    // are already arriving.
    fdoData->deviceOpen = 0;
    fdoData->device = device;

    fdoData->lastPollInputs = 0;
    // The all-ones start value differs from the zero-filled context, so it has to be stored
    // explicitly.
    fdoData->lastPollRawInputs = 0xFFFFFFFF;
    fdoData->lastPollOutputs = 0;

    // Only the driver's own count of the wipers is set, for both segments: gain and threshold at
    // 50, null at 0. The potentiometers can't be read back, so this count is the only record of
    // where they stand.
    for (int segment = 0; segment < 2; segment++) {
        fdoData->potPosition[0][segment] = 50;
        fdoData->potPosition[1][segment] = 50;
        fdoData->potPosition[2][segment] = 0;
    }
    fdoData->rfControlMask = 0;
}

// A lock of this device, parented to it: a lock made without attributes
// belongs to the driver and would outlive every removed device.
static NTSTATUS CreateDeviceSpinLock(WDFDEVICE device, WDFSPINLOCK* spinLock)
{
    WDF_OBJECT_ATTRIBUTES attributes;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    return WdfSpinLockCreate(&attributes, spinLock);
}

// Creates one interrupt object that uses the caller's lock. Device add passes the same irqLock
// three times, so the service routines of A, B and poll exclude one another and may share rings,
// counters and the register image.
static NTSTATUS CreateInterrupt(WDFDEVICE device, PFN_WDF_INTERRUPT_ISR isr, PFN_WDF_INTERRUPT_DPC dpc,
                                WDFSPINLOCK irqLock, WDFINTERRUPT* interrupt)
{
    WDF_INTERRUPT_CONFIG config;

    WDF_INTERRUPT_CONFIG_INIT(&config, isr, dpc);
    // Without this the framework would give each interrupt a lock of its own, and holding
    // interruptA's lock would no longer keep out the poll routine.
    config.SpinLock = irqLock;
    return WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, interrupt);
}

// Builds one queue that receives requests and two that only store them. The configuration record
// is initialised afresh for each queue, so no callback of the first carries over to the others.
static NTSTATUS CreateQueues(WDFDEVICE device, PFDO_DATA fdoData)
{
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDFQUEUE controlQueue;
    NTSTATUS status;

    // Sequential dispatch presents the next request only after the current one has been completed
    // or forwarded. Control requests thus never overlap, and a read that has to wait must be moved
    // to readQueue or it would block everything behind it.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoDeviceControl = Vek310EvtIoDeviceControl;
    queueConfig.EvtIoRead = Vek310EvtIoRead;
    // The framework completes zero-length reads itself, so the read callback never sees one.
    queueConfig.AllowZeroLengthRequests = FALSE;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &controlQueue);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfIoQueueCreate (control queue) failed (0x%x\n", status);
        return status;
    }

    // A manual queue has no callbacks: requests stay in it until the driver retrieves them, and
    // the framework handles cancellation while they wait.
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.AllowZeroLengthRequests = FALSE;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &fdoData->readQueue);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfIoQueueCreate (read queue) failed (0x%x\n", status);
        return status;
    }

    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.AllowZeroLengthRequests = FALSE;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &fdoData->digitizerQueue);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfIoQueueCreate (digitizer queue) failed (0x%x\n", status);
    }
    // Success and failure of the last queue both leave here; the caller only passes the status on.
    return status;
}

// The work item and the timer share one attribute record whose parent is
// the device read back from the context.
static NTSTATUS CreateWorkItemAndTimer(PFDO_DATA fdoData)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_WORKITEM_CONFIG workItemConfig;
    WDF_TIMER_CONFIG timerConfig;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // SetDeviceStartValues must have stored the device handle before this, otherwise both objects
    // would be created with a NULL parent.
    attributes.ParentObject = fdoData->device;

    WDF_WORKITEM_CONFIG_INIT(&workItemConfig, ReadWorkItem);
    workItemConfig.AutomaticSerialization = TRUE;
    status = WdfWorkItemCreate(&workItemConfig, &attributes, &fdoData->readWorkItem);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfWorkItemCreate failed (0x%x)\n", status);
        return status;
    }

    // Creating the timer does not start it. The 1000 ms period matters to the fields counted in
    // timer ticks: a keepAliveCountdown of 5 lasts about 5 s.
    WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, Vek310EvtTimerFunc, 1000);
    timerConfig.AutomaticSerialization = TRUE;
    // Zero tolerance keeps the system from delaying the ticks to group them with other timers.
    timerConfig.TolerableDelay = 0;
    status = WdfTimerCreate(&timerConfig, &attributes, &fdoData->supervisionTimer);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfTimerCreate failed (0x%x)\n", status);
        return status;
    }
    DbgPrint("Vek310EvtDeviceAdd DONE %d\n", status);
    return status;
}

// The order of steps is binding: settings on DeviceInit come before WdfDeviceCreate, the context
// is usable only after it, both digitizer locks precede the event state, irqLock precedes the
// interrupts, and the device handle is stored before the work item and timer are made.
extern "C" _Use_decl_annotations_
NTSTATUS Vek310EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    WDF_OBJECT_ATTRIBUTES fdoAttributes;
    UNICODE_STRING deviceName;
    UNICODE_STRING symbolicLink;
    WDFDEVICE device;
    WDFSPINLOCK irqLock;
    PFDO_DATA fdoData;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(Driver);
    PAGED_CODE();

    DbgPrint("VEK310 Vek310EvtDeviceAdd\n");

    RegisterPnpPowerCallbacks(DeviceInit);
    DbgPrint("WdfDeviceInitSetPnpPowerEventCallbacks\n");

    // Attaching the context type here is what gives FdoGetData a record to return once the device
    // exists.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fdoAttributes, FDO_DATA);

    RegisterFileObjectCallbacks(DeviceInit);

    deviceName = ConstUnicodeString(VekDeviceNameBuffer, sizeof(VekDeviceNameBuffer));
    status = WdfDeviceInitAssignName(DeviceInit, &deviceName);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfDeviceInitAssignName FAILED\n");
        return status;
    }

    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_VEK);
    // One open handle at a time: a second open fails, so the reset done at every open can't
    // disturb another application's session.
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);

    // On success the framework takes over DeviceInit and sets the pointer to NULL, so no
    // WdfDeviceInit call may follow this line.
    status = WdfDeviceCreate(&DeviceInit, &fdoAttributes, &device);
    // The pointer keeps its value when creation fails, so this message comes just before the one
    // with the status.
    if (DeviceInit != NULL) {
        DbgPrint("VEK310 WdfDeviceCreate: deviceInit not NULL\n");
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfDeviceCreate failed (0x%lx)\n", status);
        return status;
    }

    symbolicLink = ConstUnicodeString(VekSymbolicLinkBuffer, sizeof(VekSymbolicLinkBuffer));
    status = WdfDeviceCreateSymbolicLink(device, &symbolicLink);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfDeviceCreateSymbolicLink failed (0x%lx)\n", status);
        return status;
    }

    fdoData = FdoGetData(device);

    status = CreateDeviceSpinLock(device, &fdoData->digitizer.fifoSpinLock);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK320 WdfSpinLockCreate fifoSpinLock failed (0x%x)\n", status);
        return status;
    }

    status = CreateDeviceSpinLock(device, &fdoData->digitizer.DigiStatsSpinLock);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfSpinLockCreate (DigiStatsSpinLock) failed (0x%x)\n", status);
        return status;
    }

    // The digitizer initialisation inside takes fifoSpinLock.
    InitializeEventState(fdoData);

    // Runs after InitializeEventState, so where both set a field, the values stored here are the
    // ones that remain.
    SetDeviceStartValues(fdoData, device);

    // The handle stays in a local variable because later code reaches this lock through the
    // interrupt objects, not directly.
    status = CreateDeviceSpinLock(device, &irqLock);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK320 WdfSpinLockCreate irqLock failed (0x%x)\n", status);
        return status;
    }

    // The framework hands out the device's interrupt resources in the order of creation, so A, B
    // and poll must be created in this sequence; swapping two would connect routines to the wrong
    // lines.
    status = CreateInterrupt(device, Vek310ISR, Vek310DPC, irqLock, &fdoData->interruptA);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfInterruptCreate (A) failed (0x%x)\n", status);
        return status;
    }
    DbgPrint("VEK310 WdfInterruptCreate (A) OK\n");

    status = CreateInterrupt(device, Vek310ISR, Vek310DPC, irqLock, &fdoData->interruptB);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfInterruptCreate (B) failed (0x%x)\n", status);
        return status;
    }
    DbgPrint("VEK310 WdfInterruptCreate (B) OK\n");

    status = CreateInterrupt(device, Vek310PollISR, Vek310PollDPC, irqLock, &fdoData->interruptPoll);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfInterruptCreate (Poll) failed (0x%x)\n", status);
        return status;
    }
    DbgPrint("VEK310 WdfInterruptCreate (Poll) OK\n");

    // The framework enables the interface only once the device has started, so applications can't
    // find the board through it while the remaining queues and locks are still being created.
    status = WdfDeviceCreateDeviceInterface(device, &VekDeviceInterfaceGuid, NULL);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfDeviceCreateDeviceInterface failed (0x%x\n", status);
        return status;
    }
    DbgPrint("VEK310 WdfDeviceCreateDeviceInterface OK (0x%x\n", status);

    status = CreateQueues(device, fdoData);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The two ring locks are separate because the rings run in opposite directions, records to the
    // application and register updates to the board; neither side has to wait for the other.
    status = CreateDeviceSpinLock(device, &fdoData->appBufferLock);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfSpinLockCreate (appBufferLock) failed (0x%x)\n", status);
        return status;
    }

    status = CreateDeviceSpinLock(device, &fdoData->appWriteRequestBufferLock);
    if (!NT_SUCCESS(status)) {
        DbgPrint("VEK310 WdfSpinLockCreate (appWriteRequestBufferLock) failed (0x%x)\n", status);
        return status;
    }

    return CreateWorkItemAndTimer(fdoData);
}
