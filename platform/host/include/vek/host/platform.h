// The host platform as the simulated machine and the tests drive it: the
// Plug and Play manager, the I/O manager, the interrupt lines, the virtual
// clock, the debug output, fault injection and the verifier, behind one
// object per simulated machine.
//
// Everything here runs on the caller's thread as "the outside world": an
// application thread for the I/O calls, the PnP manager for start/stop.
// Every call returns only when the machine has nothing left to do at the
// current instant (interrupts, DPCs, work items and threads due now);
// only advance() moves virtual time.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/host/port_bus.h"

namespace vek::host {

using NtStatus = int32_t;

// The system time at power-on (virtual time 0), in 100 ns units since
// 1 January 1601: 1 January 2026, 00:00 UTC. Absolute due times of timers
// and waits count from it, so a due time that forgot its minus sign lies in
// the past and fires at once.
inline constexpr int64_t kSystemTimeAtPowerOn = 134116992000000000;

// What one KeQueryPerformanceCounter call costs in virtual time: a loop
// that polls the counter moves time forward.
inline constexpr uint64_t kPerformanceCounterReadNs = 100;

// One descriptor of a CM resource list as the PnP manager hands it over.
struct ResourceDescriptor {
  enum class Type : uint8_t { Port = 1, Interrupt = 2, Memory = 3, Dma = 4 };
  Type type = Type::Port;
  uint64_t start = 0;     // port: start address
  uint32_t length = 0;    // port: length
  uint32_t level = 0;     // interrupt
  uint32_t vector = 0;    // interrupt
  uint64_t affinity = 0;  // interrupt
};

// Raw and translated lists have the same length; index i of one describes
// the same resource as index i of the other. A translated entry may be
// missing (std::nullopt): WdfCmResourceListGetDescriptor returns NULL for it.
struct ResourceLists {
  std::vector<ResourceDescriptor> raw;
  std::vector<std::optional<ResourceDescriptor>> translated;
};

// Access a handle is opened with.
enum class Access : uint8_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

using Handle = uint32_t;      // application handle, never 0
using RequestId = uint64_t;   // names a pending request in later completions

struct Completion {
  RequestId id = 0;
  NtStatus status = 0;
  uint64_t information = 0;
  std::vector<uint8_t> output;  // the first `information` bytes returned
};

// Told, once, of the completion of a request that was still pending when
// its issuing call returned, as an application's overlapped I/O is: the
// handler goes with the request, so each consumer hears of its own requests
// only. It runs inside the machine at the instant the request completes (in
// whatever context the driver completed it, a DPC or a system thread
// included) and only records: it must not call back into the Platform. The
// request drops it once it has run, and a request that completes at once
// (in its IoResult) drops it unused. A request issued without one has
// nobody to tell; its completion goes nowhere.
using CompletionHandler = std::function<void(Completion)>;

// Where one consumer's pending requests report: pass handler() with each
// request, take() what has completed, in completion order. The handlers
// hold the queue weakly: what completes after the queue is gone is dropped,
// so a request the driver keeps past its consumer keeps nothing alive.
class CompletionQueue {
 public:
  CompletionHandler handler() const {
    return [weak = std::weak_ptr<std::vector<Completion>>(done_)](Completion c) {
      if (auto done = weak.lock()) done->push_back(std::move(c));
    };
  }
  std::vector<Completion> take() {
    std::vector<Completion> out;
    out.swap(*done_);
    return out;
  }
  bool empty() const { return done_->empty(); }

