// The board's free-running 32-bit clock: latched through 0x05, read from
// one of two latches, extended to 64 bits by counting wraps.
#pragma once

#include "driver/fdo_data.h"

#define BOARD_CLOCK_LATCH_1 1  // read from offset 0x08
#define BOARD_CLOCK_LATCH_2 2  // read from offset 0x0C

// Latches and reads the clock; `status` is normally the last value of the
// status register. Reports the latch read through `latch` when not NULL.
ULONG ReadBoardClock(PFDO_DATA fdoData, UCHAR status, USHORT* latch);
void ResetBoardClock(PFDO_DATA fdoData);
// Milliseconds of a 64-bit clock value; always 50 ticks per ms.
ULONG BoardClockToMs(ULONG low, ULONG high);
