#include "digitizer/potentiometers.h"

#include "board/board_io.h"
#include "board/registers.h"

static void WritePotControl(PFDO_DATA fdoData)
{
    VekRegWriteShadow(fdoData, VEK_REG_POT_CONTROL);
}

// All four 0x05 devices deselected, clock and direction left high.
void Pot_DeselectAll(PFDO_DATA fdoData)
{
    fdoData->portShadow[VEK_REG_POT_CONTROL] |= POT_CONTROL_CHIP_SELECTS;
    WritePotControl(fdoData);
    KeStallExecutionProcessor(1);
    fdoData->portShadow[VEK_REG_POT_CONTROL] |= POT_CONTROL_CLOCK | POT_CONTROL_DIRECTION_UP;
    WritePotControl(fdoData);
    KeStallExecutionProcessor(1);
}

// One full clock period per step: toggle, write, toggle, write.
static void ClockSteps(PFDO_DATA fdoData, ULONG steps)
{
    for (ULONG i = 0; i < steps; i++) {
        KeStallExecutionProcessor(1);
        fdoData->portShadow[VEK_REG_POT_CONTROL] ^= POT_CONTROL_CLOCK;
        WritePotControl(fdoData);
        KeStallExecutionProcessor(1);
        fdoData->portShadow[VEK_REG_POT_CONTROL] ^= POT_CONTROL_CLOCK;
        WritePotControl(fdoData);
    }
}

// Gain and threshold of both segments run to their upper end, then 50 steps
// down. The null devices are neither moved nor recorded.
void Pot_CenterAll(PFDO_DATA fdoData)
{
    UCHAR* control = &fdoData->portShadow[VEK_REG_POT_CONTROL];

    *control |= POT_CONTROL_CLOCK | POT_CONTROL_DIRECTION_UP;
    *control &= (UCHAR)~POT_CONTROL_CHIP_SELECTS;
    WritePotControl(fdoData);
    KeStallExecutionProcessor(5);

    ClockSteps(fdoData, 99);

    KeStallExecutionProcessor(3);
    // Direction down; the first write of the next steps carries it.
    *control |= POT_CONTROL_CLOCK;
    *control &= (UCHAR)~POT_CONTROL_DIRECTION_UP;

    ClockSteps(fdoData, 50);

    for (int segment = 0; segment < 2; segment++) {
        fdoData->potPosition[POT_GAIN][segment] = 50;
        fdoData->potPosition[POT_THRESHOLD][segment] = 50;
    }

    Pot_DeselectAll(fdoData);
}
