// Interrupts and DPCs: the IRQL of the running code, the interrupt lines
// with their masking and order, the interrupt locks, the DPC queue, and the
// timers whose expirations queue their callbacks as DPCs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "lock_state.h"

#include <ntddk.h>
#include <wdf.h>

namespace vek::host {

class Scheduler;
class Verifier;
struct Ctx;
struct Event;
struct Object;
struct DeviceObj;
struct InterruptObj;
struct SpinLockObj;
struct TimerObj;

// The lock an interrupt's service routine runs under, shared by every
// interrupt created with the same spin lock, at the highest device IRQL of
// its members (set when they are connected).
class LockGroup {
 public:
  KIRQL syncIrql() const { return syncIrql_; }
  const LockState& lock() const { return lock_; }

 private:
  friend class Interrupts;
  KIRQL syncIrql_ = 5;
  LockState lock_;
  std::vector<InterruptObj*> members_;
};

struct Line {
  InterruptObj* intr = nullptr;
  bool pending = false;
  uint64_t raisedSeq = 0;  // order of raising among pending lines
  uint64_t period = 0;
  uint64_t periodicToken = 0;
  uint64_t affinity = ~uint64_t(0);  // the processors that may take it
  unsigned eligible = 0;             // how many (set with the affinity)
  unsigned firstEligible = 0;        // the lowest of them (0 with none)
  unsigned target = 0;               // the one the seed chose for the pending edge
};

struct DpcEntry {
  InterruptObj* intr = nullptr;
  TimerObj* timer = nullptr;
};

class Interrupts {
 public:
  Interrupts(Scheduler& scheduler, Verifier& verifier) : sched_(scheduler), verifier_(verifier) {}

  // The facade's holdDeferred: queued DPCs stay queued while set.
  void setHoldDeferred(bool hold) { holdDeferred_ = hold; }
  // A timer's callback ended (its deletion may wait for it).
  void setCallbackEnded(std::function<void(Object*)> fn) { callbackEnded_ = std::move(fn); }

  void raiseLine(unsigned line);
  void setPeriodic(unsigned line, uint64_t period_ns);
  // A periodic line's instant: the line raised and its next instant armed,
  // unless a later setPeriodic voided it (its token).
  void periodicDue(unsigned line, uint64_t token);
  // Both are asked at every idle step and nearly always find nothing: the
  // test is inline, the work out of line.
  bool deliverInterrupts() { return pendingLines_ != 0 && deliverPending(); }
  // flush: also while deferred routines are held
  bool runDpcs(bool flush = false) { return (flush || dpcsMaybeQueued_) && runQueuedDpcs(flush); }
  void serviceNow();
  void checkDpcWatchdog(const char* what, uint64_t start, const Object* obj);
  // Lowers the running processor's IRQL and takes what that unmasks: the
  // pending interrupts, then below DISPATCH_LEVEL the queued DPCs. Inline
  // (advance.h): every lock release comes here, and nearly always nothing
  // is pending.
  inline void lowerIrql(KIRQL to);
  void queueDpc(DpcEntry entry);
  // Processor k, at `irql`, could take a pending interrupt now.
  bool deliverableOn(unsigned k, KIRQL irql) const;
  bool hasDpcs(unsigned k) const;
  // Nothing for processor k to take at a time-advance point: no line
  // pending (masked or not) and no DPC queued there.
  bool quiet(unsigned k) const {
    return pendingLines_ == 0 && (!dpcsMaybeQueued_ || k >= dpcQueues_ || dpcs_[k].empty());
  }
  void connectInterrupts(DeviceObj* dev);
  void disconnectInterrupts(DeviceObj* dev);
  LockGroup* newLockGroup();
  void joinLockGroup(LockGroup* g, InterruptObj* in);

  // --- locks (inline, locks.h) --------------------------------------------------
  // A lock held by a context on another processor: this one spins at `at`
  // (interrupts above it are still taken) until it is free, and comes back
  // at its own IRQL. A holder on this processor is the caller's report.
  inline void waitForLock(const LockState& lock, KIRQL at, const Object* of);
  // A spin lock taken at DISPATCH_LEVEL, released back to the IRQL it was
  // taken at, with what that unmasks taken.
  inline void takeSpinLock(SpinLockObj* s);
  inline void releaseSpinLock(SpinLockObj* s);
  // An interrupt lock taken at its synchronisation IRQL by a routine at
  // `depth` (a service routine's frame is pushed after the lock is taken).
  // Released by WdfInterruptReleaseLock with what the lower IRQL unmasks;
  // at a service routine's return without (the delivery goes on itself):
  // drop answers the IRQL to go back to.
  inline void takeInterruptLock(LockGroup* g, size_t depth);
  inline void releaseInterruptLock(LockGroup* g);
  inline KIRQL dropInterruptLock(LockGroup* g);

  // The line, periodic-line and timer events of the scheduler's queue.
  void handleEvent(Event& ev);
  // Timers: into the timer queue (true if it was there already), out of it.
  bool startTimer(TimerObj* t, uint64_t due);
  uint64_t noticedAt(const TimerObj* t, uint64_t due);
  bool stopTimer(TimerObj* t);

  // Deletion: every timer of a tree out of the timer queue (true if one of
  // them has its callback queued and not running), and what an object
  // being deleted leaves queued here.
  bool stopTimers(Object* tree);
  void forgetTimer(TimerObj* t);
  void forgetInterrupt(InterruptObj* in);

 private:
  Scheduler& sched_;
  Verifier& verifier_;
  std::vector<Line> lines_;
  size_t pendingLines_ = 0;  // lines with `pending` set
  void setPending(Line& l, bool pending) {
    if (l.pending == pending) return;
    l.pending = pending;
    if (pending) {
      ++pendingLines_;
    } else {
      --pendingLines_;
    }
  }
  bool deliverPending();
  [[gnu::noinline]] void dpcWatchdogFired(const char* what, uint64_t start, const Object* obj);
  bool runQueuedDpcs(bool flush);
  inline void take(LockState& lock, size_t depth, KIRQL at);
  inline KIRQL drop(LockState& lock);
  void spinForLock(const LockState& lock, KIRQL at, const Object* of);
  std::deque<DpcEntry>& dpcQueue(unsigned k);
  void pushDpc(DpcEntry entry, unsigned k);
  std::vector<std::deque<DpcEntry>> dpcs_;  // one queue per processor
  unsigned dpcQueues_ = 0;  // dpcs_.size(), kept so that quiet() divides nothing
  // False only while every queue is empty: set whenever a queue is handed
  // out, cleared when runDpcs finds them all empty. The time-advance points
  // ask quiet() at every port access and then look at no queue.
  bool dpcsMaybeQueued_ = false;
  uint64_t raiseSeq_ = 0;
  std::vector<std::unique_ptr<LockGroup>> lockGroups_;
  bool holdDeferred_ = false;
  std::function<void(Object*)> callbackEnded_;
};

}  // namespace vek::host
