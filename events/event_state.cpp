// The start values of all event state, at device add and at every open.
#include "digitizer/digitizer.h"
#include "events/events.h"

static void ResetRings(PFDO_DATA fdoData)
{
    // Ring slots keep their contents; only the indices and counts restart.
    fdoData->irqEventReadIndex = 0;
    fdoData->irqEventWriteIndex = 0;
    fdoData->pollEventReadIndex = 0;
    fdoData->pollEventWriteIndex = 0;
    fdoData->appBufferReadIndex = 0;
    fdoData->appBufferWriteIndex = 0;
    fdoData->appBufferCurrentDepth = 0;
    fdoData->appBufferHighMark = 0;
    fdoData->irqEventBufferCount = 0;
    fdoData->pollEventBufferCount = 0;
    fdoData->irqPendingCount = 0;
    fdoData->irqPendingHighMark = 0;
    fdoData->irqEventDropCount = 0;
    fdoData->pollEventDropCount = 0;
    fdoData->appBufferDropCount = 0;
}

// The service routines count interrupts also while no handle is open, so
// the interrupt counters are stored without a lock they could hold.
static void ResetCounters(PFDO_DATA fdoData)
{
    WriteULongNoFence(&fdoData->pollInterruptCount, 0);
    fdoData->cEventCount = 0;
    WriteULongNoFence(&fdoData->irqACount, 0);
    WriteULongNoFence(&fdoData->irqBCount, 0);
    WriteULongNoFence(&fdoData->irqCount, 0);
    WriteULongNoFence(&fdoData->irqStrayCount, 0);
    fdoData->trainWheelCount = 0;
    fdoData->wheelRecordsCreated = 0;
    fdoData->wheelRecordsDelivered = 0;
    fdoData->inputChangeCount = 0;
    fdoData->rfRequestCount = 0;
    fdoData->wdiResetCount = 0;
    fdoData->clockAtReset = 0;
    fdoData->lastClockValue = 0;
}

static void ResetTrainState(PFDO_DATA fdoData)
{
    fdoData->readersOn = 0;
    fdoData->recordFlag = 0;
    fdoData->readyForNextTrain = 0;
    fdoData->trainActive = 0;
    fdoData->preserveCounterState = 0;
    fdoData->presenceReason = 0;
    fdoData->autoClockReset = 1;
    fdoData->presenceInputEnable = 0;
    fdoData->forceReadersOn = 0;
    fdoData->userDefinedBitMode = 0;
    fdoData->userBitHoldTime = 1400;
    fdoData->userBitHoldCountdown = fdoData->userBitHoldTime;
}

static void ResetSupervisionCopies(PFDO_DATA fdoData)
{
    fdoData->shownReadyForNextTrain = 0;
    fdoData->shownReadersOn = 0;
    fdoData->shownRecordFlag = 0;
    fdoData->shownWdiResetCount = 0;
    fdoData->shownRfRequestCount = 0;
    fdoData->shownStatusInputs = 0;
    fdoData->shownPresenceReason = 0;
    fdoData->shownPreserveCounterState = 0;
}

// Left alone on purpose: the write-request ring with its drop count,
// clockWrapCount, clockMode, cEventCountdown,
// rfControlMask, the last poll snapshots,
// lastIrqTimestamp, lastInputChangeBits, lastInputChangeTimestamp,
// rfInputHistory and ledRequestState.
void InitializeEventState(PFDO_DATA fdoData)
{
    NT_ASSERT(!ReadUCharNoFence(&fdoData->deviceOpen));

    ResetRings(fdoData);
    ResetCounters(fdoData);
    ResetTrainState(fdoData);

    // No wheel record after an open until the application asks for them.
    fdoData->irqRecordsDisabled = 1;

    fdoData->cEventMode = 0;
    fdoData->cEventTimeMs = 1;
    fdoData->cEventLastState = 0xFF;

    ResetSupervisionCopies(fdoData);

    fdoData->ledRequestIndex = -1;

    Digitizer_Init(fdoData);
    InitializeVioCounters(fdoData);
}
