#include "events/train_state.h"

#include "board/board_io.h"
#include "board/registers.h"
#include "events/board_clock.h"

void StartTrain(PFDO_DATA fdoData, USHORT reason)
{
    fdoData->readyForNextTrain = 0;
    if (fdoData->recordFlag) {
        return;
    }

    fdoData->trainActive = 1;
    fdoData->recordFlag = 1;
    fdoData->presenceReason = reason;

    fdoData->cEventCount = 0;
    fdoData->irqBCount = 0;
    fdoData->irqACount = 0;
    fdoData->irqCount = 0;
    fdoData->trainWheelCount = 0;
    fdoData->cEventCountdown = fdoData->cEventTimeMs;
    fdoData->inputChangeCount = 0;

    if (fdoData->preserveCounterState == 0 && fdoData->autoClockReset) {
        ResetBoardClock(fdoData);
        fdoData->pollInterruptCount = 0;
        (void)ReadBoardClock(fdoData, fdoData->portShadow[VEK_REG_STATUS], NULL);
    }
}

void CheckPresenceStart(PFDO_DATA fdoData)
{
    UCHAR inputs = fdoData->portShadow[VEK_REG_STATUS] & (STATUS_BIT_CLOCK_SYNC_IN | STATUS_BIT_PRESENCE);

    if (inputs == (STATUS_BIT_CLOCK_SYNC_IN | STATUS_BIT_PRESENCE)) {
        return;  // nothing asserted
    }
    if (!fdoData->readyForNextTrain) {
        return;
    }

    StartTrain(fdoData, PRESENCE_REASON_POLL);

    // A start by the clock-sync input alone leaves the readers alone.
    if ((inputs & STATUS_BIT_PRESENCE) == 0 || fdoData->forceReadersOn) {
        SwitchReadersOn(fdoData);
    }
}

void SwitchReadersOn(PFDO_DATA fdoData)
{
    if (fdoData->readersOn) {
        return;
    }
    fdoData->readersOn = 1;
    fdoData->rfRequestCount++;

    // At once, not through the write-request ring.
    fdoData->portShadow[VEK_REG_RF_OUTPUTS] =
        (UCHAR)((fdoData->portShadow[VEK_REG_RF_OUTPUTS] & 0xF0) | fdoData->rfControlMask);
    VekRegWriteShadow(fdoData, VEK_REG_RF_OUTPUTS);
}

void UpdateOutputs(PFDO_DATA fdoData, ULONG previousChangeTime)
{
    UCHAR before = fdoData->portShadow[VEK_REG_OUTPUT];
    UCHAR status = fdoData->portShadow[VEK_REG_STATUS];
    UCHAR image = before;
    ULONG wheels = fdoData->irqACount + fdoData->irqBCount;

    // Status bits 0-1 changed during this tick, at a later clock value.
    if (previousChangeTime < fdoData->lastInputChangeTimestamp) {
        image &= (UCHAR)~0xC0;
    }

    if (!fdoData->trainActive) {
        // Bit 5 follows the clock-sync input.
        if (status & STATUS_BIT_CLOCK_SYNC_IN) {
            image |= 0x20;
        } else {
            image &= (UCHAR)~0x20;
        }
    } else {
        if ((status & STATUS_BIT_PRESENCE) == 0 || wheels != 0) {
            image &= (UCHAR)~0xC0;
        }
        if ((status & STATUS_BIT_CLOCK_SYNC_IN) == 0 && wheels != 0) {
            fdoData->preserveCounterState = 1;
        }
    }

    fdoData->portShadow[VEK_REG_OUTPUT] = image;
    if (image != before) {
        VekRegWriteShadow(fdoData, VEK_REG_OUTPUT);
    }
}

void AddStatusFlags(PFDO_DATA fdoData, PULONG value)
{
    ULONG flags = *value & 0x4FFFFFFFUL;

    if (fdoData->readersOn) {
        flags |= 0x80000000UL;
    }
    if (fdoData->readyForNextTrain) {
        flags |= 0x20000000UL;
    }
    if (fdoData->recordFlag) {
        flags |= 0x10000000UL;
    }
    *value = flags;
}
