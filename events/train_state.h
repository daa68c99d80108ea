// The passage of a train: armed, recording, ended. Every routine here runs
// holding irqLock at device IRQL: inside a service routine, or in a control
// request that has taken the lock.
#pragma once

#include "driver/fdo_data.h"

// presenceReason start reasons (low two bits) and the causes the poll
// sampling ORs in.
#define PRESENCE_REASON_POLL 0
#define PRESENCE_REASON_WHEEL_A 1
#define PRESENCE_REASON_WHEEL_B 2

// Status register bits (both inputs active low).
#define STATUS_BIT_CLOCK_SYNC_IN 0x40
#define STATUS_BIT_PRESENCE 0x80

_IRQL_requires_min_(DISPATCH_LEVEL + 1)
void StartTrain(PFDO_DATA fdoData, USHORT reason);
_IRQL_requires_min_(DISPATCH_LEVEL + 1)
void CheckPresenceStart(PFDO_DATA fdoData);
_IRQL_requires_min_(DISPATCH_LEVEL + 1)
void SwitchReadersOn(PFDO_DATA fdoData);
// `previousChangeTime` is lastInputChangeTimestamp as it stood when the poll
// tick began.
_IRQL_requires_min_(DISPATCH_LEVEL + 1)
void UpdateOutputs(PFDO_DATA fdoData, ULONG previousChangeTime);
// Puts recordFlag (bit 28), readyForNextTrain (bit 29) and readersOn (bit 31)
// into the data3 of an input-change record; bits 0-27 and 30 are kept.
void AddStatusFlags(PFDO_DATA fdoData, PULONG value);
