// The harvest thread: a system thread from prepare hardware to release
// hardware that moves samples from the board FIFO into the sample ring while
// the digitizer runs, and otherwise sleeps in 5 ms steps.
#include "digitizer/digitizer.h"

// 5 ms, relative, in 100 ns units.
#define HARVEST_IDLE_INTERVAL (-50000LL)

static BOOLEAN HarvestStopRequested(PFDO_DATA fdoData)
{
    return ReadUCharNoFence(&fdoData->harvestThreadStop) != 0;
}

static void IdlePass(void)
{
    LARGE_INTEGER interval;
    interval.QuadPart = HARVEST_IDLE_INTERVAL;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

_Use_decl_annotations_
VOID Digitizer_HarvestThread(PVOID StartContext)
{
    PFDO_DATA fdoData = (PFDO_DATA)StartContext;

    DbgPrint("VEK320 - Harvest thread Started!\n");
    Digitizer_Init(fdoData);

    // Sampling (modes 2 and 3) is started by the poll interrupt, which does
    // not service the digitizer yet: every pass idles.
    for (;;) {
        IdlePass();
        if (HarvestStopRequested(fdoData)) {
            break;
        }
    }

    DbgPrint("VEK320 - Harvest thread Exiting!\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}
