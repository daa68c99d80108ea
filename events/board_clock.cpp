// The board clock. Callers hold the interrupt lock (the service routines
// run under it; control requests take it), so reads and resets never
// interleave.
#include "events/board_clock.h"

#include "board/board_io.h"
#include "board/registers.h"

// Status bits 0 and 1 both set ask for a pulse on bit 1 of the output
// register before the latch; the image itself keeps its value.
static void PulseOutputBit1(PFDO_DATA fdoData)
{
    UCHAR image = fdoData->portShadow[VEK_REG_OUTPUT];
    VekRegWrite8(fdoData, VEK_REG_OUTPUT, (UCHAR)(image | 0x02));
    VekRegWrite8(fdoData, VEK_REG_OUTPUT, (UCHAR)(image & ~0x02));
}

// The strobe on bits 2-3 of 0x05 latches the counter. The register is read
// first so the potentiometer lines keep their levels across the pulse.
static void StrobeClockLatch(PFDO_DATA fdoData)
{
    UCHAR value = VekRegRead8(fdoData, VEK_REG_POT_CONTROL);
    VekRegWrite8(fdoData, VEK_REG_POT_CONTROL, (UCHAR)(value | 0x0C));
    VekRegWrite8(fdoData, VEK_REG_POT_CONTROL, (UCHAR)(value & ~0x0C));
}

ULONG ReadBoardClock(PFDO_DATA fdoData, UCHAR status, USHORT* latch)
{
    ULONG value;
    USHORT latchRead;

    NT_ASSERT(KeGetCurrentIrql() > DISPATCH_LEVEL);

    if ((status & 0x03) == 0x03) {
        PulseOutputBit1(fdoData);
    }
    StrobeClockLatch(fdoData);

    if ((status & 0x02) == 0) {
        value = VekRegRead32(fdoData, VEK_REG_CLOCK_LATCH2);
        latchRead = BOARD_CLOCK_LATCH_2;
    } else {
        value = VekRegRead32(fdoData, VEK_REG_CLOCK_LATCH1);
        latchRead = BOARD_CLOCK_LATCH_1;
    }

    if ((fdoData->lastClockValue & 0x80000000UL) != 0 && (value & 0x80000000UL) == 0) {
        fdoData->clockWrapCount++;
    }
    fdoData->lastClockValue = value;

    if (latch != NULL) {
        *latch = latchRead;
    }
    return value;
}

void ResetBoardClock(PFDO_DATA fdoData)
{
    NT_ASSERT(KeGetCurrentIrql() > DISPATCH_LEVEL);

    fdoData->clockAtReset = ReadBoardClock(fdoData, 0, NULL);
    fdoData->clockWrapCount = 0;
    fdoData->lastClockValue = 0;
    fdoData->wdiResetCount++;

    // Two pulses on 0x07 reset the counter.
    VekRegWrite8(fdoData, VEK_REG_VERSION, 1);
    KeStallExecutionProcessor(1);
    VekRegWrite8(fdoData, VEK_REG_VERSION, 0);
    KeStallExecutionProcessor(1);
    VekRegWrite8(fdoData, VEK_REG_VERSION, 1);
    KeStallExecutionProcessor(1);
    VekRegWrite8(fdoData, VEK_REG_VERSION, 0);
}

ULONG BoardClockToMs(ULONG low, ULONG high)
{
    ULONGLONG ticks = ((ULONGLONG)high << 32) + low;
    return (ULONG)(ticks / 50);
}
