// The poll interrupt, the board's 1 ms tick. Not built yet: the service
// routine claims the interrupt and services only the digitizer.
#include "digitizer/digitizer.h"
#include "events/events.h"

_Use_decl_annotations_
BOOLEAN Vek310PollISR(WDFINTERRUPT Interrupt, ULONG MessageID)
{
    PFDO_DATA fdoData = FdoGetData(WdfInterruptGetDevice(Interrupt));

    UNREFERENCED_PARAMETER(MessageID);

    if (ReadUCharAcquire(&fdoData->deviceOpen) && ReadUCharNoFence(&fdoData->digitizer.digitizerEnable)) {
        Digitizer_PollService(fdoData);
    }
    return TRUE;
}

_Use_decl_annotations_
VOID Vek310PollDPC(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject)
{
    UNREFERENCED_PARAMETER(Interrupt);
    UNREFERENCED_PARAMETER(AssociatedObject);
}
