/*
 * Fetches a request's buffer and, if that fails, completes the request with the status; after TRUE
 * the request is still open and the handler has to complete it.
 */
#include "control/request_checks.h"

BOOLEAN RetrieveInputOrComplete(WDFREQUEST request, size_t minimum, PVOID* buffer)
{
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, minimum, buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN RetrieveOutputOrComplete(WDFREQUEST request, size_t minimum, PVOID* buffer)
{
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, minimum, buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return FALSE;
    }
    return TRUE;
}
