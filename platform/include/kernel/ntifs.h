// The kernel's file-system and object interfaces beyond <ntddk.h> that the
// driver uses: the wait on an object by handle. As in the kernel's own
// headers, code that calls it includes this header (which brings <ntddk.h>
// with it), not <ntddk.h> alone.
#pragma once

#include <ntddk.h>

VEK_EXTERN_C_BEGIN

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

VEK_EXTERN_C_END
