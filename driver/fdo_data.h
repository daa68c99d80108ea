// FDO_DATA: all state of one VEK board, the framework context of its device.
//
// The framework allocates the record with the device, zero-filled, from
// non-paged memory, and frees it with the device. Every ring, table and
// buffer of the driver lives here, the digitizer's sample ring included, so
// the driver allocates nothing of its own.
//
// The rings keep what they hold: a producer that finds size - 1 entries
// pending drops the newest entry and counts it, instead of overwriting
// entries that were never delivered.
//
// Lock discipline (never nested with one another):
//   irqLock (interrupt spin lock of A, B and poll): producer rings' read
//     indices and counts, counters and flags the service routines write, the
//     board clock, the read side of the write-request ring, the LED request.
//   appBufferLock: appBuffer, its indices, depth, high mark, keepAliveCountdown.
//   appWriteRequestBufferLock: producers of the write-request ring.
//   digitizer.bufferLock (atomic byte flag): the sample ring between the
//     harvest routine and the file writer.
//   digitizer.fifoSpinLock: Digitizer_Init.
// Configuration bytes set by single control requests are plain aligned
// stores read by the service routines as single loads.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "public/public.h"

#define IRQ_EVENT_BUFFER_SIZE 20
#define POLL_EVENT_BUFFER_SIZE 20
#define APP_EVENT_BUFFER_SIZE 200
#define APP_WRITE_REQUEST_BUFFER_SIZE 20
#define MAX_VIO_COUNTERS 8
#define PORT_SHADOW_SIZE 32

// Clock value of a poll record made on a tick that saw no input change.
#define NO_CLOCK_VALUE 2147000000UL

// The digitizer's sample ring: 2^20 samples with a 20-bit position.
#define DIGITIZER_RING_BITS 20
#define DIGITIZER_RING_SIZE (1UL << DIGITIZER_RING_BITS)
#define DIGITIZER_RING_MASK (DIGITIZER_RING_SIZE - 1)

#define DRIVER_VERSION_MAJOR 2
#define DRIVER_VERSION_MINOR 2
#define DRIVER_VERSION_BUILD 11

// One VIO counter: watches (portShadow[registerIndex] AND mask) on every
// poll tick and reports each settling of those bits to all-zero.
typedef struct _VIO_COUNTER {
    USHORT id;             // chosen by the application, reported in data1
    USHORT registerIndex;  // index into portShadow; 0xFFFF in an empty entry
    UCHAR mask;
    UCHAR lastState;       // 0xFF in an empty entry
    USHORT debounce;       // ticks a new value must be seen, at least 1
    USHORT countdown;
    UCHAR pending;         // an event waits to be written by the poll ISR
} VIO_COUNTER, *PVIO_COUNTER;

// All digitizer state, sample ring first.
typedef struct _DIGITIZER_DATA {
    ULONG readIndex;   // oldest sample held (low 20 bits)
    ULONG writeIndex;  // next slot written (low 20 bits)
    UCHAR samples[DIGITIZER_RING_SIZE][2];  // byte 0 read with 0x17 bit 7 set, byte 1 with it clear
    ULONG sampleClock[DIGITIZER_RING_SIZE];
    ULONG currentSampleClock;
    ULONG digitizerFlags;
    UCHAR bufferLock;
    UCHAR digitizerEnable;
    LONG digitizerMode;
    LONG requestedDigitizerMode;
    UCHAR requestedRateReg;
    UCHAR rateReg;
    ULONG sampleRateHz;
    UCHAR defaultRateReg;
    WDFSPINLOCK fifoSpinLock;
    WDFSPINLOCK DigiStatsSpinLock;
    ULONG lastBlockEndMs;
    LONGLONG prevHeaderEndPos;
    USHORT linkedFileName[VEK_DIG_FILE_NAME_CHARS];  // the file the linking state belongs to
    DIGITIZER_STATISTICS digitizerStats;
} DIGITIZER_DATA, *PDIGITIZER_DATA;

// digitizerFlags bits
#define DIGITIZER_FLAG_RING_OVERFLOW 0x04
#define DIGITIZER_FLAG_HARVEST_OVERRUN 0x08
#define DIGITIZER_FLAG_RATE_CHANGED 0x10

