// Hardware start and stop: the port windows, the harvest thread, and the
// board initialisation at the first power-up.
#include <ntifs.h>  // ZwWaitForSingleObject; before anything that brings <ntddk.h>

#include "board/board_io.h"
#include "board/registers.h"
#include "digitizer/digitizer.h"
#include "digitizer/potentiometers.h"
#include "driver/driver.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, Vek310EvtDevicePrepareHardware)
#endif

static void NoteInterrupt(PCM_PARTIAL_RESOURCE_DESCRIPTOR raw, PCM_PARTIAL_RESOURCE_DESCRIPTOR translated)
{
    DbgPrint("VEK: Interrupt (xlt): Level: 0x%0x, Vector: 0x%0x, Affinity: 0x%0x\n",
             translated->u.Interrupt.Level, translated->u.Interrupt.Vector,
             (ULONG)translated->u.Interrupt.Affinity);
    if (raw != NULL) {
        DbgPrint("VEK: Interrupt (raw):Level: 0x%0x, Vector: 0x%0x, Affinity: 0x%0x\n",
                 raw->u.Interrupt.Level, raw->u.Interrupt.Vector, (ULONG)raw->u.Interrupt.Affinity);
    }
}

// The register window and the FPGA window are told apart by their raw
// start; the stored base and length come from the translated descriptor.
static void FindPortWindows(PFDO_DATA fdoData, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated)
{
    BOOLEAN foundRegisters = FALSE;
    BOOLEAN foundFpga = FALSE;
    ULONG count = WdfCmResourceListGetCount(resourcesTranslated);

    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = WdfCmResourceListGetDescriptor(resourcesRaw, i);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = WdfCmResourceListGetDescriptor(resourcesTranslated, i);

        if (translated == NULL) {
            DbgPrint("VEK310 WdfCmResourceListGetDescriptor returned NULL\n");
            continue;
        }

        switch (translated->Type) {
        case CmResourceTypePort: {
            ULONG rawStart = raw != NULL ? raw->u.Port.Start.LowPart : 0;
            if (rawStart == VEK_REG_WINDOW_RAW_START) {
                fdoData->portBaseAddress = translated->u.Port.Start.LowPart;
                fdoData->portLength = translated->u.Port.Length;
                foundRegisters = TRUE;
                DbgPrint("Vek310EvtDevicePrepareHardware fdoData->portBaseAddress = 0x%x\n",
                         fdoData->portBaseAddress);
            } else if (rawStart == VEK_FPGA_WINDOW_RAW_START) {
                fdoData->fpgaBaseAddress = translated->u.Port.Start.LowPart;
                fdoData->fpgaLength = translated->u.Port.Length;
                foundFpga = TRUE;
                DbgPrint("Vek310EvtDevicePrepareHardware fdoData->fpgaBaseAddress = 0x%x\n",
                         fdoData->fpgaBaseAddress);
            }
            break;
        }
        case CmResourceTypeInterrupt:
            NoteInterrupt(raw, translated);
            break;
        default:
            DbgPrint("VEK310 WdfCmResourceListGetDescriptor: %d\n", translated->Type);
            break;
        }
    }

    // Without a window the board routines leave that window's ports alone.
    if (!foundRegisters) {
        DbgPrint("VEK310 Vek310EvtDevicePrepareHardware: no register window at raw 0x%x, base stays 0x%x\n",
                 VEK_REG_WINDOW_RAW_START, fdoData->portBaseAddress);
    }
    if (!foundFpga) {
        DbgPrint("VEK310 Vek310EvtDevicePrepareHardware: no FPGA window at raw 0x%x, base stays 0x%x\n",
                 VEK_FPGA_WINDOW_RAW_START, fdoData->fpgaBaseAddress);
    }
}

