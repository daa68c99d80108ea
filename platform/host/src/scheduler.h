// The scheduler: virtual processors shared by host threads that pass one
// baton (the caller's thread, the system workers, one per system thread, an
// idle thread per processor after the first), the seeded choice of the
// processor that goes on at each switch point, virtual time that moves only
// at time-advance points, the event queue, and the routine timing of the
// executor report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handoff.h"
#include "run_histogram.h"
#include "vek/host/pacing.h"
#include "vek/host/platform.h"

#include <ntddk.h>
#include <wdf.h>

namespace vek::host {

struct Object;

class Interrupts;
class Verifier;
struct ThreadObj;
struct TimerObj;
struct WorkItemObj;

// Thrown into a system thread's stack to end it (PsTerminateSystemThread,
// platform shutdown); caught by the thread's trampoline only.
struct ThreadExit {};

struct Frame {
  const char* kind;  // "ISR", "DPC", "timer", "work item", callback names
  const void* fn;
  KIRQL irql;
  uint64_t start;
  uint64_t nested = 0;
  uint64_t hostStart = 0;   // the context's host processor time at the start
  uint64_t hostNested = 0;  // host processor time of the routines nested in it
  bool tsanWas = false;  // the sanitizer's state of the code that called the routine
};

// One execution context with a host stack: the caller (outside world, PnP
// and application calls; also processor 0's idle loop), a system worker, a
// system thread, the idle loop of a processor after the first (it takes
// that processor's interrupts and DPCs while no context runs there), or the
// PnP manager's own system thread, which runs the callbacks of a power or
// PnP transition while the caller's thread goes on as the application.
struct Ctx {
  enum class Kind : uint8_t { Caller, Worker, System, Idle, Pnp } kind = Kind::Caller;
  enum class State : uint8_t { Running, Ready, Blocked, Idle, Done } state = State::Ready;
  std::string name;
  Handoff handoff;
  bool kill = false;
  bool started = false;
  uint64_t idleTarget = 0;
  uint64_t waitToken = 0;
  uint64_t blockedSince = 0;
  uint64_t runningSince = 0;  // its outermost routine started, or its last wait ended
  uint64_t quantumStart = 0;  // it last took the processor
  std::vector<Frame> frames;
  // Host processor time this context has had since its outermost routine
  // started: the host clock counts for it only while it holds the baton.
  uint64_t hostSpent = 0;
  uint64_t hostSince = 0;  // the host clock when it last took the baton
  PKSTART_ROUTINE start = nullptr;
  PVOID startContext = nullptr;
  ThreadObj* threadObj = nullptr;
  bool preempted = false;  // in the ready queue because it was preempted, not woken
  unsigned cpu = 0;        // the processor it runs on (its own for an idle loop)
  bool waitingForWork = false;  // a worker blocked for want of a work item
  WorkItemObj* item = nullptr;  // the work item a worker runs
};

// One virtual processor: the passive context running on it (null while
// its idle loop has it), whether its idle loop is inside an ISR or DPC
// another processor interleaved with, and its registers: the one copy of
// its IRQL and of the locks it holds, whichever context runs there.
struct Cpu {
  Ctx* ctx = nullptr;
  Ctx* idle = nullptr;
  bool idleBusy = false;
  KIRQL irql = PASSIVE_LEVEL;
  int heldSpinLocks = 0;
  int heldInterruptLocks = 0;
  int inDeferred = 0;  // deferred routines running (nested by none: one at most)
  uint64_t isrs = 0, deferred = 0;
};

// The kernel's thread object: references and the contexts waiting for its end.
struct ThreadObj {
  const Ctx* ctx = nullptr;
  long refs = 0;
  bool done = false;
  std::vector<Ctx*> waiters;
};

struct Event {
  enum class Kind : uint8_t { Line, Periodic, Timer, Wake, Callback } kind = Kind::Callback;
  unsigned line = 0;
  uint64_t token = 0;
  TimerObj* timer = nullptr;
  Ctx* ctx = nullptr;
  std::function<void()> fn;
  bool delayed = false;  // a wake-up that already waited its latency
};

class Scheduler {
 public:
  Scheduler(const PlatformOptions& options, Interrupts& interrupts, Verifier& verifier);

