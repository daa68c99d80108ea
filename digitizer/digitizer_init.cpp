// Digitizer initialisation, start/stop of sampling and the statistics reset.
#include "board/board_io.h"
#include "board/registers.h"
#include "digitizer/digitizer.h"

// The sample ring is 6 MiB: zero it a word at a time.
static void ZeroBytes(void* buffer, SIZE_T length)
{
    UCHAR* bytes = (UCHAR*)buffer;
    while (length > 0 && ((ULONG_PTR)bytes & 7) != 0) {
        *bytes++ = 0;
        length--;
    }
    ULONGLONG* words = (ULONGLONG*)bytes;
    for (; length >= sizeof(ULONGLONG); length -= sizeof(ULONGLONG)) {
        *words++ = 0;
    }
    bytes = (UCHAR*)words;
    while (length > 0) {
        *bytes++ = 0;
        length--;
    }
}

static LONGLONG PerformanceCounterNow()
{
    return KeQueryPerformanceCounter(NULL).QuadPart;
}

void Digitizer_resetStatistics(PDIGITIZER_DATA digitizer)
{
    DbgPrint("%s\n", "Digitizer_resetStatistics");

    // The sampling start and stop times survive a reset.
    LONGLONG startTime = digitizer->digitizerStats.samplingStartTime;
    LONGLONG stopTime = digitizer->digitizerStats.samplingStopTime;
    ZeroBytes(&digitizer->digitizerStats, sizeof(digitizer->digitizerStats));
    digitizer->digitizerStats.samplingStartTime = startTime;
    digitizer->digitizerStats.samplingStopTime = stopTime;

    digitizer->lastBlockEndMs = 0;
    digitizer->prevHeaderEndPos = 0;
}

void Digitizer_Stop(PFDO_DATA fdoData)
{
    if (fdoData->portShadow[VEK_REG_DIG_RATE] == 0) {
        return;
    }
    fdoData->portShadow[VEK_REG_DIG_RATE] = 0;
    VekRegWriteShadow(fdoData, VEK_REG_DIG_RATE);
    fdoData->digitizer.digitizerStats.samplingStopTime = PerformanceCounterNow();
}

// Every digitizer setting back to its start value, sampling stopped, the
// ring's contents zeroed. The ring indices stay, so the ring still counts
// the samples it held; they now read as zero with clock 0.
void Digitizer_Init(PFDO_DATA fdoData)
{
    PDIGITIZER_DATA digitizer = &fdoData->digitizer;

    WdfSpinLockAcquire(digitizer->fifoSpinLock);

    Digitizer_resetStatistics(digitizer);

    digitizer->currentSampleClock = 0;
    digitizer->digitizerEnable = 0;
    digitizer->digitizerMode = DIGITIZER_MODE_STOPPED;
    digitizer->requestedDigitizerMode = DIGITIZER_MODE_STOPPED;
    digitizer->defaultRateReg = DIGITIZER_DEFAULT_RATE_REG;
    digitizer->rateReg = DIGITIZER_DEFAULT_RATE_REG;
    digitizer->requestedRateReg = DIGITIZER_DEFAULT_RATE_REG;
    digitizer->lastBlockEndMs = 0;
    digitizer->prevHeaderEndPos = 0;

    VekRegWrite8(fdoData, VEK_REG_DIG_DATA, 1);  // empties the board FIFO
    Digitizer_Stop(fdoData);

    ZeroBytes(digitizer->samples, sizeof(digitizer->samples));
    ZeroBytes(digitizer->sampleClock, sizeof(digitizer->sampleClock));

    // Sampling is stopped here, so no register needs the new rate.
    digitizer->sampleRateHz = Digitizer_RateReg_to_Freq(digitizer->rateReg);

    WdfSpinLockRelease(digitizer->fifoSpinLock);
}
