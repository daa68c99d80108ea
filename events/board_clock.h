// The board's free-running 32-bit clock: latched through 0x05, read from
// one of two latches, extended to 64 bits by counting wraps.
#pragma once

#include "driver/fdo_data.h"

#define BOARD_CLOCK_LATCH_1 1  // read from offset 0x08
#define BOARD_CLOCK_LATCH_2 2  // read from offset 0x0C

// Both hold the interrupt lock (device IRQL): the service routines run under
// it and control requests take it, so reads and resets never interleave.

// Latches and reads the clock; `status` is normally the last value of the
// status register. Reports the latch read through `latch` when not NULL.
_IRQL_requires_min_(DISPATCH_LEVEL + 1)
ULONG ReadBoardClock(PFDO_DATA fdoData, UCHAR status, USHORT* latch);
_IRQL_requires_min_(DISPATCH_LEVEL + 1)
void ResetBoardClock(PFDO_DATA fdoData);
// Milliseconds of a 64-bit clock value; always 50 ticks per ms.
ULONG BoardClockToMs(ULONG low, ULONG high);
