// The time-advance point of running code, inline: it is reached at every
// port access, counter read and stall, and nearly always finds nothing due.
// Also the IRQL's return at a lock release.
#pragma once

#include "interrupts.h"
#include "scheduler.h"

namespace vek::host {

// Whether the full pass to `target` would find nothing to do: no event due
// by then, no interrupt line pending, no DPC queued on this processor, and
// nobody the running context would hand the processor to (maybePreempt).
inline bool Scheduler::quietUntil(uint64_t target) const {
  if (nextEventAt_ <= target) return false;
  if (!interrupts_.quiet(current_->cpu)) return false;
  if (irql() != PASSIVE_LEVEL) return true;
  if (!ready_.empty()) return false;
  return !(current_->kind == Ctx::Kind::System && caller_.state == Ctx::State::Idle && target > caller_.idleTarget);
}

inline void Scheduler::advanceBy(uint64_t ns, Step step) {
  const uint64_t target = ns > UINT64_MAX - now_ ? UINT64_MAX : now_ + ns;
  // A stall with more than one processor is cut into slices where the
  // others run, so it always takes the full pass.
  if (fastPath && (step != Step::Stall || !multi()) && quietUntil(target)) {
    setNow(target);
    if (multi()) interleave();
    checkWatchdog();
    return;
  }
  advanceFull(target, step);
}

// The fast path of advanceBy alone, for a step that is not a stall, on a
// machine with the fast path and one processor (the caller knows: see
// PortBus): with no time hook and no watchdog due, a quiet point only
// moves the clock, which is all advanceBy would do; then true. Otherwise
// false with nothing done, and the caller takes advanceBy.
inline bool Scheduler::advanceQuietly(uint64_t ns) {
  if (timeHooked_ || ns > UINT64_MAX - now_) return false;
  const uint64_t target = now_ + ns;
  if (!quietUntil(target)) return false;
  if (target > watchdogQuietUntil_) return false;  // the watchdog may be due: advanceBy asks it
  now_ = target;
  return true;
}

inline void Interrupts::lowerIrql(KIRQL to) {
  sched_.restoreIrql(to);
  if (pendingLines_ != 0) deliverInterrupts();
  if (sched_.irql() < DISPATCH_LEVEL && !quiet(sched_.current()->cpu)) runDpcs();
}

}  // namespace vek::host