  // --- contexts and the baton -------------------------------------------------
  // The context that holds the baton. Its record (Ctx) is the scheduler's;
  // the other parts only read it.
  const Ctx* current() const { return current_; }
  // A queue has a request to present: the caller's thread, idle at its
  // next settling round, presents it (callerWork). Set by the I/O manager
  // and by PnP (the queues deliver again); taken back when it dispatches.
  void requestDispatch() { dispatchPending_ = true; }
  void dispatchTaken() { dispatchPending_ = false; }
  // What the caller's thread does between settling rounds (the closes due,
  // the queues' dispatch); answers whether it did anything.
  void setCallerWork(std::function<bool()> work) { callerWork_ = std::move(work); }
  // Run first on every new host thread of the machine.
  void setOnThreadStart(std::function<void()> fn) { onThreadStart_ = std::move(fn); }
  // A work item's run ended (its deletion may wait for it).
  void setCallbackEnded(std::function<void(Object*)> fn) { callbackEnded_ = std::move(fn); }
  // Told every instant virtual time moves to (the board model's clock).
  void addTimeHook(std::function<void(uint64_t)> hook) {
    timeHooks_.push_back(std::move(hook));
    timeHooked_ = true;
  }
  // A system thread that has not ended (null: none); how many there are.
  const Ctx* liveSystemThread() const;
  size_t liveSystemThreads() const;

  void makeReady(Ctx* ctx);
  void blockCurrent();
  void reschedule();
  // A new system thread, ready at once; it first runs when the creator
  // waits or reaches a preemption point.
  const Ctx* createSystemThread(std::string name, PKSTART_ROUTINE start, PVOID context, ThreadObj* obj);
  void enqueueWorkItem(WorkItemObj* w);
  void flushWorkItem(WorkItemObj* w);  // a queued item still runs
  void killThreads();

  // --- the running processor's registers -----------------------------------------
  // The processor of the context that holds the baton. Inline: every lock
  // operation and time-advance point asks.
  KIRQL irql() const { return running_->irql; }
  int heldSpinLocks() const { return running_->heldSpinLocks; }
  int heldInterruptLocks() const { return running_->heldInterruptLocks; }
  bool lockHeld() const { return running_->heldSpinLocks != 0 || running_->heldInterruptLocks != 0; }
  // Raises the IRQL to at least `to`; answers the IRQL before.
  KIRQL raiseIrql(KIRQL to) {
    const KIRQL old = running_->irql;
    if (old < to) running_->irql = to;
    return old;
  }
  // Puts back an IRQL raised before, with nothing delivered: the caller
  // takes what the lower IRQL unmasks (Interrupts::lowerIrql, or the loop of
  // the delivery that raised it).
  void restoreIrql(KIRQL to) { running_->irql = to; }
  void spinLockTaken() { ++running_->heldSpinLocks; }
  void spinLockDropped() { --running_->heldSpinLocks; }
  void interruptLockTaken() { ++running_->heldInterruptLocks; }
  void interruptLockDropped() { --running_->heldInterruptLocks; }

  // --- processors -------------------------------------------------------------
  const std::vector<Cpu>& processors() const { return cpus_; }
  size_t cpuCount() const { return cpus_.size(); }
  // A service routine starts on the running processor; a deferred routine
  // starts (counted as overlapping when another processor is inside one)
  // and ends.
  void isrStarted() { ++running_->isrs; }
  void deferredStarted();
  void deferredEnded() { --running_->inDeferred; }
  struct Counters {
    uint64_t cpuSwitches = 0, overlappingDeferred = 0, overlappingWorkItemRuns = 0, spinTurns = 0;
  };
  const Counters& counters() const { return counters_; }
  bool multi() const { return multi_; }  // the processors are made once, with the machine
  const PlatformOptions& options() const { return options_; }
  // A switch point (framework and kernel calls, time-advance points, lock
  // operations, no-fence and interlocked accesses): the seeded chooser
  // picks the processor that goes on. With one processor, nothing: inline,
  // as a one-processor machine passes one at nearly every call.
  void interleave() {
    if (multi_) interleaveAmong();
  }
  // A processor waits for a lock another processor holds: it spins, and
  // the others run until `held` answers false.
  void spinWhile(const std::function<bool()>& held, const std::string& what);
  // A number in [0, n) from the interleaving seed's stream (0 with seed 0).
  uint64_t draw(uint64_t n);
  // A latency in [0, max] from the seed's latency stream (0 with seed 0).
  uint64_t latency(uint64_t max);
  // The machine runs until nothing is left to do at the target time; when
  // paced, in slices that each wait for the wall clock.
  void settle(uint64_t target);

