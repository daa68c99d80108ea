// The digital potentiometers of the analog front end: gain, threshold and
// null for each of the two sensor segments. Up/down devices without
// read-back: the driver clocks steps with a direction line while a chip
// select is active and keeps its own record of each wiper (potPosition).
#pragma once

#include "driver/fdo_data.h"

#define POT_GAIN 0
#define POT_THRESHOLD 1
#define POT_NULL 2

// Bits of the potentiometer control register (0x05).
#define POT_CONTROL_CLOCK 0x01
#define POT_CONTROL_DIRECTION_UP 0x02
#define POT_CONTROL_CHIP_SELECTS 0xF0  // active low

// Segment 0, 1, or 2 for both segments at once (not for the null pots).
#define POT_SEGMENT_BOTH 2

void Pot_DeselectAll(PFDO_DATA fdoData);
void Pot_CenterAll(PFDO_DATA fdoData);
void Pot_Step(PFDO_DATA fdoData, ULONG pot, ULONG segment, LONG count);
void Pot_SetPosition(PFDO_DATA fdoData, ULONG pot, ULONG segment, LONG position);

_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleAdjustPot(PFDO_DATA fdoData, WDFREQUEST request, ULONG ioControlCode);
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleStepPot(PFDO_DATA fdoData, WDFREQUEST request, ULONG ioControlCode);
