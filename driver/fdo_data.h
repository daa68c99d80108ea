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
//
// Each field of FDO_DATA says what it holds (with its unit), who writes it
// and what guards it:
//   ISR      Vek310ISR, at device IRQL holding irqLock
//   poll     Vek310PollISR or Vek310PollDPC, holding irqLock
//   DPC      Vek310DPC; timer: Vek310EvtTimerFunc, at dispatch level
//   request  a control request (default queue, one at a time)
//   open     file create, before deviceOpen is set; close: file close
//   PnP      device add, prepare and release hardware, D0 entry and exit:
//            one at a time, while the interrupts are not connected
//   reset    InitializeEventState, at device add and at every open
//   add      set by device add and kept for the life of the device
//   no-fence also read or written in another context without a common
//            lock: every access goes through the Read/Write...NoFence
//            (or Acquire/Release) accessors, never a plain load or store.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "driver/kit_nofence.h"
#include "public/public.h"

#define IRQ_EVENT_BUFFER_SIZE 20
#define POLL_EVENT_BUFFER_SIZE 20
#define APP_EVENT_BUFFER_SIZE 200
#define APP_WRITE_REQUEST_BUFFER_SIZE 20
#define MAX_VIO_COUNTERS 8
#define PORT_SHADOW_SIZE 32

// Bits of hardwarePowered, and the masks InterlockedAnd8 clears one of them
// with (the field has no other bits, so each mask is the other bit: a cast
// of ~bit would truncate a constant).
#define HARDWARE_POWERED 0x01
#define HARDWARE_CLOSE_AT_BOARD 0x02
#define HARDWARE_CLEAR_POWERED ((CHAR)HARDWARE_CLOSE_AT_BOARD)
#define HARDWARE_CLEAR_CLOSE_AT_BOARD ((CHAR)HARDWARE_POWERED)

// Clock value of a poll record made on a tick that saw no input change.
#define NO_CLOCK_VALUE ((ULONG)VEK_NO_CLOCK_VALUE)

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

// All digitizer state, sample ring first. Each field says who writes it
// and under which lock, as FDO_DATA's do. "The ring's owner" is whoever
// holds bufferLock: a harvest burst, the file writer, a digitizer reset, a
// statistics reset or the digitizer initialisation (open and the harvest
// thread's start). "Poll" is the poll interrupt's service routine, under the
// interrupt lock.
typedef struct _DIGITIZER_DATA {
    // Oldest sample held (low 20 bits). The ring's owner: the file writer
    // advances it, a burst that finds the ring full drops one, a reset
    // clears it; the samples-in-buffer request reads it without the lock:
    // no-fence.
    ULONG readIndex;
    // Next slot written (low 20 bits). The ring's owner: a burst pushes, the
    // file writer trims, a reset clears; read without the lock: no-fence.
    ULONG writeIndex;
    // Byte 0 read with 0x17 bit 7 set, byte 1 with it clear. The ring's
    // owner: a burst writes, the file writer reads, initialisation zeroes.
    UCHAR samples[DIGITIZER_RING_SIZE][2];
    // Board clock stamp of each sample. The ring's owner, as samples.
    ULONG sampleClock[DIGITIZER_RING_SIZE];
    // Board clock stamped on the samples harvested next. Poll;
    // initialisation zeroes it under fifoSpinLock; bursts read it: no-fence.
    ULONG currentSampleClock;
    // DIGITIZER_FLAG_* bits. Set by a burst (ring overflow), the harvest
    // thread (overrun) and poll (rate changed), cleared by a digitizer
    // reset: interlocked; the flags request reads them: no-fence.
    ULONG digitizerFlags;
    // 1 while the ring has an owner: taken by an atomic exchange, released
    // with release semantics (digitizer/sample_ring.cpp).
    UCHAR bufferLock;
    // Nonzero: the poll interrupt services the digitizer. Request;
    // initialisation under fifoSpinLock; poll reads it: no-fence.
    UCHAR digitizerEnable;
    // DIGITIZER_MODE_* in force. Poll only after initialisation (under
    // fifoSpinLock); the harvest thread and the requests read it: no-fence.
    LONG digitizerMode;
    // The mode a request asked for; poll moves to it. Request;
    // initialisation under fifoSpinLock: no-fence.
    LONG requestedDigitizerMode;
    // The rate register a request asked for; poll puts it in force. Request;
    // initialisation under fifoSpinLock: no-fence.
    UCHAR requestedRateReg;
    // The rate register in force. Poll only after initialisation (under
    // fifoSpinLock); the file writer reads it: no-fence.
    UCHAR rateReg;
    // Frequency of rateReg. Written with it; the harvest thread and the file
    // writer read it: no-fence.
    ULONG sampleRateHz;
    // The rate register of the default-rate request. Request;
    // initialisation under fifoSpinLock: no-fence.
    UCHAR defaultRateReg;
    // Taken by the digitizer initialisation for the settings above, which
    // it writes while poll may run. Created by device add.
    WDFSPINLOCK fifoSpinLock;
    // Created by device add; nothing takes it (the statistics are counted
    // under the ring's ownership, interlocked where another context counts).
    WDFSPINLOCK DigiStatsSpinLock;
    // End (ms) of the last block written. With prevHeaderEndPos,
    // linkedFileName and linkedFileEnd the linking state of the file
    // writer, which writes them as the ring's owner; the statistics resets
    // (also owners) clear this and prevHeaderEndPos.
    ULONG lastBlockEndMs;
    // Where the last block header written ends in its file.
    LONGLONG prevHeaderEndPos;
    USHORT linkedFileName[VEK_DIG_FILE_NAME_CHARS];  // the file the linking state belongs to
    LONGLONG linkedFileEnd;  // where that file ended when the writer last left it
    // Performance-counter ticks per second, as the counter answers at each
    // burst; written and read by the harvest thread only.
    LONGLONG counterFrequency;
    // Counted by the ring's owner; the fields poll and the harvest thread
    // count outside it are interlocked or no-fence (digitizer_init.cpp lists
    // them); resets clear it as the ring's owner, but for the sampling start
    // and stop times, which only the start and stop of sampling write
    // (no-fence); the statistics request copies it without a lock.
    DIGITIZER_STATISTICS digitizerStats;
} DIGITIZER_DATA, *PDIGITIZER_DATA;