// A thread whose object could not be referenced has nothing to stop it by
// later: ask it to end now and wait for it through its handle.
static void StopUnreferencedThread(PFDO_DATA fdoData)
{
    NT_ASSERT(fdoData->harvestThreadHandle != NULL);

    WriteUCharNoFence(&fdoData->harvestThreadStop, 1);
    NTSTATUS waitStatus = ZwWaitForSingleObject(fdoData->harvestThreadHandle, FALSE, NULL);
    if (!NT_SUCCESS(waitStatus)) {
        DbgPrint("VEK320 - waiting for the unreferenced harvest thread failed (0x%x)\n", waitStatus);
    }
}

static NTSTATUS StartHarvestThread(PFDO_DATA fdoData)
{
    NTSTATUS status;

    // A stop followed by a new start must get a working thread again; it
    // samples only once the interrupts are connected.
    WriteUCharNoFence(&fdoData->harvestThreadStop, 0);
    InterlockedExchange(&fdoData->harvestPaused, 1);
    // The board has power from here (the device is in its uninitialised
    // D0): the thread's first reset may reach it. A close's mark stays.
    InterlockedOr8((CHAR volatile*)&fdoData->hardwarePowered, HARDWARE_POWERED);

    // A kernel handle: prepare hardware need not run in the system process.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&fdoData->harvestThreadHandle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                  Digitizer_HarvestThread, fdoData);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = ObReferenceObjectByHandle(fdoData->harvestThreadHandle, THREAD_ALL_ACCESS, *PsThreadType,
                                       KernelMode, &fdoData->harvestThread, NULL);
    if (!NT_SUCCESS(status)) {
        fdoData->harvestThread = NULL;
        StopUnreferencedThread(fdoData);
    }
    ZwClose(fdoData->harvestThreadHandle);
    fdoData->harvestThreadHandle = NULL;
    return status;
}

extern "C" _Use_decl_annotations_
NTSTATUS Vek310EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                        WDFCMRESLIST ResourcesTranslated)
{
    PFDO_DATA fdoData = FdoGetData(Device);
    NTSTATUS status;

    PAGED_CODE();

    DbgPrint("Vek310EvtDevicePrepareHardware V20\n");

    for (ULONG i = 0; i < PORT_SHADOW_SIZE; i++) {
        fdoData->portShadow[i] = 0;
    }

    FindPortWindows(fdoData, ResourcesRaw, ResourcesTranslated);

    status = StartHarvestThread(fdoData);
    if (NT_SUCCESS(status)) {
        DbgPrint("VEK320 - Successfully started digitizer harvesting thread\n");
    } else {
        DbgPrint("VEK320 - ERROR: unable to start the digitizer harvesting thread!!\n");
    }

    DbgPrint("Vek310EvtDevicePrepareHardware done(%ld)\n", status);
    return status;
}

static void WriteViaShadow(PFDO_DATA fdoData, ULONG offset, UCHAR value)
{
    fdoData->portShadow[offset] = value;
    VekRegWriteShadow(fdoData, offset);
}

static void IdentifyBoard(PFDO_DATA fdoData)
{
    fdoData->boardVersion = VEK_BOARD_VERSION_UNKNOWN;
    fdoData->fpgaRevision = -1;
    fdoData->driverVersionMajor = DRIVER_VERSION_MAJOR;
    fdoData->driverVersionMinor = DRIVER_VERSION_MINOR;
    fdoData->driverVersionBuild = DRIVER_VERSION_BUILD;

    // The numbering is not chronological: the 2016 board is 1, the 2015 board 2.
    switch (fdoData->portShadow[VEK_REG_VERSION]) {
    case 0x01:
        fdoData->boardVersion = VERSION_VEK320_2016;
        DbgPrint("VEK Version: VERSION_VEK320_2016\n");
        break;
    case 0x6F:
        fdoData->boardVersion = VERSION_ORIGINAL_VEK;
        DbgPrint("VEK Version: VERSION_ORIGINAL_VEK\n");
        break;
    case 0x90:
        fdoData->boardVersion = VERSION_2015_VEK310;
        DbgPrint("VEK Version: VERSION_2015_VEK310\n");
        break;
    default:
        DbgPrint("VEK Version: No Idea!: 0x%lx\n", (ULONG)fdoData->portShadow[VEK_REG_VERSION]);
        break;
    }

    if (fdoData->boardVersion == VERSION_VEK320_2016 || fdoData->boardVersion == VERSION_2015_VEK310) {
        fdoData->fpgaRevision = VekRegRead8(fdoData, VEK_REG_FPGA_REVISION);
        DbgPrint("VEK FPGA rev: %d\n", fdoData->fpgaRevision);
        DbgPrint("VEK Driver version: %d.%d.%d\n", fdoData->driverVersionMajor, fdoData->driverVersionMinor,
                 fdoData->driverVersionBuild);
    }
}

