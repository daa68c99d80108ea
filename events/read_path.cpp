// Read requests: each completed read returns exactly one EVENT_RECORD, the
// oldest in the application buffer. A read that finds none waits in
// readQueue until ReadWorkItem, which the producers enqueue, serves it.
//
// A record counts as taken once it leaves the buffer, so the output buffer
// is always retrieved first: a failed retrieval loses no record.
#include "driver/ring_index.h"
#include "events/events.h"

static BOOLEAN AppBufferHasRecord(PFDO_DATA fdoData)
{
    WdfSpinLockAcquire(fdoData->appBufferLock);
    BOOLEAN hasRecord = fdoData->appBufferReadIndex != fdoData->appBufferWriteIndex;
    WdfSpinLockRelease(fdoData->appBufferLock);
    return hasRecord;
}

// Copies the oldest record out under the lock, so a producer that wraps the
// buffer cannot change a record being delivered.
static BOOLEAN TakeRecord(PFDO_DATA fdoData, PEVENT_RECORD record)
{
    BOOLEAN taken = FALSE;

    WdfSpinLockAcquire(fdoData->appBufferLock);
    if (fdoData->appBufferReadIndex != fdoData->appBufferWriteIndex) {
        *record = fdoData->appBuffer[fdoData->appBufferReadIndex];
        fdoData->appBufferReadIndex = RingNextIndex(fdoData->appBufferReadIndex, APP_EVENT_BUFFER_SIZE);
        if (fdoData->appBufferCurrentDepth > 0) {
            fdoData->appBufferCurrentDepth--;
        }
        taken = TRUE;
    }
    WdfSpinLockRelease(fdoData->appBufferLock);
    return taken;
}

static void DeliverRecord(PFDO_DATA fdoData, WDFREQUEST request, PVOID buffer, const EVENT_RECORD* record)
{
    if (record->kind == EVENT_KIND_WHEEL_A || record->kind == EVENT_KIND_WHEEL_B) {
        // Both read callbacks may deliver at the same time.
        InterlockedIncrement((volatile LONG*)&fdoData->wheelRecordsDelivered);
    }
    *(PEVENT_RECORD)buffer = *record;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(EVENT_RECORD));
}

extern "C" _Use_decl_annotations_
VOID Vek310EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PFDO_DATA fdoData;
    EVENT_RECORD record;
    PVOID buffer;
    NTSTATUS status;

    if (Length < sizeof(EVENT_RECORD)) {
        WdfRequestComplete(Request, STATUS_BUFFER_TOO_SMALL);
        return;
    }

    fdoData = FdoGetData(WdfIoQueueGetDevice(Queue));

    status = WdfRequestRetrieveOutputBuffer(Request, sizeof(EVENT_RECORD), &buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        DbgPrint("Vek310EvtIoRead: fail read %ld\n", status);
        return;
    }

    if (!TakeRecord(fdoData, &record)) {
        status = WdfRequestForwardToIoQueue(Request, fdoData->readQueue);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
            return;
        }
        // A record that arrived after the take may have had its work item
        // run on another processor before the request was parked, finding
        // readQueue empty: look again, or the read waits for the next event.
        if (AppBufferHasRecord(fdoData)) {
            WdfWorkItemEnqueue(fdoData->readWorkItem);
        }
        return;
    }

    DeliverRecord(fdoData, Request, buffer, &record);
}

// Serves every parked read for which a record waits: the framework runs one
// work item for several enqueues, so one run must finish all that is queued.
extern "C" _Use_decl_annotations_
VOID ReadWorkItem(WDFWORKITEM WorkItem)
{
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    PFDO_DATA fdoData = FdoGetData(device);

    while (AppBufferHasRecord(fdoData)) {
        WDFREQUEST request;
        EVENT_RECORD record;
        PVOID buffer;

        NTSTATUS status = WdfIoQueueRetrieveNextRequest(fdoData->readQueue, &request);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_NO_MORE_ENTRIES) {
                DbgPrint("ReadWorkItem: status = %lu\n", status);
            }
            return;
        }

        status = WdfRequestRetrieveOutputBuffer(request, sizeof(EVENT_RECORD), &buffer, NULL);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            DbgPrint("ReadWorkItem (fail)         %ld\n", status);
            continue;
        }

        // A direct read may have taken the record since the check.
        if (!TakeRecord(fdoData, &record)) {
            DbgPrint("ReadWorkItem (null)\n");
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
            return;
        }

        DeliverRecord(fdoData, request, buffer, &record);
    }
}