 private:
  std::shared_ptr<std::vector<Completion>> done_ = std::make_shared<std::vector<Completion>>();
};

// Result of an application I/O call. Either it completed before the call
// returned (completion set) or it is pending (id names it).
struct IoResult {
  bool pending = false;
  RequestId id = 0;
  Completion completion;
};

struct OpenResult {
  NtStatus status = 0;
  Handle handle = 0;  // 0 on failure
};

struct LogLine {
  uint64_t t_ns = 0;
  std::string text;   // without the line end
};

// The ranges every front end takes (console, server, the library's "sim:"
// keys): one port access at most a second, far from the end of 64-bit time;
// a pace of 0 (as fast as possible) or from a thousandth of real time to a
// million times it (slower would make a 5 ms wait take weeks).
inline constexpr uint64_t kMaxBusNs8 = 1'000'000'000;
inline constexpr double kMinPace = 0.001;
inline constexpr double kMaxPace = 1e6;
inline bool paceInRange(double pace) { return pace == 0.0 || (pace >= kMinPace && pace <= kMaxPace); }

// Windows's own timing: the clock interrupt every 15.625 ms (64 a second)
// unless a program raises the resolution, and the client quantum of two
// ticks. A machine (sim::MachineOptions) and the driver's tests run with
// these; PlatformOptions itself defaults to ideal time so that the
// platform's own tests are each about one thing (docs/platform.md, "Time").
inline constexpr uint64_t kWindowsClockTickNs = 15'625'000;
inline constexpr uint64_t kWindowsQuantumNs = 31'250'000;

struct PlatformOptions {
  std::string dataDirectory = "vek-files";  // where \??\C:\... names map
  uint64_t busNs8 = 1000;                   // one 8-bit port access
  bool liveTrace = false;                   // debug output to stderr as printed
  // Live use: virtual time runs at most `pace` times as fast as the wall
  // clock (1.0 = real time). 0 runs as fast as the host can.
  double pace = 0.0;
  // The wall clock pacing follows (ns, any origin) and how it waits for an
  // instant of it; empty: the host's steady clock and a sleep. Tests put a
  // fake clock here.
  std::function<uint64_t()> wallClock;
  std::function<void(uint64_t wallNs)> sleepUntil;
  // Host processor time per routine in the executor report (host_total_ns,
  // host_max_ns): the host clock is read only with this on, several times
  // per routine run; off, those figures are 0. Virtual times are always kept.
  bool hostTimes = false;
  // The host clock those figures come from (ns, monotonic); empty: the
  // host's monotonic clock. Tests put a fake clock here.
  std::function<uint64_t()> hostClock;
  // Port accesses kept for takePortTrace(); the oldest are dropped beyond
  // (and counted, see takePortTrace).
  size_t portTraceLimit = size_t(1) << 20;
  // What KeQueryPerformanceCounter counts in, ticks per second. Windows
  // fixes it at boot from the machine's timer hardware (3,579,545 Hz,
  // 14,318,180 Hz, 10 MHz and rates derived from the processor's clock are
  // all common); a driver must ask for it, never assume it.
  uint64_t counterFrequencyHz = 10000000;
  // A port access, counter read or stall with nothing due before its end
  // (no event, no pending interrupt line, no queued DPC, no context ready
  // to take the processor) only moves the clock. Off: every time-advance
  // point makes its full pass; the driver sees the same either way.
  bool fastPath = true;

  // --- more than one processor (docs/platform.md, "Processors") ---------------
  // Virtual processors. Passive contexts run on any of them; interrupts and
  // their DPCs where the interrupt resource's affinity puts them.
  unsigned cpus = 1;
  // The interleaving seed, separate from the board's noise seed
  // (sim::MachineOptions::seed): it chooses which
  // processor runs next at every switch point, where a new system thread
  // first runs, and the latencies below. 0 keeps the fixed order (the one
  // processor's order when cpus is 1).
  uint64_t interleaveSeed = 0;
  // Every interrupt may be taken on every processor, whatever its affinity.
  bool interruptsOnAllCpus = false;
  // System worker threads; 0: one per processor.
  unsigned workerThreads = 0;
  // Latencies the interleaving seed chooses between 0 and these maxima
  // (0: none; only with a seed other than 0): from queueing a DPC to its
  // run, from enqueueing a work item to its run, from a thread's wake-up
  // event to its readiness, and for each ZwWriteFile (a slow disk).
  uint64_t dpcLatencyNs = 0;
  uint64_t workItemLatencyNs = 0;
  uint64_t wakeLatencyNs = 0;
  uint64_t fileWriteLatencyNs = 0;

