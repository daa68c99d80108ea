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
struct TimerObj;

// The lock an interrupt's service routine runs under, shared by every
// interrupt created with the same spin lock.
struct LockGroup {
  KIRQL syncIrql = 5;
  bool held = false;
  Ctx* holder = nullptr;
  size_t holderDepth = 0;
  KIRQL savedIrql = 0;
  std::vector<InterruptObj*> members;
};

struct Line {
  InterruptObj* intr = nullptr;
  bool pending = false;
  uint64_t raisedSeq = 0;  // order of raising among pending lines
  uint64_t period = 0;
  uint64_t periodicToken = 0;
  uint64_t affinity = ~uint64_t(0);  // the processors that may take it
  unsigned target = 0;               // the one the seed chose for the pending edge
};

struct DpcEntry {
  InterruptObj* intr = nullptr;
  TimerObj* timer = nullptr;
};

class Interrupts {
 public:
  Interrupts(Scheduler& scheduler, Verifier& verifier) : sched_(scheduler), verifier_(verifier) {}

  // The registers of the processor whose context holds the baton (the
  // scheduler swaps them at a change of processor).
  KIRQL irql = PASSIVE_LEVEL;
  bool holdDeferred = false;
  int heldSpinLocks = 0;
  int heldInterruptLocks = 0;
  bool lockHeld() const { return heldSpinLocks != 0 || heldInterruptLocks != 0; }
  // A timer's callback ended (its deletion may wait for it).
  std::function<void(Object*)> callbackEnded;

  void raiseLine(unsigned line);
  void setPeriodic(unsigned line, uint64_t period_ns);
  bool deliverInterrupts();
  bool runDpcs(bool flush = false);  // flush: also while deferred routines are held
  void serviceNow();
  void checkDpcWatchdog(const char* what, uint64_t start, const Object* obj);
  // Inline (advance.h): every lock release comes here, and nearly always
  // nothing is pending.
  inline void lowerIrql(KIRQL to);
  void queueDpc(DpcEntry entry);
  // Processor k, at `irql`, could take a pending interrupt now.
  bool deliverableOn(unsigned k, KIRQL irql) const;
  bool hasDpcs(unsigned k) const;
  // Nothing for processor k to take at a time-advance point: no line
  // pending (masked or not) and no DPC queued there.
  bool quiet(unsigned k) const {
    return pendingLines_ == 0 && (!dpcsMaybeQueued_ || k >= dpcs_.size() || dpcs_[k].empty());
  }
  void connectInterrupts(DeviceObj* dev);
  void disconnectInterrupts(DeviceObj* dev);
  LockGroup* newLockGroup();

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
  std::deque<DpcEntry>& dpcQueue(unsigned k);
  void pushDpc(DpcEntry entry, unsigned k);
  std::vector<std::deque<DpcEntry>> dpcs_;  // one queue per processor
  // False only while every queue is empty: set whenever a queue is handed
  // out, cleared when runDpcs finds them all empty. The time-advance points
  // ask quiet() at every port access and then look at no queue.
  bool dpcsMaybeQueued_ = false;
  uint64_t raiseSeq_ = 0;
  std::vector<std::unique_ptr<LockGroup>> lockGroups_;
};

}  // namespace vek::host
