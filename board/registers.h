// Offsets of the board's register window (from portBaseAddress) and of the
// FPGA window (from fpgaBaseAddress).
#pragma once

#define VEK_REG_INPUT0 0x00          // RF reader inputs bits 0-3, bits 6-7
#define VEK_REG_RF_OUTPUTS 0x01      // RF reader outputs bits 0-3
#define VEK_REG_IO2 0x02             // inputs bits 0-3, outputs bits 4-7
#define VEK_REG_FPGA_REVISION 0x03
#define VEK_REG_STATUS 0x04          // status register
#define VEK_REG_POT_CONTROL 0x05     // potentiometer control, clock-latch strobe
#define VEK_REG_OUTPUT 0x06          // output register
#define VEK_REG_VERSION 0x07         // version byte, clock-reset pulses
#define VEK_REG_CLOCK_LATCH1 0x08    // 32-bit latch, read when status bit 1 is 1
#define VEK_REG_CLOCK_LATCH2 0x0C    // 32-bit latch, read when status bit 1 is 0
#define VEK_REG_10 0x10
#define VEK_REG_11 0x11
#define VEK_REG_DIG_DATA 0x12        // digitizer FIFO data; write 1 resets the FIFO
#define VEK_REG_DIG_RATE 0x13        // sample-rate register; 0 stops sampling
#define VEK_REG_DIG_STATUS 0x14      // digitizer FIFO status
#define VEK_REG_15 0x15
#define VEK_REG_LED_DATA 0x16        // LED bank data
#define VEK_REG_CONTROL17 0x17       // bit 1, bit 2 clock mode, bit 5 bank, bit 7 byte select
#define VEK_REG_COUNTER_LOW 0x18     // 16-bit
#define VEK_REG_COUNTER_HIGH 0x1A    // 16-bit
#define VEK_REG_FUSES 0x1E
#define VEK_REG_SEGMENT 0x1F         // segment levels, counter hold, null pot selects

#define VEK_FPGA_REG0 0x00
#define VEK_FPGA_REG1 0x01
#define VEK_FPGA_REG4 0x04

// Raw starts by which the two port windows are found in the resources.
#define VEK_REG_WINDOW_RAW_START 0x310
#define VEK_FPGA_WINDOW_RAW_START 0x1F8
