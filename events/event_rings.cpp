#include "events/event_rings.h"

BOOLEAN AppendToAppBuffer(PFDO_DATA fdoData, const EVENT_RECORD* record, PLONG newHighMark)
{
    BOOLEAN appended = FALSE;
    LONG raisedMark = -1;

    WdfSpinLockAcquire(fdoData->appBufferLock);
    USHORT slot = fdoData->appBufferWriteIndex;
    USHORT next = (USHORT)((slot + 1) % APP_EVENT_BUFFER_SIZE);
    if (next == fdoData->appBufferReadIndex) {
        fdoData->appBufferDropCount++;
    } else {
        fdoData->appBuffer[slot] = *record;
        fdoData->appBufferWriteIndex = next;
        fdoData->appBufferCurrentDepth++;
        if (fdoData->appBufferCurrentDepth > fdoData->appBufferHighMark) {
            fdoData->appBufferHighMark = fdoData->appBufferCurrentDepth;
            raisedMark = fdoData->appBufferHighMark;
        }
        fdoData->keepAliveCountdown = KEEP_ALIVE_TICKS;
        appended = TRUE;
    }
    WdfSpinLockRelease(fdoData->appBufferLock);

    if (newHighMark != NULL) {
        *newHighMark = raisedMark;
    }
    return appended;
}
