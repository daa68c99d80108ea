// Digitizer initialisation, start/stop of sampling and the statistics reset.
#include "board/board_io.h"
#include "board/registers.h"
#include "digitizer/digitizer.h"

static LONGLONG PerformanceCounterNow()
{
    return KeQueryPerformanceCounter(NULL).QuadPart;
}

// Fields that other contexts touch while the ring's owner resets: the poll
// service routine counts pollServiceCount under the interrupt lock; the
// harvest thread judges every pass, also one whose burst found the ring
// taken, so it reads ticksPerSampleLast and counts harvestOverruns and
// harvestSkippedLocked while the owner (perhaps this reset) holds the ring.
// Those are accessed whole (interlocked or no-fence) on both sides; the
// reset clears them the same way and the rest of the record around them.
// The sampling start and stop times survive a reset and are written only by
// the start and stop of sampling (the poll routine, or an initialisation
// stopping it, which may run at once on two processors): the reset never
// touches them, so it cannot put back a time read before a start or stop
// that came meanwhile.
typedef struct _SHARED_STATISTIC {
    SIZE_T offset;
    SIZE_T size;
    BOOLEAN kept;
} SHARED_STATISTIC;

// In the record's order.
static const SHARED_STATISTIC sharedStatistics[] = {
    {offsetof(DIGITIZER_STATISTICS, harvestOverruns), sizeof(ULONG), FALSE},
    {offsetof(DIGITIZER_STATISTICS, ticksPerSampleLast), sizeof(ULONG64), FALSE},
    {offsetof(DIGITIZER_STATISTICS, samplingStartTime), sizeof(ULONG64), TRUE},
    {offsetof(DIGITIZER_STATISTICS, samplingStopTime), sizeof(ULONG64), TRUE},
    {offsetof(DIGITIZER_STATISTICS, pollServiceCount), sizeof(ULONG), FALSE},
    {offsetof(DIGITIZER_STATISTICS, harvestSkippedLocked), sizeof(ULONG), FALSE},
};

static void ClearSharedStatistic(PUCHAR field, SIZE_T size)
{
    if (size == sizeof(ULONG64)) {
        WriteULong64NoFence((ULONG64 volatile*)field, 0);
    } else {
        InterlockedExchange((LONG volatile*)field, 0);
    }
}

void Digitizer_resetStatistics(PDIGITIZER_DATA digitizer)
{
    DbgPrint("%s\n", "Digitizer_resetStatistics");

    PUCHAR stats = (PUCHAR)&digitizer->digitizerStats;
    SIZE_T at = 0;
    for (ULONG i = 0; i < ARRAYSIZE(sharedStatistics); i++) {
        RtlZeroMemory(stats + at, sharedStatistics[i].offset - at);
        if (!sharedStatistics[i].kept) {
            ClearSharedStatistic(stats + sharedStatistics[i].offset, sharedStatistics[i].size);
        }
        at = sharedStatistics[i].offset + sharedStatistics[i].size;
    }
    RtlZeroMemory(stats + at, sizeof(digitizer->digitizerStats) - at);

    digitizer->lastBlockEndMs = 0;
    digitizer->prevHeaderEndPos = 0;
}

// The poll routine and an initialisation may record at once on two
// processors, and the statistics request copies the record meanwhile.
static void RecordSamplingTime(ULONG64 volatile* field)
{
    WriteULong64NoFence(field, (ULONG64)PerformanceCounterNow());
}

// Sampling starts at the register value in force; a running digitizer is
// left as it is.
void Digitizer_Start(PFDO_DATA fdoData)
{
    if (fdoData->portShadow[VEK_REG_DIG_RATE] != 0) {
        return;
    }
    fdoData->portShadow[VEK_REG_DIG_RATE] = fdoData->digitizer.rateReg;
    VekRegWriteShadow(fdoData, VEK_REG_DIG_RATE);
    RecordSamplingTime((ULONG64 volatile*)&fdoData->digitizer.digitizerStats.samplingStartTime);
}

void Digitizer_Stop(PFDO_DATA fdoData)
{
    if (fdoData->portShadow[VEK_REG_DIG_RATE] == 0) {
        return;
    }
    fdoData->portShadow[VEK_REG_DIG_RATE] = 0;
    VekRegWriteShadow(fdoData, VEK_REG_DIG_RATE);
    RecordSamplingTime((ULONG64 volatile*)&fdoData->digitizer.digitizerStats.samplingStopTime);
}

