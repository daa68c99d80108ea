// Buffer fetches shared by the handlers. A fetch of a buffer shorter than
// `minimum` completes the request with the framework's status (normally
// STATUS_BUFFER_TOO_SMALL) and returns FALSE: the handler then just returns,
// having changed nothing.
#pragma once

#include "driver/fdo_data.h"

// Called with no driver lock held, as every buffer fetch and completion is.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN RetrieveInputOrComplete(WDFREQUEST request, size_t minimum, PVOID* buffer);
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN RetrieveOutputOrComplete(WDFREQUEST request, size_t minimum, PVOID* buffer);