// Bank 0 and bank 1 written 0. The value written to 0x17 is the byte read
// here with only bit 5 changed, so bank 1 stays selected.
void VekClearLedBanks(PFDO_DATA fdoData)
{
    UCHAR control = VekRegRead8(fdoData, VEK_REG_CONTROL17);
    VekRegWrite8(fdoData, VEK_REG_CONTROL17, (UCHAR)(control & ~0x20));
    VekRegWrite8(fdoData, VEK_REG_LED_DATA, 0);
    VekRegWrite8(fdoData, VEK_REG_CONTROL17, (UCHAR)(control | 0x20));
    VekRegWrite8(fdoData, VEK_REG_LED_DATA, 0);
}

// Two pulses on 0x07, written directly so portShadow[7] keeps the version byte.
static void ResetClockAtInit(PFDO_DATA fdoData)
{
    static const UCHAR pulses[] = {1, 0, 1, 0};
    for (ULONG i = 0; i < sizeof(pulses); i++) {
        VekRegWrite8(fdoData, VEK_REG_VERSION, pulses[i]);
        KeStallExecutionProcessor(6);
    }
}

static void DiscardClockLatchBytes(PFDO_DATA fdoData)
{
    static const UCHAR offsets[] = {0x0C, 0x0D, 0x0E, 0x0F, 0x08, 0x09, 0x0A, 0x0B};
    for (ULONG i = 0; i < sizeof(offsets); i++) {
        (void)VekRegRead8(fdoData, offsets[i]);
    }
}

void Vek310InitHardware(WDFDEVICE Device)
{
    PFDO_DATA fdoData = FdoGetData(Device);

    DbgPrint("Vek310InitHardware: base 0x%lx\n", fdoData->portBaseAddress);
    fdoData->lastIrqTimestamp = 0;
    fdoData->lastInputChangeBits = 0;
    fdoData->lastInputChangeTimestamp = 0;

    VekRegWrite8(fdoData, VEK_REG_FPGA_REVISION, 0x91);
    VekRegWrite8(fdoData, VEK_REG_VERSION, 0x90);
    fdoData->portShadow[VEK_REG_FPGA_REVISION] = VekRegRead8(fdoData, VEK_REG_FPGA_REVISION);
    fdoData->portShadow[VEK_REG_VERSION] = VekRegRead8(fdoData, VEK_REG_VERSION);

    IdentifyBoard(fdoData);

    DbgPrint("VEK  base address: 0x%lx, %lu\n", fdoData->portBaseAddress, fdoData->portLength);
    DbgPrint("FPGA base address: 0x%lx, %lu\n", fdoData->fpgaBaseAddress, fdoData->fpgaLength);

    VekRegWrite8(fdoData, VEK_REG_POT_CONTROL, 0xF0);
    KeStallExecutionProcessor(1);
    WriteViaShadow(fdoData, VEK_REG_POT_CONTROL, 0xF3);

    WriteViaShadow(fdoData, VEK_REG_RF_OUTPUTS, 0);
    WriteViaShadow(fdoData, VEK_REG_IO2, 0);

    Pot_DeselectAll(fdoData);

    WriteViaShadow(fdoData, VEK_REG_OUTPUT, 0xE1);
    WriteViaShadow(fdoData, VEK_REG_OUTPUT, (UCHAR)(fdoData->portShadow[VEK_REG_OUTPUT] & ~0x01));
    KeStallExecutionProcessor(6);

    ResetClockAtInit(fdoData);
    DiscardClockLatchBytes(fdoData);

    Pot_CenterAll(fdoData);

    if (fdoData->boardVersion > 0) {
        VekClearLedBanks(fdoData);
    }

    WriteViaShadow(fdoData, VEK_REG_IO2, (UCHAR)(fdoData->portShadow[VEK_REG_IO2] | 0x30));

    VekFpgaWrite8(fdoData, VEK_FPGA_REG4, 0x92);
    VekFpgaWrite8(fdoData, VEK_FPGA_REG0, 0x8F);
    VekFpgaWrite8(fdoData, VEK_FPGA_REG1, 0xAD);

    DbgPrint("Exit: Vek310InitHardware\n");
}