  // --- the clock tick, quanta and long raised runs (docs/platform.md, "Time") ---
  // Windows notices a timer's expiration, and the end of a timed wait, at
  // the clock interrupt: every 15.625 ms unless some program has raised the
  // timer resolution (to 1 ms, say). A timer or wait due at t ends at the
  // first tick at or after t (plus TolerableDelay and the latencies above).
  // 0: ideal time, every expiration at its exact instant (the default
  // here; withWindowsTime gives Windows's 15.625 ms).
  uint64_t clockTickNs = 0;
  // How long a passive context that busy-waits (a stall, a counter read)
  // keeps the processor while another context of its priority, preempted
  // earlier, is ready: the client default quantum is two clock ticks.
  // A context that a wait's end makes ready still takes the processor at
  // once (Windows boosts a thread it wakes). 0: the busy wait hands over at
  // once.
  uint64_t quantumNs = 0;
  // KeStallExecutionProcessor beyond this many microseconds goes against
  // the documented guidance (under 50 us): a warning (takeWarnings), not a
  // report. 0: no warnings.
  uint64_t stallWarningUs = 50;
  // A DPC or service routine that runs this long without returning would
  // trip the DPC watchdog (bug check 0x133): a verifier report. The
  // documentation gives no number; this default is far beyond anything a
  // correct routine takes (the guidance is microseconds). 0: no check.
  uint64_t dpcWatchdogNs = 500'000'000;