  // A driver routine on the caller's thread at PASSIVE_LEVEL; it must
  // return there with no lock held.
  void callPassive(const char* what, const void* fn, const std::function<void()>& call);
  NTSTATUS callPnp(const char* what, const void* fn, const std::function<NTSTATUS()>& call);

  // --- the PnP manager's context --------------------------------------------------
  // Whether a transition runs its callbacks on the PnP context: with more
  // than one processor or an interleaving seed. With one processor and seed
  // 0 they stay on the caller's thread, the one-processor run.
  bool transitionsOnPnpContext() const { return multi_ || options_.interleaveSeed != 0; }
  // Hands `transition` to the PnP context and, meanwhile, runs `application`
  // on the caller's thread (its facade calls meet the transition's
  // callbacks), then the closes due and the queues' dispatch until the
  // transition has ended; returns settled. A transition that does not end
  // within 100 s of virtual time is reported.
  void runTransition(const std::function<void()>& transition, const std::function<void()>& application);
  // A transition's settling point: on the caller's thread the machine
  // settles up to `target`; on the PnP context it waits until then (a
  // switch point when that is now), and the others run meanwhile.
  void settleHere(uint64_t target);
  bool transitionRunning() const { return pnpBusy_; }

  // --- time and events --------------------------------------------------------
  static constexpr uint64_t kWatchdogLimitNs = 100ull * 1000 * 1000 * 1000;
  // Virtual time, moved only by the time-advance points and the events.
  uint64_t now() const { return now_; }
  const uint64_t* clock() const { return &now_; }  // the board model reads it directly

  void schedule(uint64_t t, Event ev);
  // A periodic line's next instant, kept in a slot of its own beside the
  // event tree (slot = line): re-arming it at each period takes no node out
  // of the tree and puts none back. Its place among the events is the same
  // as in the tree: by instant, then by the order scheduled (a re-arm takes
  // the next number, as schedule() does). `retirePeriodic` puts an armed
  // slot's event into the tree as it stands (instant, order, token), where
  // it is handled like any other; the line's handler voids it by its token.
  // Inline: the poll line is re-armed at every tick, nearly always the only
  // slot armed.
  void armPeriodic(unsigned line, uint64_t t, uint64_t token) {
    if (armedPeriodic_ != 0 || line >= periodic_.size()) makeRoomForPeriodic(line);
    PeriodicSlot& slot = periodic_[line];
    slot.key = EventKey{t < now_ ? now_ : t, eventSeq_++};
    slot.token = token;
    slot.armed = true;
    if (++armedPeriodic_ > 1) return periodicChanged();
    firstPeriodic_ = int(line);
    if (slot.key.first < nextEventAt_) nextEventAt_ = slot.key.first;
  }
  void retirePeriodic(unsigned line);
  // A time-advance point of running code. A stall takes interrupts, DPCs
  // and a newly ready context at the instant each event falls due inside it;
  // an instruction (a port access, a counter read) is indivisible and takes
  // them at its end. A stall or a counter read at passive level is a busy
  // wait: there the processor goes to any ready passive context, also one
  // preempted earlier, so that what a spinning context waits for can end.
  enum class Step : uint8_t { Stall, CounterRead, PortAccess };
  // Inline (advance.h): most points find nothing due and only move the
  // clock; the others make the full pass.
  inline void advanceBy(uint64_t ns, Step step);
  // Its fast path alone, for a port access on a machine with the fast path
  // and one processor: true when it moved the clock and there was nothing
  // else to do; false, with nothing done, when the caller must take
  // advanceBy (advance.h).
  inline bool advanceQuietly(uint64_t ns);
  // Kernel time (100 ns units; negative: relative, positive: absolute system
  // time) to an instant of virtual time.
  uint64_t dueInstant(int64_t t100) const;
  // The instant the clock interrupt notices an expiration due at t: the
  // first tick at or after t (t itself in ideal time, clockTickNs 0).
  uint64_t onTick(uint64_t t) const;
  void sleepUntil(uint64_t t);
  // The running context waits for a thread's end or, with a due instant,
  // until then at the latest; answers whether the thread has ended.
  bool waitForThreadEnd(ThreadObj* t, const uint64_t* due);

