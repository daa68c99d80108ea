// Wheel and poll interrupts. Not built yet: the service routines claim the
// interrupt and do nothing else.
#include "events/events.h"

_Use_decl_annotations_
BOOLEAN Vek310ISR(WDFINTERRUPT Interrupt, ULONG MessageID)
{
    UNREFERENCED_PARAMETER(Interrupt);
    UNREFERENCED_PARAMETER(MessageID);
    return TRUE;
}

_Use_decl_annotations_
VOID Vek310DPC(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject)
{
    UNREFERENCED_PARAMETER(Interrupt);
    UNREFERENCED_PARAMETER(AssociatedObject);
}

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