// The board sits on a bus that loses power in D3: after a sleep it answers
// as at power-on. It is initialised as at the first start, then given back
// what the driver had set while the device was in use: the potentiometer
// positions, the output register, the two setting bits of 0x17 that the
// write requests keep in its image (bit 1, and bit 2: the clock rate; the
// bank and byte selects are set again at each use) and the sample rate of
// a running digitizer, so that a recording goes on after the resume.
#define CONTROL17_SETTINGS 0x06
static void Vek310RestoreHardware(WDFDEVICE Device)
{
    PFDO_DATA fdoData = FdoGetData(Device);
    SHORT positions[3][2];
    UCHAR output = fdoData->portShadow[VEK_REG_OUTPUT];
    UCHAR control17 = fdoData->portShadow[VEK_REG_CONTROL17];
    UCHAR rate = fdoData->portShadow[VEK_REG_DIG_RATE];

    RtlCopyMemory(positions, fdoData->potPosition, sizeof(positions));
    Vek310InitHardware(Device);

    for (ULONG pot = 0; pot < 3; pot++) {
        if (pot == POT_NULL && fdoData->boardVersion == VERSION_ORIGINAL_VEK) {
            continue;
        }
        for (ULONG segment = 0; segment < 2; segment++) {
            if (fdoData->potPosition[pot][segment] != positions[pot][segment]) {
                fdoData->potPosition[pot][segment] = positions[pot][segment];
                Pot_SetPosition(fdoData, pot, segment, positions[pot][segment]);
            }
        }
    }
    WriteViaShadow(fdoData, VEK_REG_OUTPUT, output);
    UCHAR control = VekRegRead8(fdoData, VEK_REG_CONTROL17);
    control = (UCHAR)((control & ~CONTROL17_SETTINGS) | (control17 & CONTROL17_SETTINGS));
    VekRegWrite8(fdoData, VEK_REG_CONTROL17, control);
    if (rate != 0) {
        WriteViaShadow(fdoData, VEK_REG_DIG_RATE, rate);
    }
}

extern "C" _Use_decl_annotations_
NTSTATUS Vek310EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PFDO_DATA fdoData = FdoGetData(Device);

    DbgPrint("VEK: Enter Vek310EvtDeviceD0Entry\n");

    if (PreviousState == WdfPowerDeviceD3Final) {
        DbgPrint("VEK: initial power on, initializing hardware");
        Vek310InitHardware(Device);
    } else {
        DbgPrint("VEK: D0 entry from a low-power state, the board lost its registers: initializing hardware again "
                 "and restoring the settings in use");
        Vek310RestoreHardware(Device);
    }
    InterlockedOr8((CHAR volatile*)&fdoData->hardwarePowered, HARDWARE_POWERED);

    DbgPrint("VEK: Exit Vek310EvtDeviceD0Entry\n");
    return STATUS_SUCCESS;
}

// No close writes the board from here on; one that began while it still
// had power ends its writes first (the board keeps its power until D0 exit
// returns).
#define CLOSE_AT_BOARD_STEP (-100LL) /* 10 us, relative, 100 ns units */