  // --- routine timing ----------------------------------------------------------
  struct Stat {
    // Worded when the report is first taken (routineName: the symbol table
    // and the demangler, some 20,000 instructions), not at the first run.
    mutable std::string name;
    const char* kind = nullptr;
    const void* fn = nullptr;
    int irql = 0;
    uint64_t count = 0, max_ns = 0, total_ns = 0;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(9, 0);
    RunHistogram runs;
    uint64_t host_total_ns = 0, host_max_ns = 0;
  };
  const std::map<std::pair<const void*, int>, Stat>& stats() const { return stats_; }
  // Routines called at passive level (callbacks, work items, system
  // threads), apart from the raised ones: their virtual time is the time
  // they had the processor, waits and preemption left out.
  const std::map<const void*, Stat>& passiveStats() const { return passiveStats_; }
  void pushFrame(const char* kind, const void* fn);
  // Ends the innermost routine; with `record`, its run goes to the report
  // of its IRQL at the start (passive or raised).
  void popFrame(bool record);
  static std::string routineName(const char* kind, const void* fn);
  // The host clock of the routine report (the options' clock, else the
  // host's monotonic clock, read in user space), and the host time `self`
  // (the running context) has had since its outermost routine. Read only
  // while hostTimes is on.
  uint64_t hostClockNs() const;
  uint64_t hostNow(const Ctx* self) const;
  const bool hostTimes;
  const bool fastPath;  // the options' fastPath, read at every time-advance point

 private:
  void interleaveAmong();  // interleave() with more than one processor
  void passBaton(Ctx* self, Ctx* next);  // returns when self holds it again
  void handOff(Ctx* self, Ctx* next);    // self ends; next has it once self returns
  void idleStep();
  void rescheduleLoop(Ctx* self);
  // The routines a context is inside are not charged the interval it is off
  // the processor: where it stood when it left, and the charge on its return.
  struct OffMark {
    size_t depth = 0;
    uint64_t at = 0, hostAt = 0, nested = 0, hostNested = 0;
  };
  OffMark leaving(const Ctx* self) const;
  void back(Ctx* self, const OffMark& m);
  Ctx* startWorker();
  void wakeWorker();
  void idleMain(Ctx* self);
  // Processor k's idle loop, made at its first use; inline, as every idle
  // step asks.
  Ctx* idleOf(unsigned k) {
    Ctx* idle = cpus_[k].idle;
    return idle != nullptr ? idle : makeIdle(k);
  }
  Ctx* makeIdle(unsigned k);
  bool isIdleLoop(const Ctx* c) const;
  bool cpuFree(unsigned k) const;
  // The first ready context processor k may take (the caller's thread only
  // on processor 0); inline, as every idle step asks with none ready.
  const Ctx* readyFor(unsigned k) const { return ready_.empty() ? nullptr : firstReadyFor(k); }
  const Ctx* firstReadyFor(unsigned k) const;
  Ctx* takeReady(unsigned k);
  Ctx* runnableOn(unsigned k);
  Ctx* pickOther(Ctx* self);
  void dispatch(Ctx* next, unsigned k);
  void runCaller();
  // The context that holds the baton from now on, and its processor.
  void makeCurrent(Ctx* next) {
    if (next->cpu != current_->cpu) ++counters_.cpuSwitches;
    current_ = next;
    running_ = &cpus_[next->cpu];
  }
  void resumeAfterSwitch(Ctx* self, bool wasIdle);
  void workerMain(Ctx* self);
  void systemThreadMain(Ctx* self);
  void pnpMain(Ctx* self);
  Ctx* pnpContext();
  Ctx* callerBeside(const Ctx* self);
  void exitThread(Ctx* self);
  void setNow(uint64_t t) {
    if (t <= now_) return;
    now_ = t;
    if (timeHooked_) runTimeHooks(t);
  }
  void runTimeHooks(uint64_t t);
  void record(const Frame& f, uint64_t own, uint64_t hostOwn);
  void processEventsUpTo(uint64_t t);
  void advanceFull(uint64_t target, Step step);
  inline bool quietUntil(uint64_t target) const;
  // A routine of the outside world that runs this long without waiting spins
  // on something that never comes; report it rather than run on for ever.
  // Asked at every time-advance point: inline, one comparison until the
  // instant before which it cannot fire.
  void checkWatchdog() {
    if (now_ > watchdogQuietUntil_) checkWatchdogNow();
  }
  void checkWatchdogNow();
  void watchdog();
  // The caller's runningSince is only ever set to now, so it never goes
  // back: while now is at most the bound checkWatchdogNow kept, the
  // watchdog cannot fire whatever else changed since.
  uint64_t watchdogQuietUntil_ = 0;
  void handleEvent(Event& ev);
  void maybePreempt(bool busyWait);
  void settleAt(uint64_t target);
  // Waits until the wall clock allows virtual instant t.
  void pace(uint64_t t);
  uint64_t wallNs() const;

