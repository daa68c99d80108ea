// The lock routines, one per kind: a spin lock (WdfSpinLockAcquire and
// Release) and an interrupt lock (WdfInterruptAcquireLock and Release, and
// the delivery of a service routine, which runs under it). Each takes the
// lock's state, the running processor's IRQL and its count of held locks
// together. Inline: the harvest thread takes the interrupt lock for every
// sample.
#pragma once

#include "advance.h"
#include "interrupts.h"
#include "objects.h"
#include "scheduler.h"
#include "tsan.h"

namespace vek::host {

inline void Interrupts::waitForLock(const LockState& lock, KIRQL at, const Object* of) {
  const Ctx* self = sched_.current();
  if (lock.held_ && lock.holder_ != self && lock.holder_->cpu != self->cpu) spinForLock(lock, at, of);
}

inline void Interrupts::takeSpinLock(SpinLockObj* s) {
  tsanAcquire(s);
  take(s->lock, sched_.current()->frames.size(), DISPATCH_LEVEL);
  sched_.spinLockTaken();
}

inline void Interrupts::releaseSpinLock(SpinLockObj* s) {
  tsanRelease(s);
  const KIRQL saved = drop(s->lock);
  sched_.spinLockDropped();
  lowerIrql(saved);
}

inline void Interrupts::takeInterruptLock(LockGroup* g, size_t depth) {
  tsanAcquire(g);
  sched_.interruptLockTaken();
  take(g->lock_, depth, g->syncIrql_);
}

inline KIRQL Interrupts::dropInterruptLock(LockGroup* g) {
  tsanRelease(g);
  sched_.interruptLockDropped();
  return drop(g->lock_);
}

inline void Interrupts::releaseInterruptLock(LockGroup* g) { lowerIrql(dropInterruptLock(g)); }

inline void Interrupts::take(LockState& lock, size_t depth, KIRQL at) {
  // The scheduler's state is read before the lock's is written, so that
  // the stores do not make the compiler read it again.
  const Ctx* self = sched_.current();
  const KIRQL saved = sched_.raiseIrql(at);
  lock.held_ = true;
  lock.holder_ = self;
  lock.holderDepth_ = depth;
  lock.savedIrql_ = saved;
}

inline KIRQL Interrupts::drop(LockState& lock) {
  lock.held_ = false;
  lock.holder_ = nullptr;
  return lock.savedIrql_;
}

}  // namespace vek::host