static void VekWaitForCloseAtBoard(PFDO_DATA fdoData)
{
    CHAR volatile* hardware = (CHAR volatile*)&fdoData->hardwarePowered;
    LARGE_INTEGER step;

    step.QuadPart = CLOSE_AT_BOARD_STEP;
    if ((InterlockedAnd8(hardware, HARDWARE_CLEAR_POWERED) & HARDWARE_CLOSE_AT_BOARD) == 0) {
        return;
    }
    DbgPrint("VEK310 Vek310EvtDeviceD0Exit: waiting for the close to finish with the board\n");
    while ((InterlockedOr8(hardware, 0) & HARDWARE_CLOSE_AT_BOARD) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

extern "C" _Use_decl_annotations_
NTSTATUS Vek310EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PFDO_DATA fdoData = FdoGetData(Device);

    DbgPrint("Enter Vek310EvtDeviceD0Exit: targetState = 0x%d\n", TargetState);
    VekWaitForCloseAtBoard(fdoData);
    WriteViaShadow(fdoData, VEK_REG_IO2, 0);
    WriteViaShadow(fdoData, VEK_REG_RF_OUTPUTS, 0);
    DbgPrint("Exit Vek310EvtDeviceD0Exit: targetState = 0x%d\n", TargetState);
    return STATUS_SUCCESS;
}

// Sampling needs the poll interrupt's lock: it may go on once the
// interrupts are connected.
extern "C" _Use_decl_annotations_
NTSTATUS Vek320EvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PFDO_DATA fdoData = FdoGetData(Device);

    UNREFERENCED_PARAMETER(PreviousState);
    PAGED_CODE();
    InterlockedExchange(&fdoData->harvestPaused, 0);
    return STATUS_SUCCESS;
}

// Before the interrupts go, the harvest thread stops sampling and any pass
// under way ends (a burst and its stall: a few ms). The recording mode is
// kept: sampling goes on after the next D0 entry. The bound is measured on
// the performance counter: each 1 ms step ends on a clock tick (15.625 ms
// by default), so a count of steps would wait far longer than it says.
#define HARVEST_PAUSE_STEP (-10000LL) /* 1 ms, relative, 100 ns units */
#define HARVEST_PAUSE_LIMIT_MS 1000

static BOOLEAN HarvestPassUnderWay(PFDO_DATA fdoData)
{
    return InterlockedCompareExchange(&fdoData->harvestSampling, 0, 0) != 0;
}

extern "C" _Use_decl_annotations_
NTSTATUS Vek320EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PFDO_DATA fdoData = FdoGetData(Device);
    LARGE_INTEGER step;

    UNREFERENCED_PARAMETER(TargetState);
    PAGED_CODE();
    InterlockedExchange(&fdoData->harvestPaused, 1);
    step.QuadPart = HARVEST_PAUSE_STEP;
    LARGE_INTEGER frequency;
    const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONGLONG limit = frequency.QuadPart * HARVEST_PAUSE_LIMIT_MS / 1000;
    while (HarvestPassUnderWay(fdoData)) {
        if (KeQueryPerformanceCounter(NULL).QuadPart - start >= limit) {
            break;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    if (HarvestPassUnderWay(fdoData)) {
        DbgPrint("VEK320 - harvest pass still running at D0 exit\n");
    }
    return STATUS_SUCCESS;
}

extern "C" _Use_decl_annotations_
NTSTATUS Vek320EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    PFDO_DATA fdoData = FdoGetData(Device);

    UNREFERENCED_PARAMETER(ResourcesTranslated);

    DbgPrint("Vek320EvtDeviceReleaseHardware started\n");

    if (fdoData->harvestThread != NULL) {
        WriteUCharNoFence(&fdoData->harvestThreadStop, 1);
        NTSTATUS status = KeWaitForSingleObject(fdoData->harvestThread, Executive, KernelMode, FALSE, NULL);
        if (status == STATUS_SUCCESS) {
            DbgPrint("VEK320 - Harvest thread successfully quit\n");
        }
        ObDereferenceObject(fdoData->harvestThread);
        fdoData->harvestThread = NULL;
    }

    DbgPrint("Vek320EvtDeviceReleaseHardware done\n");
    return STATUS_SUCCESS;
}
