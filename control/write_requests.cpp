#include "control/write_requests.h"

void QueueWriteRequest(PFDO_DATA fdoData, WRITE_REQUEST request)
{
    WdfSpinLockAcquire(fdoData->appWriteRequestBufferLock);

    USHORT index = fdoData->appWriteRequestWriteIndex;
    USHORT next = (USHORT)((index + 1) % APP_WRITE_REQUEST_BUFFER_SIZE);
    // The consumer moves the read index under the interrupt lock; a stale
    // read of it here can only make the ring look fuller than it is.
    if (next == ReadUShortAcquire(&fdoData->appWriteRequestReadIndex)) {
        fdoData->appWriteRequestDropCount++;
    } else {
        fdoData->appWriteRequestBuffer[index] = request;
        // The consumer reads the index before the entry: publish the entry first.
        WriteUShortRelease(&fdoData->appWriteRequestWriteIndex, next);
    }

    WdfSpinLockRelease(fdoData->appWriteRequestBufferLock);
}