  // Opens the driver's switch points (VekInterleaving) while a machine of
  // more than one processor exists.
  struct InterleaveGate {
    bool open = false;
    explicit InterleaveGate(bool multi);
    ~InterleaveGate();
    InterleaveGate(const InterleaveGate&) = delete;
    InterleaveGate& operator=(const InterleaveGate&) = delete;
  };

  Ctx caller_;
  Ctx* current_ = nullptr;
  std::deque<Ctx*> ready_;
  std::vector<std::unique_ptr<Ctx>> threads_;  // workers, system threads, idle loops
  std::vector<Ctx*> workers_;
  std::vector<Cpu> cpus_;
  InterleaveGate interleaveGate_;
  Counters counters_;
  std::deque<WorkItemObj*> workQueue_;
  uint64_t now_ = 0;
  std::vector<std::function<void(uint64_t)>> timeHooks_;
  bool timeHooked_ = false;  // !timeHooks_.empty(), asked whenever the clock moves
  std::map<std::pair<const void*, int>, Stat> stats_;
  std::map<const void*, Stat> passiveStats_;
  // The report recorded to last (the maps never drop one): an idle
  // device's runs are nearly all its poll service routine's.
  Stat* lastStat_ = nullptr;
  const PlatformOptions& options_;
  bool multi_ = false;
  Cpu* running_ = nullptr;  // &cpus[current->cpu]
  Interrupts& interrupts_;
  Verifier& verifier_;
  HandoffCpu cpu_;
  bool shuttingDown_ = false;
  uint64_t eventSeq_ = 0;
  using EventKey = std::pair<uint64_t, uint64_t>;  // instant, order scheduled
  using EventQueue = std::map<EventKey, Event>;
  EventQueue events_;
  struct PeriodicSlot {
    EventKey key{UINT64_MAX, 0};
    uint64_t token = 0;
    bool armed = false;
  };
  std::vector<PeriodicSlot> periodic_;  // by line
  // The armed slot that comes first (-1: none), and how many are armed:
  // with one (the poll line) arming and firing it look at no other slot.
  int firstPeriodic_ = -1;
  size_t armedPeriodic_ = 0;
  // The instant of the first event, tree and slots together (UINT64_MAX:
  // none), kept beside them so that a time-advance point compares one number.
  uint64_t nextEventAt_ = UINT64_MAX;
  bool anyEvent() const { return !events_.empty() || firstPeriodic_ >= 0; }
  // Whether the first event is a periodic slot's rather than the tree's.
  bool periodicFirst() const {
    return firstPeriodic_ >= 0 &&
           (events_.empty() || periodic_[size_t(firstPeriodic_)].key < events_.begin()->first);
  }
  void eventsChanged() {
    const uint64_t tree = events_.empty() ? UINT64_MAX : events_.begin()->first.first;
    const uint64_t slot = firstPeriodic_ >= 0 ? periodic_[size_t(firstPeriodic_)].key.first : UINT64_MAX;
    nextEventAt_ = tree < slot ? tree : slot;
  }
  void periodicChanged();
  void disarmPeriodic(PeriodicSlot& slot);
  void makeRoomForPeriodic(unsigned line);  // the slot exists and is not armed
  void insertEvent(const EventKey& key, Event ev);
  // Nodes of handled events, reused by the next ones (a poll tick, a
  // thread's wake-up) instead of freed and allocated again.
  static constexpr size_t kSpareEvents = 64;
  std::vector<EventQueue::node_type> spareEvents_;
  Pacer pacer_;
  bool dispatchPending_ = false;
  std::function<bool()> callerWork_;
  std::function<void()> onThreadStart_;
  std::function<void(Object*)> callbackEnded_;
  uint64_t chooser_ = 0;
  uint64_t latencyStream_ = 0;
  Ctx* pnp_ = nullptr;
  const std::function<void()>* pnpWork_ = nullptr;  // the transition handed over
  bool pnpBusy_ = false;                            // from hand-over to its end
  bool callerAwaitsPnp_ = false;                    // the caller waits for that end
};

}  // namespace vek::host
