// The work of one poll tick: input sampling, the C-event detector and the
// VIO counters. Every routine here runs inside Vek310PollISR at device IRQL,
// holding irqLock.
#pragma once

#include "driver/fdo_data.h"

// Status register bit 5: the user-defined input.
#define STATUS_BIT_USER_DEFINED 0x20

// The three input and output snapshots of one tick.
typedef struct _POLL_SNAPSHOT {
    ULONG maskedInputs;  // port 0 masked by rfControlMask | 0xC0, port 4, port 2
    ULONG rawInputs;     // port 0, port 4, port 2 as read
    ULONG outputs;       // portShadow[1], portShadow[6], bits 4-7 of port 2
} POLL_SNAPSHOT, *PPOLL_SNAPSHOT;

// Reads ports 0, 2 and 4, debounces the RF inputs into portShadow[0],
// forces the presence and clock-sync bits of portShadow[4] by the input
// settings and ORs the causes seen into presenceReason.
_IRQL_requires_min_(DISPATCH_LEVEL)
void SampleInputs(PFDO_DATA fdoData, PPOLL_SNAPSHOT snapshot);

// Remembers when status bits 0-1 last changed.
_IRQL_requires_min_(DISPATCH_LEVEL)
void TrackInputChange(PFDO_DATA fdoData, UCHAR status, ULONG clock);

// Watches the selected status input while a train is recorded. Returns 0,
// or the train's wheel count when the input settled back to 0 after more
// than one wheel.
_IRQL_requires_min_(DISPATCH_LEVEL)
ULONG CheckCEvent(PFDO_DATA fdoData, UCHAR status);

// Runs every counter in use; TRUE when at least one became pending.
_IRQL_requires_min_(DISPATCH_LEVEL)
BOOLEAN CheckVioCounters(PFDO_DATA fdoData);
