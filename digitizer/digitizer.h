// The digitizer: sample rate, sample ring, harvest thread, statistics.
#pragma once

#include "driver/fdo_data.h"

#define DIGITIZER_DEFAULT_RATE_REG 209
#define DIGITIZER_MODE_STOPPED 1
#define DIGITIZER_MODE_RUNNING 2
#define DIGITIZER_MODE_RUNNING_RATE_FROZEN 3

ULONG Digitizer_RateReg_to_Freq(ULONG rateReg);
UCHAR Digitizer_Freq_to_RateReg(ULONG frequencyHz);

// Takes fifoSpinLock.
_IRQL_requires_max_(DISPATCH_LEVEL)
void Digitizer_Init(PFDO_DATA fdoData);
void Digitizer_Stop(PFDO_DATA fdoData);
void Digitizer_resetStatistics(PDIGITIZER_DATA digitizer);

extern "C" _IRQL_requires_(PASSIVE_LEVEL)
KSTART_ROUTINE Digitizer_HarvestThread;