// Every digitizer setting back to its start value, sampling stopped, the
// statistics cleared, the ring's contents zeroed. The ring indices stay, so
// the ring still counts the samples it held; they now read as zero with
// clock 0.
//
// The settings change under fifoSpinLock. The statistics, the linking state
// and the 6 MiB of samples and stamps are cleared afterwards, at passive
// level and outside the spin lock, while this routine owns the ring, as
// every reset of them does: a harvest burst still running (sampling left on
// by the last handle) finishes first, and none starts meanwhile.
_Use_decl_annotations_
void Digitizer_Init(PFDO_DATA fdoData)
{
    PDIGITIZER_DATA digitizer = &fdoData->digitizer;

    WdfSpinLockAcquire(digitizer->fifoSpinLock);

    WriteULongNoFence(&digitizer->currentSampleClock, 0);
    WriteUCharNoFence(&digitizer->digitizerEnable, 0);
    WriteNoFence(&digitizer->digitizerMode, DIGITIZER_MODE_STOPPED);
    WriteNoFence(&digitizer->requestedDigitizerMode, DIGITIZER_MODE_STOPPED);
    WriteUCharNoFence(&digitizer->defaultRateReg, DIGITIZER_DEFAULT_RATE_REG);
    WriteUCharNoFence(&digitizer->rateReg, DIGITIZER_DEFAULT_RATE_REG);
    WriteUCharNoFence(&digitizer->requestedRateReg, DIGITIZER_DEFAULT_RATE_REG);

    if (ReadUCharNoFence(&fdoData->hardwarePowered)) {
        VekRegWrite8(fdoData, VEK_REG_DIG_DATA, 1);  // empties the board FIFO
        Digitizer_Stop(fdoData);
    } else {
        // An open while the device sleeps: the board lost its FIFO and its
        // rate with the power. The image says stopped, so the resume does
        // not start sampling again.
        fdoData->portShadow[VEK_REG_DIG_RATE] = 0;
    }

    // Sampling is stopped here, so no register needs the new rate.
    WriteULongNoFence(&digitizer->sampleRateHz, Digitizer_RateReg_to_Freq(digitizer->rateReg));

    WdfSpinLockRelease(digitizer->fifoSpinLock);

    if (!Digitizer_WaitForBufferLock(digitizer)) {
        DbgPrint("Digitizer_Init: ERROR Timeout Waiting for buffer lock to clear, ring contents and statistics "
                 "kept\n");
        return;
    }
    Digitizer_resetStatistics(digitizer);
    // The kernel's memset: a loop of our own, which a freestanding build
    // cannot turn into one, took twice as long for the 6 MiB.
    RtlZeroMemory(digitizer->samples, sizeof(digitizer->samples));
    RtlZeroMemory(digitizer->sampleClock, sizeof(digitizer->sampleClock));
    Digitizer_ReleaseBufferLock(digitizer);
}

// Empties the ring (its contents stay as they are) and clears the flags
// and statistics; sampling goes on. The ring is taken first, so no harvest
// burst pushes into indices being reset.
_Use_decl_annotations_
NTSTATUS Digitizer_Reset(PFDO_DATA fdoData)
{
    PDIGITIZER_DATA digitizer = &fdoData->digitizer;

    if (!Digitizer_WaitForBufferLock(digitizer)) {
        DbgPrint("Digitizer_Reset: ERROR Timeout Waiting for buffer lock to clear \n");
        return STATUS_TIMEOUT;
    }

    VekRegWrite8(fdoData, VEK_REG_DIG_DATA, 1);
    InterlockedExchange((LONG volatile*)&digitizer->digitizerFlags, 0);
    Digitizer_resetStatistics(digitizer);
    WriteULongNoFence(&digitizer->readIndex, ReadULongNoFence(&digitizer->readIndex) & ~DIGITIZER_RING_MASK);
    WriteULongNoFence(&digitizer->writeIndex, ReadULongNoFence(&digitizer->writeIndex) & ~DIGITIZER_RING_MASK);

    Digitizer_ReleaseBufferLock(digitizer);
    return STATUS_SUCCESS;
}
