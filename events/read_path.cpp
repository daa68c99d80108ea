// Read requests. Not built yet: a read completes at once with no record.
#include "events/events.h"

_Use_decl_annotations_
VOID Vek310EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Length);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
}

_Use_decl_annotations_
VOID ReadWorkItem(WDFWORKITEM WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
}
