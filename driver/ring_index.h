// Index rings: a fixed array with a 16-bit write index and a 16-bit read
// index, each advanced as (index + 1) mod size. Equal indices mean empty,
// so a ring holds at most size - 1 entries; a producer that finds the ring
// full drops its new entry and counts the drop.
#pragma once

#include "driver/fdo_data.h"

FORCEINLINE USHORT RingNextIndex(USHORT index, USHORT size)
{
    NT_ASSERT(index < size);
    return (USHORT)((index + 1) % size);
}

FORCEINLINE BOOLEAN RingIsFull(USHORT writeIndex, USHORT readIndex, USHORT size)
{
    return (BOOLEAN)(RingNextIndex(writeIndex, size) == readIndex);
}

FORCEINLINE USHORT RingPendingCount(USHORT writeIndex, USHORT readIndex, USHORT size)
{
    return (USHORT)((writeIndex + size - readIndex) % size);
}
