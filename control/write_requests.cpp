#include "control/write_requests.h"

void QueueWriteRequest(PFDO_DATA fdoData, WRITE_REQUEST request)
{
    WdfSpinLockAcquire(fdoData->appWriteRequestBufferLock);

    USHORT index = fdoData->appWriteRequestWriteIndex;
    fdoData->appWriteRequestBuffer[index] = request;
    // The consumer reads the index before the entry: publish the entry first.
    WriteUShortRelease(&fdoData->appWriteRequestWriteIndex,
                       (USHORT)((index + 1) % APP_WRITE_REQUEST_BUFFER_SIZE));

    WdfSpinLockRelease(fdoData->appWriteRequestBufferLock);
}
