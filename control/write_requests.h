// The write-request ring: register updates that control handlers and file
// open post, applied by the poll deferred routine at the next poll tick.
#pragma once

#include "driver/fdo_data.h"

// Callable at IRQL <= DISPATCH_LEVEL; producers serialise on
// appWriteRequestBufferLock.
void QueueWriteRequest(PFDO_DATA fdoData, WRITE_REQUEST request);
