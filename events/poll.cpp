// The poll interrupt, the board's 1 ms tick. Not built yet: the service
// routine claims the interrupt and does nothing else.
#include "events/events.h"

_Use_decl_annotations_
BOOLEAN Vek310PollISR(WDFINTERRUPT Interrupt, ULONG MessageID)
{
    UNREFERENCED_PARAMETER(Interrupt);
    UNREFERENCED_PARAMETER(MessageID);
    return TRUE;
}

_Use_decl_annotations_
VOID Vek310PollDPC(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject)
{
    UNREFERENCED_PARAMETER(Interrupt);
    UNREFERENCED_PARAMETER(AssociatedObject);
}
