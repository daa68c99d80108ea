#include "control/write_requests.h"

#include "driver/ring_index.h"

void QueueWriteRequest(PFDO_DATA fdoData, WRITE_REQUEST request)
{
    WdfSpinLockAcquire(fdoData->appWriteRequestBufferLock);

    USHORT index = fdoData->appWriteRequestWriteIndex;
    // The consumer moves the read index under the interrupt lock; a stale
    // read of it here can only make the ring look fuller than it is.
    USHORT readIndex = ReadUShortAcquire(&fdoData->appWriteRequestReadIndex);
    if (RingIsFull(index, readIndex, APP_WRITE_REQUEST_BUFFER_SIZE)) {
        fdoData->appWriteRequestDropCount++;
    } else {
        fdoData->appWriteRequestBuffer[index] = request;
        // The consumer reads the index before the entry: publish the entry first.
        WriteUShortRelease(&fdoData->appWriteRequestWriteIndex,
                           RingNextIndex(index, APP_WRITE_REQUEST_BUFFER_SIZE));
    }

    WdfSpinLockRelease(fdoData->appWriteRequestBufferLock);
}
