// The one-second supervision timer. Not built yet: the callback does nothing.
#include "events/events.h"

_Use_decl_annotations_
VOID Vek310EvtTimerFunc(WDFTIMER Timer)
{
    UNREFERENCED_PARAMETER(Timer);
}
