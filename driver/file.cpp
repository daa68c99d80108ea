// File open and close. The device is exclusive, so an open starts one period
// of use by one client: it resets all event and digitizer state and switches
// the event machinery on; close switches it off and clears the outputs.
#include "board/board_io.h"
#include "board/registers.h"
#include "control/write_requests.h"
#include "driver/driver.h"
#include "events/app_buffer.h"
#include "events/events.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, Vek310EvtDeviceFileCreate)
#endif

#define SUPERVISION_PERIOD_MS 1000

extern "C" _Use_decl_annotations_
VOID Vek310EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    PFDO_DATA fdoData = FdoGetData(Device);
    WRITE_REQUEST outputsOn;

    UNREFERENCED_PARAMETER(FileObject);
    PAGED_CODE();

    DbgPrint("VEK310 Vek310EvtDeviceFileCreate\n");

    // deviceOpen is still 0: the service routines do no event work on the
    // state being reset.
    InitializeEventState(fdoData);

    // Bits 5-7 of the output register go on at the next poll tick.
    outputsOn.registerOffset = VEK_REG_OUTPUT;
    outputsOn.andMask = 0xFF;
    outputsOn.orMask = 0xE0;
    QueueWriteRequest(fdoData, outputsOn);

    // A release store: a service routine that sees the device open (with an
    // acquire load) also sees the state reset above.
    WriteUCharRelease(&fdoData->deviceOpen, 1);
    // The deferred routines store the same value under appBufferLock.
    WriteNoFence16(&fdoData->keepAliveCountdown, KEEP_ALIVE_TICKS);
    WdfTimerStart(fdoData->supervisionTimer, WDF_REL_TIMEOUT_IN_MS(SUPERVISION_PERIOD_MS));

    WdfRequestComplete(Request, STATUS_SUCCESS);
}

extern "C" _Use_decl_annotations_
VOID Vek310EvtFileClose(WDFFILEOBJECT FileObject)
{
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PFDO_DATA fdoData = FdoGetData(device);
    CHAR volatile* hardware = (CHAR volatile*)&fdoData->hardwarePowered;
    // A close while the device sleeps finds a board without power: the D0
    // entry that follows initialises it, LEDs and RF outputs off. A D0 exit
    // on the PnP manager's thread that starts after this mark waits for the
    // writes below; one that cleared the power bit first leaves them out.
    BOOLEAN powered = (InterlockedOr8(hardware, HARDWARE_CLOSE_AT_BOARD) & HARDWARE_POWERED) != 0;

    if (powered && fdoData->boardVersion > 0) {
        VekClearLedBanks(fdoData);
    }

    WriteUCharNoFence(&fdoData->deviceOpen, 0);
    WdfTimerStop(fdoData->supervisionTimer, TRUE);

    // Directly: portShadow[1] keeps its image, and the next write through
    // the shadow restores it.
    if (powered) {
        VekRegWrite8(fdoData, VEK_REG_RF_OUTPUTS, 0);
    }
    InterlockedAnd8(hardware, HARDWARE_CLEAR_CLOSE_AT_BOARD);

    DbgPrint("VEK310 Vek310EvtFileClose\n");
}
