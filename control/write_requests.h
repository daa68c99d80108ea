// The write-request ring: register updates that control handlers and file
// open post, applied by the poll deferred routine at the next poll tick.
#pragma once

#include "driver/fdo_data.h"

// Producers serialise on appWriteRequestBufferLock.
_IRQL_requires_max_(DISPATCH_LEVEL)
void QueueWriteRequest(PFDO_DATA fdoData, WRITE_REQUEST request);