  // Debug output not yet taken by takeLog(): the newest lines up to this
  // many and this much text; the oldest are dropped beyond (and counted).
  size_t logLineLimit = size_t(64) << 10;
  size_t logByteLimit = size_t(8) << 20;
};

// `o` with Windows's clock tick and quantum, the rest as given.
inline PlatformOptions withWindowsTime(PlatformOptions o = {}) {
  o.clockTickNs = kWindowsClockTickNs;
  o.quantumNs = kWindowsQuantumNs;
  return o;
}

// A verifier rule broken by the driver. The default handler throws
// VerifierViolation; tests catch it as a failure.
struct VerifierViolation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Platform {
 public:
  explicit Platform(const PlatformOptions& options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // --- wiring --------------------------------------------------------------
  // Map a device window on the port bus: ports [base, base+length). Throws
  // std::invalid_argument for a window that overlaps one already mapped
  // (two devices decoding one port is a wiring fault, not a bus).
  void mapPorts(uint16_t base, uint16_t length, std::string name, PortWindow* window);
  // Accesses since the last call. `dropped`, when given, receives how many
  // older accesses the trace limit dropped since the last call.
  std::vector<PortAccess> takePortTrace(uint64_t* dropped = nullptr);

  // The driver's DriverEntry, as the loader would find it.
  using DriverEntryFn = int32_t (*)(void* driverObject, void* registryPath);
  void setDriverEntry(DriverEntryFn entry);
  void setResources(const ResourceLists& lists);
  // Called with true when the device's hardware is powered (from prepare
  // hardware, and before each D0 entry) and with false when it loses power
  // (after D0 exit); a board model that forgets its registers in D3 hooks it.
  void setDevicePowerHook(std::function<void(bool powered)> hook);

  // --- PnP and power -------------------------------------------------------
  // Driver entry (first time), device add, prepare hardware, D0 entry from
  // D3Final, interrupts connected. Returns the first failing status.
  NtStatus start();
  NtStatus sleep();   // interrupts disconnected, D0 exit to D3
  NtStatus resume();  // D0 entry from D3, interrupts connected
  NtStatus stop();    // D0 exit to D3Final, release hardware, device removed
  // Resource rebalance: the PnP stop of a started device (interrupts
  // disconnected, D0 exit to D3Final, release hardware) that keeps the
  // device; the next start() prepares the hardware and enters D0 again.
  NtStatus rebalance();
  // Driver entry (first time) and device add only; a later start() goes on
  // from there with prepare hardware.
  NtStatus addDevice();
  // The application's part of the next sleep(), resume(), stop() or
  // rebalance(): that call hands the transition's callbacks to the PnP
  // manager's own context and runs `application` meanwhile on the caller's
  // thread, as an application thread; its open, close, request and advance
  // calls meet the callbacks as the processors and the interleaving seed
  // have them. The transition call returns once both have ended. (Without
  // it, the callbacks run on the PnP context only with more than one
  // processor or an interleaving seed.) Throws std::logic_error when a
  // transition is already running.
  void duringNextTransition(std::function<void()> application);

  // For tests of single driver routines in their real context: `fn` runs
  // at PASSIVE_LEVEL as a PnP callback would, or holding the interrupt lock
  // of the device's interrupt for `line` (at its device IRQL, acquired
  // through WdfInterruptAcquireLock), as the line's service routine runs.
  // The machine then settles as after any facade call.
  void runAtPassive(const std::function<void()>& fn);
  void runWithInterruptLock(unsigned line, const std::function<void()>& fn);
  bool deviceExists() const;
  void* deviceContext();  // the device's typed context (FDO_DATA), or null
  // Paths of the device's interfaces, as an application would find them;
  // open() accepts each of them.
  std::vector<std::u16string> deviceInterfaces() const;
  // Where a file the driver creates under an object-manager name
  // (\??\C:\dir\file, \DosDevices\C:\...) lands on this host: the one
  // mapping ZwCreateFile uses, with the data directory as it was given. For
  // a name that maps nowhere, the status ZwCreateFile would refuse it with
  // and an empty path. Only the name is looked at, not the file system.
  struct HostPath {
    NtStatus status;
    std::string path;
  };
  HostPath hostPathOf(std::u16string_view objectName) const;

  // --- interrupt lines -----------------------------------------------------
  // Line n is the n-th interrupt resource (0 = A, 1 = B, 2 = poll). Raising
  // a line that has not been serviced yet leaves it pending once.
  void raiseInterrupt(unsigned line);
  // While held, no DPC runs (as if the processor stayed at dispatch level
  // elsewhere); releasing runs what was held.
  void holdDeferred(bool hold);
  // A periodic source on a line (the board's poll line every 1 ms).
  void setPeriodicInterrupt(unsigned line, uint64_t period_ns);

  // --- application I/O (the I/O manager) -----------------------------------
  OpenResult open(const std::u16string& name, Access access);
  NtStatus close(Handle handle);
  // A request that is still pending when the call returns reports its
  // completion to `onCompletion` (see CompletionHandler); one that completed
  // at once is in the result.
  IoResult deviceIoControl(Handle handle, uint32_t code,
                           std::span<const uint8_t> input, size_t outputLength,
                           CompletionHandler onCompletion = {});
  IoResult read(Handle handle, size_t length, CompletionHandler onCompletion = {});
  // Cancels a pending request of the handle that still waits in a queue (a
  // control request held while the device sleeps): it completes with
  // STATUS_CANCELLED (to its handler) and never reaches the driver.
  // False when it is not waiting there (completed, or the driver has it).
  bool cancel(Handle handle, RequestId id);

  // --- time ----------------------------------------------------------------
  uint64_t now() const;             // virtual ns
  // Where now() reads from, for the board model's port accesses; valid for
  // the Platform's life.
  const uint64_t* clock() const;
  void advance(uint64_t ns);        // run the machine forward
  // Hook the board model into time: called with the new time whenever the
  // clock moves, before anything due at that time runs.
  void onTime(std::function<void(uint64_t)> hook);
  // Schedule a callback of the outside world (a stimulus) at virtual time t.
  void at(uint64_t t_ns, std::function<void()> fn);

  // --- debug output, faults ------------------------------------------------
  // Complete lines since the last call. `dropped`, when given, receives how
  // many older lines the log limits dropped since the last call.
  std::vector<LogLine> takeLog(uint64_t* dropped = nullptr);
  // Warnings since the last call: what Windows would let pass but the
  // documentation advises against (a stall beyond its guidance, with the
  // IRQL and routine it ran in). At most the newest 1,024 are kept.
  std::vector<LogLine> takeWarnings();
  // The nth next call (1 = the next) of a framework or kernel function fails
  // with status. Throws std::invalid_argument for a function that cannot
  // fail, and for a status the real call does not fail with (the message
  // names those it does).
  void injectFault(const std::string& function, unsigned nth, NtStatus status);
  static std::vector<std::string> faultableFunctions();
  // Faults injected and not yet reached: the function, how many more calls
  // until it fails (1 = the next) and the status.
  struct ArmedFault {
    std::string function;
    uint64_t inCalls = 0;
    NtStatus status = 0;
  };
  std::vector<ArmedFault> armedFaults() const;
  // The failure statuses a faultable function can return, the default (the
  // one to use when none is named) first. Throws std::invalid_argument for
  // a function that cannot fail.
  struct FaultStatus {
    NtStatus status = 0;
    std::string name;
  };
  static std::vector<FaultStatus> faultStatuses(const std::string& function);
  // How often a faultable function was called since the Platform was made
  // (failed calls included): the occurrences a fault sweep can fail one at
  // a time. Throws std::invalid_argument as faultStatuses does.
  uint64_t callCount(const std::string& function) const;
  // What a call hook sees of the call it runs in.
  struct Call {
    std::string function;
    // The Attributes of the call's object attributes, for the calls that
    // take them (PsCreateSystemThread, ZwCreateFile); empty when the call
    // takes none or was given none.
    std::optional<uint32_t> objectAttributes;
  };
  // Runs hook in every later call of a faultable function, in the calling
  // context, after the call's arguments were checked and before it is
  // counted and an injected fault is returned: a test can observe the call,
  // or act there as another processor could just before it. A hook may
  // replace or clear itself; a call of the same function it makes passes
  // through without it. An empty hook clears. Throws std::invalid_argument
  // as faultStatuses does.
  void onCall(const std::string& function, std::function<void(const Call&)> hook);

  // --- what is alive, for leak checks ----------------------------------------
  struct LiveCounts {
    size_t objects = 0;         // framework objects not deleted (the driver's included)
    size_t systemThreads = 0;   // PsCreateSystemThread threads not yet ended
    size_t kernelHandles = 0;   // thread and file handles not closed
    size_t hostFiles = 0;       // host files open behind ZwCreateFile
    size_t deletedKept = 0;     // deleted objects remembered so that a later use is reported
  };
  LiveCounts liveCounts() const;
  // The framework objects alive, each as the verifier names it ("Queue #12
  // (0x...)"), oldest first: what a leak report lists.
  std::vector<std::string> liveObjects() const;

  // --- executor report -----------------------------------------------------
  struct RoutineTimes {
    std::string routine;
    int irql = 0;
    uint64_t count = 0;
    uint64_t max_ns = 0;
    uint64_t total_ns = 0;
    std::vector<uint64_t> histogram;  // buckets: <1us, <2, <5, <10, <25, <50, <100, <250, >=250 us
    // The median and 99th percentile of the virtual time per run (nearest
    // rank; less than 1/1024 below the exact value, see docs/platform.md).
    uint64_t median_ns = 0;
    uint64_t p99_ns = 0;
    // Host processor time of the routine's own work (nested routines that
    // preempted it not counted): what the model does not charge in virtual
    // time shows here. Real time on the machine that ran it, so not
    // reproducible; 0 unless PlatformOptions::hostTimes is on.
    uint64_t host_total_ns = 0;
    uint64_t host_max_ns = 0;
  };
  // Service routines, deferred routines and timer callbacks, per routine
  // and IRQL.
  std::vector<RoutineTimes> routineTimes() const;
  // The driver's routines at passive level, in the same record (irql 0):
  // framework callbacks (I/O, file and PnP/power callbacks, DriverEntry),
  // work items, and system threads, one run per stretch between two waits
  // (a thread still running has its stretches up to its last wait). Their
  // virtual figures count the time the routine had the processor: from call
  // to return, less the time it waited or was preempted and the raised
  // routines that ran inside it; a stall is a busy wait and counts. Host
  // time is its own work only: what other contexts, or the idle loop of its
  // processor, ran while it waited is not counted to it.
  std::vector<RoutineTimes> passiveRoutineTimes() const;

  // What the processors did: the baton moved between processors, service
  // routines and deferred routines (DPCs and timer callbacks) per
  // processor, how often a deferred routine started while another
  // processor ran one, a work item's run started while another run of it
  // went on, and turns spent spinning on a lock another processor held.
  struct ProcessorStats {
    uint64_t switches = 0;
    std::vector<uint64_t> isrs, deferred;
    uint64_t overlappingDeferred = 0;
    uint64_t overlappingWorkItemRuns = 0;
    uint64_t spinTurns = 0;
  };
  ProcessorStats processorStats() const;

  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::host