typedef struct _FDO_DATA {
    ULONG portBaseAddress;
    ULONG portLength;
    UCHAR portShadow[PORT_SHADOW_SIZE];
    ULONG fpgaBaseAddress;
    ULONG fpgaLength;

    WDFINTERRUPT interruptA;
    WDFINTERRUPT interruptB;
    WDFINTERRUPT interruptPoll;

    ULONG irqCount;
    ULONG irqACount;
    ULONG irqBCount;
    ULONG cEventCount;
    ULONG trainWheelCount;
    ULONG pollInterruptCount;
    ULONG irqStrayCount;
    ULONG clockAtReset;

    WDFTIMER supervisionTimer;
    WDFDEVICE device;
    UCHAR deviceOpen;
    UCHAR irqRecordsDisabled;
    UCHAR preserveCounterState;
    LONG clockMode;
    UCHAR presenceInputEnable;
    LONG userDefinedBitMode;
    ULONG clockWrapCount;
    ULONG lastClockValue;
    ULONG rfRequestCount;
    ULONG presenceReason;

    ULONG shownPresenceReason;
    ULONG shownRfRequestCount;
    UCHAR shownReadyForNextTrain;
    UCHAR shownReadersOn;
    UCHAR shownRecordFlag;
    ULONG wdiResetCount;
    ULONG shownWdiResetCount;
    UCHAR shownStatusInputs;
    UCHAR shownPreserveCounterState;

    ULONG wheelRecordsCreated;
    ULONG wheelRecordsDelivered;
    ULONG irqPendingCount;
    ULONG irqPendingHighMark;

    SHORT potPosition[3][2];  // [pot][segment]: 0 gain, 1 threshold, 2 null
    UCHAR rfControlMask;
    ULONG rfInputHistory[4];

    UCHAR readyForNextTrain;
    UCHAR autoClockReset;
    UCHAR readersOn;
    UCHAR recordFlag;
    UCHAR trainActive;
    SHORT keepAliveCountdown;
    ULONG inputChangeCount;
    LONG userBitHoldTime;
    LONG userBitHoldCountdown;
    USHORT cEventMode;
    LONG cEventTimeMs;
    LONG cEventCountdown;
    UCHAR cEventLastState;
    UCHAR forceReadersOn;

    USHORT vioCounterCount;
    VIO_COUNTER vioCounters[MAX_VIO_COUNTERS];

    ULONG lastIrqTimestamp;
    UCHAR lastInputChangeBits;
    ULONG lastInputChangeTimestamp;

    USHORT irqEventWriteIndex;
    USHORT irqEventReadIndex;
    EVENT_RECORD irqEventBuffer[IRQ_EVENT_BUFFER_SIZE];
    LONG irqEventBufferCount;
    ULONG irqEventDropCount;  // wheel records dropped because the ring was full

    USHORT pollEventWriteIndex;
    USHORT pollEventReadIndex;
    EVENT_RECORD pollEventBuffer[POLL_EVENT_BUFFER_SIZE];
    LONG pollEventBufferCount;

    ULONG lastPollInputs;
    ULONG lastPollRawInputs;
    ULONG lastPollOutputs;

    LONG ledRequestIndex;  // LED 0..5, or -1 for none
    LONG ledRequestState;

    WDFSPINLOCK appBufferLock;
    USHORT appBufferWriteIndex;
    USHORT appBufferReadIndex;
    EVENT_RECORD appBuffer[APP_EVENT_BUFFER_SIZE];
    LONG appBufferHighMark;
    LONG appBufferCurrentDepth;
    ULONG appBufferDropCount;  // records dropped because the buffer was full

    WDFSPINLOCK appWriteRequestBufferLock;
    USHORT appWriteRequestWriteIndex;
    USHORT appWriteRequestReadIndex;
    WRITE_REQUEST appWriteRequestBuffer[APP_WRITE_REQUEST_BUFFER_SIZE];
    ULONG appWriteRequestDropCount;  // requests dropped because the ring was full

    WDFQUEUE readQueue;
    WDFQUEUE digitizerQueue;
    WDFWORKITEM readWorkItem;

    DIGITIZER_DATA digitizer;

    HANDLE harvestThreadHandle;
    UCHAR harvestThreadStop;
    PVOID harvestThread;

    // The last 16 bytes form VERSION_INFO, copied out whole by the version
    // requests.
    LONG boardVersion;
    LONG fpgaRevision;
    USHORT driverVersionMajor;
    USHORT driverVersionMinor;
    USHORT driverVersionBuild;
    USHORT versionReserved;  // never written
} FDO_DATA, *PFDO_DATA;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, FdoGetData)

// The version fields must lie exactly as VERSION_INFO does, at the end.
static_assert(sizeof(FDO_DATA) - offsetof(FDO_DATA, boardVersion) == sizeof(VERSION_INFO),
              "VERSION_INFO must be the last 16 bytes of FDO_DATA");
static_assert(offsetof(FDO_DATA, fpgaRevision) - offsetof(FDO_DATA, boardVersion) ==
                  offsetof(VERSION_INFO, fpgaRevision), "fpgaRevision offset");
static_assert(offsetof(FDO_DATA, driverVersionMajor) - offsetof(FDO_DATA, boardVersion) ==
                  offsetof(VERSION_INFO, driverVersionMajor), "driverVersionMajor offset");
static_assert(offsetof(FDO_DATA, driverVersionMinor) - offsetof(FDO_DATA, boardVersion) ==
                  offsetof(VERSION_INFO, driverVersionMinor), "driverVersionMinor offset");
static_assert(offsetof(FDO_DATA, driverVersionBuild) - offsetof(FDO_DATA, boardVersion) ==
                  offsetof(VERSION_INFO, driverVersionBuild), "driverVersionBuild offset");
static_assert(sizeof(((FDO_DATA*)0)->portShadow) == 32, "portShadow is copied out whole");
static_assert(sizeof(DIGITIZER_STATISTICS) == 124, "digitizerStats is copied out whole");
