// VIO counters: up to eight watched bit groups of the register images.
#include "events/events.h"

void InitializeVioCounters(PFDO_DATA fdoData)
{
    DbgPrint("InitializeVioCounters\n");

    UCHAR* table = (UCHAR*)fdoData->vioCounters;
    for (SIZE_T i = 0; i < sizeof(fdoData->vioCounters); i++) {
        table[i] = 0;
    }
    fdoData->vioCounterCount = 0;

    for (ULONG i = 0; i < MAX_VIO_COUNTERS; i++) {
        fdoData->vioCounters[i].registerIndex = 0xFFFF;
        fdoData->vioCounters[i].lastState = 0xFF;
        fdoData->vioCounters[i].pending = 0;
    }
}