// digitizerFlags bits
#define DIGITIZER_FLAG_RING_OVERFLOW 0x04
#define DIGITIZER_FLAG_HARVEST_OVERRUN 0x08
#define DIGITIZER_FLAG_RATE_CHANGED 0x10

typedef struct _FDO_DATA {
    // I/O port of register 0x00 (translated start); 0 until found. PnP.
    ULONG portBaseAddress;
    // Ports in that window; only printed. PnP.
    ULONG portLength;
    // Image of each register by offset: the byte last written, or read for
    // status and version. PnP, service routines and poll DPC (irqLock),
    // requests (potentiometers, 0x1F); bytes the requests copy out: no-fence.
    UCHAR portShadow[PORT_SHADOW_SIZE];
    // I/O port of the FPGA window (translated start); 0 until found. PnP.
    ULONG fpgaBaseAddress;
    // Ports in that window; only printed. PnP.
    ULONG fpgaLength;

    // The three interrupts share irqLock; requests take it through
    // interruptA. Created by device add.
    WDFINTERRUPT interruptA;
    WDFINTERRUPT interruptB;
    WDFINTERRUPT interruptPoll;

    // irqCount to cEventCount: counted by the ISR (cEventCount by poll),
    // zeroed at a train start and by RESET_WD_COUNTS, all under irqLock;
    // requests read them and open resets them (the service routines count
    // interrupts also while closed): no-fence.
    // Entries of the A/B service routine, recognised or not.
    ULONG irqCount;
    // Interrupts recognised as A.
    ULONG irqACount;
    // Interrupts recognised as B.
    ULONG irqBCount;
    // C events made.
    ULONG cEventCount;
    // Wheel records made since the train started. irqLock only.
    ULONG trainWheelCount;
    // Poll ticks (1 ms each) served; zeroed by RESET_POLL_COUNT and at open
    // without the lock: no-fence.
    ULONG pollInterruptCount;
    // A/B routine calls for an interrupt that is neither. ISR; open resets
    // it: no-fence.
    ULONG irqStrayCount;
    // Board clock (ticks) read just before the last clock reset. irqLock.
    ULONG clockAtReset;

    // Periodic 1000 ms timer, started at open and stopped at close. Add.
    WDFTIMER supervisionTimer;
    // The framework device; parent of the work item and the timer. Add.
    WDFDEVICE device;
    // 1 while a handle is open; gates all event work. Open stores it with
    // release after the reset, the service routines load it with acquire.
    UCHAR deviceOpen;
    // Nonzero: A/B interrupts make no wheel record. Request; 1 at reset;
    // no-fence.
    UCHAR irqRecordsDisabled;
    // Keep the board clock across the next train start. Poll, ISR (irqLock).
    UCHAR preserveCounterState;
    // 0: board clock at 50 ticks per ms, 1: 200. Request; no-fence; kept
    // across opens.
    LONG clockMode;
    // Presence input enabled. Request; no-fence.
    UCHAR presenceInputEnable;
    // 0 to 3: handling of the user-defined input. Request; no-fence.
    LONG userDefinedBitMode;
    // Wraps of the 32-bit board clock, its high word. irqLock; 0 at a clock
    // reset; kept across opens.
    ULONG clockWrapCount;
    // Last board clock value read, in ticks. irqLock.
    ULONG lastClockValue;
    // Automatic switch-ons of the RF readers. ISR, poll (irqLock).
    ULONG rfRequestCount;
    // Start reason of the current train (low two bits, PRESENCE_REASON_*)
    // and the causes seen since. ISR, poll (irqLock) and request: no-fence.
    ULONG presenceReason;

    // shownX: the value of X the supervision timer printed last. Timer only.
    ULONG shownPresenceReason;
    ULONG shownRfRequestCount;
    UCHAR shownReadyForNextTrain;
    UCHAR shownReadersOn;
    UCHAR shownRecordFlag;
    // Board clock resets done. irqLock.
    ULONG wdiResetCount;
    // Value of wdiResetCount printed last. Timer only.
    ULONG shownWdiResetCount;
    // Status register at the end of the previous timer tick. Timer only.
    UCHAR shownStatusInputs;
    // Value of preserveCounterState printed last. Timer only.
    UCHAR shownPreserveCounterState;

    // Wheel records made. ISR; printed and zeroed by the timer.
    ULONG wheelRecordsCreated;
    // Wheel records handed to readers. Both read callbacks, interlocked.
    ULONG wheelRecordsDelivered;
    // Records of irqEventBuffer not yet moved. ISR, DPC (irqLock).
    ULONG irqPendingCount;
    // Largest irqPendingCount seen. DPC (irqLock); requests read it: no-fence.
    ULONG irqPendingHighMark;

    // Wiper positions as the driver counts them (no read-back; 0 to 99 when
    // set, a step is not clamped). Requests and the first D0 entry; kept.
    SHORT potPosition[3][2];  // [pot][segment]: 0 gain, 1 threshold, 2 null
    // RF reader outputs (0x01 bits 0-3) switched with the readers, and the
    // input bits that are debounced. Request; no-fence; kept across opens.
    UCHAR rfControlMask;
    // Debounce shift register of register 0x00 bits 0-3, one bit per poll
    // tick. Poll (irqLock).
    ULONG rfInputHistory[4];

    // readyForNextTrain to trainActive: written by requests and by the
    // train-state code under irqLock: no-fence.
    // Armed for the next train.
    UCHAR readyForNextTrain;
    // A train start resets the board clock; 1 at reset.
    UCHAR autoClockReset;
    // RF readers switched on.
    UCHAR readersOn;
    // A train is being recorded.
    UCHAR recordFlag;
    // In-train handling of output register 0x06.
    UCHAR trainActive;
    // Timer ticks (1 s) before a keep-alive record. appBufferLock; open
    // stores it without the lock: no-fence.
    SHORT keepAliveCountdown;
    // Poll input changes counted. Poll, train start (irqLock); requests read
    // it: no-fence.
    ULONG inputChangeCount;
    // Hold-off reload for user-defined-bit mode 3, in poll ticks (ms). Reset.
    LONG userBitHoldTime;
    // Poll ticks left in that hold-off. Poll (irqLock).
    LONG userBitHoldCountdown;
    // C-event mode 0, 1 or 2. Request; no-fence.
    USHORT cEventMode;
    // C-event debounce in poll ticks (ms), at least 1. Request; no-fence.
    LONG cEventTimeMs;
    // Poll ticks left in that debounce. Poll, train start (irqLock) and
    // request: no-fence.
    LONG cEventCountdown;
    // Last accepted state of the C-event input; 0xFF: none yet. Poll.
    UCHAR cEventLastState;
    // A poll-detected train start switches the readers on without presence.
    // Request; no-fence.
    UCHAR forceReadersOn;

    // VIO counters defined, 0 to 8. A request fills an entry completely and
    // raises the count last (a release store); the poll ISR scans that many.
    USHORT vioCounterCount;
    // The counter table. Request (new entries), poll (irqLock).
    VIO_COUNTER vioCounters[MAX_VIO_COUNTERS];

    // First board clock value (ticks) of the last recorded A/B interrupt.
    // ISR; requests read it: no-fence.
    ULONG lastIrqTimestamp;
    // Status bits 0-1 at their last change. Poll.
    UCHAR lastInputChangeBits;
    // Board clock (ticks) when status bits 0-1 last changed. Poll; requests
    // read it: no-fence.
    ULONG lastInputChangeTimestamp;

    // Interrupt event ring, service routine to DPC, all under irqLock.
    // Next slot written (ISR).
    USHORT irqEventWriteIndex;
    // Next slot taken (DPC).
    USHORT irqEventReadIndex;
    // Wheel records; a pending slot is never written.
    EVENT_RECORD irqEventBuffer[IRQ_EVENT_BUFFER_SIZE];
    // Records in the ring.
    LONG irqEventBufferCount;
    ULONG irqEventDropCount;  // wheel records dropped because the ring was full
    // 1 while a deferred routine of A or B moves records out of the ring:
    // one at a time, so they reach appBuffer in the order of their
    // interrupts. DPCs: interlocked.
    LONG irqDrainOwner;

    // Poll event ring, poll ISR to poll DPC, all under irqLock.
    // Next slot written (poll ISR).
    USHORT pollEventWriteIndex;
    // Next slot taken (poll DPC).
    USHORT pollEventReadIndex;
    // Input-change, C-event and VIO records.
    EVENT_RECORD pollEventBuffer[POLL_EVENT_BUFFER_SIZE];
    // Records in the ring.
    LONG pollEventBufferCount;
    ULONG pollEventDropCount;  // poll records dropped because the ring was full

    // Snapshots of the last reported poll change; poll (irqLock); kept
    // across opens. Masked inputs.
    ULONG lastPollInputs;
    // Raw inputs; 0xFFFFFFFF from add.
    ULONG lastPollRawInputs;
    // Outputs.
    ULONG lastPollOutputs;

    // Pending LED request for the poll DPC: a request stores the state, then
    // the index (release), which arms it. -1 at reset.
    LONG ledRequestIndex;  // LED 0..5, or -1 for none
    // State 0 to 2 of that request.
    LONG ledRequestState;

    // Guards appBuffer and the fields after it up to the drop count.
    WDFSPINLOCK appBufferLock;
    // Next slot written (DPCs, timer).
    USHORT appBufferWriteIndex;
    // Next slot handed to a reader (read callback, work item).
    USHORT appBufferReadIndex;
    // Records waiting for readers; slots never cleared.
    EVENT_RECORD appBuffer[APP_EVENT_BUFFER_SIZE];
    // Largest appBufferCurrentDepth seen.
    LONG appBufferHighMark;
    // Records counted in appBuffer.
    LONG appBufferCurrentDepth;
    ULONG appBufferDropCount;  // records dropped because the buffer was full

    // Serialises the producers of the write-request ring (requests, open).
    WDFSPINLOCK appWriteRequestBufferLock;
    // Next slot filled; producers publish it with release, the poll DPC reads
    // it with acquire. Never reset.
    USHORT appWriteRequestWriteIndex;
    // Next slot applied; the poll DPC (irqLock) publishes it with release,
    // producers read it with acquire. Never reset.
    USHORT appWriteRequestReadIndex;
    // Register updates for the next poll tick; they survive a close.
    WRITE_REQUEST appWriteRequestBuffer[APP_WRITE_REQUEST_BUFFER_SIZE];
    ULONG appWriteRequestDropCount;  // requests dropped because the ring was full

    // Manual queue of parked reads. Add.
    WDFQUEUE readQueue;
    // Manual queue; nothing is forwarded to it. Add.
    WDFQUEUE digitizerQueue;
    // Runs ReadWorkItem; enqueued by the producers of appBuffer. Add.
    WDFWORKITEM readWorkItem;

    // All digitizer state, with its own locks (digitizer/).
    DIGITIZER_DATA digitizer;

    // Harvest thread handle from its creation to the close right after.
    // PnP (prepare hardware).
    HANDLE harvestThreadHandle;
    // 1 asks the harvest thread to end. PnP; the thread polls it: no-fence.
    UCHAR harvestThreadStop;
    // HARDWARE_POWERED from prepare hardware and from each D0 entry to the
    // next D0 exit: the board has power and may be touched outside the PnP
    // callbacks. HARDWARE_CLOSE_AT_BOARD while a close may write the board:
    // D0 exit clears the power bit and then waits for that bit to go, since
    // the close runs on the application's thread beside it. PnP and close:
    // interlocked; file create reads it: no-fence.
    UCHAR hardwarePowered;
    // 1 while the interrupts are not connected: the harvest thread does not
    // sample then, since a burst takes the poll interrupt's lock and reads
    // the board. Set at prepare hardware and before the interrupts are
    // disconnected, cleared once they are connected. PnP; interlocked.
    LONG harvestPaused;
    // 1 while the harvest thread is inside a sampling pass. The thread;
    // interlocked. Pausing waits for it to drop.
    LONG harvestSampling;
    // Referenced thread object while the thread runs, else NULL. PnP.
    PVOID harvestThread;

    // The last 16 bytes form VERSION_INFO, copied out whole by the version
    // requests.

    // -1 unknown, or VERSION_ORIGINAL_VEK, VERSION_VEK320_2016,
    // VERSION_2015_VEK310. First D0 entry.
    LONG boardVersion;
    // FPGA revision byte, or -1 where it is not read. First D0 entry.
    LONG fpgaRevision;
    // Driver version 2.2.11. First D0 entry.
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
