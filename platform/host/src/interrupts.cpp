// Interrupts and DPCs: lines raised, masked and delivered in the order
// raised, the ISR under its lock at the lock's IRQL, the DPC queue run when
// the IRQL drops below DISPATCH_LEVEL, and the timer queue.
#include "interrupts.h"

#include <algorithm>
#include <bit>

#include "locks.h"
#include "objects.h"
#include "scheduler.h"
#include "tsan.h"
#include "verifier.h"

namespace vek::host {

// --- lines and DPCs ---------------------------------------------------------------------

void Interrupts::raiseLine(unsigned line) {
  if (line >= lines_.size()) return;
  Line& l = lines_[line];
  if (l.intr == nullptr || !l.intr->connected) return;  // dropped while disconnected
  if (l.pending) return;  // an edge on a line still pending merges with it
  setPending(l, true);
  l.raisedSeq = ++raiseSeq_;
  // The seed chooses the processor among those of the line's affinity (with
  // seed 0 the first of them). A line is raised at every poll tick: with
  // one processor to choose there is no draw (it would answer 0).
  l.target = l.firstEligible;
  if (l.eligible <= 1) return;
  const unsigned cpuCount = unsigned(sched_.cpuCount());
  uint64_t pick = sched_.draw(l.eligible);
  for (unsigned k = 0; k < cpuCount; ++k) {
    if (((l.affinity >> k) & 1) && pick-- == 0) {
      l.target = k;
      break;
    }
  }
}

bool Interrupts::deliverableOn(unsigned k, KIRQL at) const {
  if (pendingLines_ == 0) return false;
  for (const Line& l : lines_) {
    if (!l.pending || l.intr == nullptr || l.target != k) continue;
    if (!l.intr->group->lock().held() && l.intr->dirql > at) return true;
  }
  return false;
}

std::deque<DpcEntry>& Interrupts::dpcQueue(unsigned k) {
  if (dpcs_.size() <= k) {
    dpcs_.resize(k + 1);
    dpcQueues_ = unsigned(dpcs_.size());
  }
  dpcsMaybeQueued_ = true;
  return dpcs_[k];
}

bool Interrupts::hasDpcs(unsigned k) const {
  return !holdDeferred_ && k < dpcs_.size() && !dpcs_[k].empty();
}

bool Interrupts::deliverPending() {
  bool any = false;
  const unsigned cpu = sched_.current()->cpu;
  for (;;) {
    if (pendingLines_ == 0) return any;
    // A line is masked while the IRQL is at or above its device IRQL or its
    // lock is held; of the lines not masked, the one raised first goes first.
    // A processor takes only the lines its affinity gives it.
    int best = -1;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (!l.pending || l.intr == nullptr || l.target != cpu) continue;
      if (l.intr->group->lock().held() || l.intr->dirql <= sched_.irql()) continue;
      if (best < 0 || l.raisedSeq < lines_[size_t(best)].raisedSeq) best = int(i);
    }
    if (best < 0) return any;
    Line& l = lines_[size_t(best)];
    setPending(l, false);
    InterruptObj* in = l.intr;
    LockGroup* g = in->group;
    const int spinBefore = sched_.heldSpinLocks();
    takeInterruptLock(g, sched_.current()->frames.size() + 1);
    sched_.isrStarted();
    sched_.pushFrame("ISR", reinterpret_cast<const void*>(in->config.EvtInterruptIsr));
    const uint64_t isrStart = sched_.now();
    const BOOLEAN claimed = in->config.EvtInterruptIsr(reinterpret_cast<WDFINTERRUPT>(in), 0);
    sched_.popFrame(true);
    checkDpcWatchdog("interrupt service routine", isrStart, in);
    // The board's lines are exclusive (every interrupt descriptor here is
    // CmResourceShareDeviceExclusive): an interrupt on one can only be the
    // device's, and an ISR that disowns it leaves Windows an unclaimed one.
    if (!claimed && in->config.ShareVector != WdfTrue) {
      verifier_.violation("interrupt service routine returned FALSE on its exclusive line", in->describe());
    }
    if (!g->lock().held() || sched_.heldSpinLocks() != spinBefore) {
      verifier_.violation(
          "interrupt service routine returned with a lock taken or released unpaired",
          in->describe());
    }
    sched_.restoreIrql(dropInterruptLock(g));
    any = true;
  }
}

bool Interrupts::runQueuedDpcs(bool flush) {
  const unsigned here = sched_.current()->cpu;
  if (!flush && (here >= dpcs_.size() || dpcs_[here].empty())) return false;
  bool any = false;
  // A flush runs what every processor has queued, here.
  auto nextQueue = [&]() -> std::deque<DpcEntry>* {
    std::deque<DpcEntry>& own = dpcQueue(sched_.current()->cpu);
    if (!own.empty() || !flush) return &own;
    for (auto& q : dpcs_) {
      if (!q.empty()) return &q;
    }
    return &own;
  };
  for (std::deque<DpcEntry>* q = nextQueue(); !q->empty() && (flush || !holdDeferred_) && sched_.irql() < DISPATCH_LEVEL;
       q = nextQueue()) {
    DpcEntry e = q->front();
    q->pop_front();
    const int spinBefore = sched_.heldSpinLocks();
    const int intBefore = sched_.heldInterruptLocks();
    const KIRQL old = sched_.raiseIrql(DISPATCH_LEVEL);
    Object* obj = nullptr;
    sched_.deferredStarted();
    tsanAcquire(e.intr != nullptr ? static_cast<const void*>(e.intr) : e.timer);
    const uint64_t dpcStart = sched_.now();
    if (e.intr != nullptr) {
      e.intr->dpcQueued = false;
      obj = e.intr;
      if (e.intr->alive && e.intr->config.EvtInterruptDpc != nullptr) {
        sched_.pushFrame("DPC", reinterpret_cast<const void*>(e.intr->config.EvtInterruptDpc));
        e.intr->config.EvtInterruptDpc(reinterpret_cast<WDFINTERRUPT>(e.intr),
                                       reinterpret_cast<WDFOBJECT>(e.intr->device));
        sched_.popFrame(true);
      }
    } else if (e.timer != nullptr) {
      e.timer->dpcQueued = false;
      obj = e.timer;
      if (e.timer->alive && e.timer->config.EvtTimerFunc != nullptr) {
        e.timer->running = true;
        sched_.pushFrame("timer", reinterpret_cast<const void*>(e.timer->config.EvtTimerFunc));
        e.timer->config.EvtTimerFunc(reinterpret_cast<WDFTIMER>(e.timer));
        sched_.popFrame(true);
        e.timer->running = false;
      }
      if (e.timer->deleteWhenIdle && callbackEnded_) callbackEnded_(e.timer);
    }
    // A deferred routine's run that ended before the next run of the same
    // routine began is ordered before it (the next run acquires at its
    // start); two runs that overlap on two processors stay unordered.
    tsanRelease(e.intr != nullptr ? static_cast<const void*>(e.intr) : e.timer);
    sched_.deferredEnded();
    checkDpcWatchdog("deferred routine", dpcStart, obj);
    if (sched_.heldSpinLocks() != spinBefore || sched_.heldInterruptLocks() != intBefore ||
        sched_.irql() != DISPATCH_LEVEL) {
      verifier_.violation("deferred routine returned holding a lock or at another IRQL",
                          obj->describe());
    }
    sched_.restoreIrql(old);
    any = true;
  }
  dpcsMaybeQueued_ = std::any_of(dpcs_.begin(), dpcs_.end(), [](const auto& q) { return !q.empty(); });
  return any;
}

// A single DPC or service routine that runs past the watchdog's limit would
// stop Windows with the DPC watchdog's bug check.
[[gnu::always_inline]] inline void Interrupts::checkDpcWatchdog(const char* what, uint64_t start,
                                                                  const Object* obj) {
  const uint64_t limit = sched_.options().dpcWatchdogNs;
  if (limit == 0 || sched_.now() - start <= limit) return;
  dpcWatchdogFired(what, start, obj);
}

void Interrupts::dpcWatchdogFired(const char* what, uint64_t start, const Object* obj) {
  const uint64_t limit = sched_.options().dpcWatchdogNs;
  if (verifier_.stopped()) return;
  verifier_.violation(std::string(what) + " ran " + std::to_string((sched_.now() - start) / 1000) +
                          " us at raised IRQL, past the DPC watchdog's limit of " + std::to_string(limit / 1000) +
                          " us",
                      obj != nullptr ? obj->describe() : "");
}

void Interrupts::serviceNow() {
  deliverInterrupts();
  if (sched_.irql() < DISPATCH_LEVEL) runDpcs();
}

void Interrupts::queueDpc(DpcEntry entry) {
  if (entry.intr != nullptr) {
    if (entry.intr->dpcQueued) return;
    entry.intr->dpcQueued = true;
  } else {
    if (entry.timer->dpcQueued) return;
    entry.timer->dpcQueued = true;
  }
  tsanRelease(entry.intr != nullptr ? static_cast<const void*>(entry.intr) : entry.timer);
  const unsigned cpu = sched_.current()->cpu;
  if (const uint64_t late = sched_.latency(sched_.options().dpcLatencyNs)) {
    Event ev;
    ev.fn = [this, entry, cpu] { pushDpc(entry, cpu); };
    sched_.schedule(sched_.now() + late, std::move(ev));
    return;
  }
  dpcQueue(cpu).push_back(entry);
}

// A DPC that waited its latency joins its processor's queue, unless it was
// taken out (its object deleted) or is there already.
void Interrupts::pushDpc(DpcEntry entry, unsigned k) {
  Object* obj = entry.intr != nullptr ? static_cast<Object*>(entry.intr) : entry.timer;
  const bool queued = entry.intr != nullptr ? entry.intr->dpcQueued : entry.timer->dpcQueued;
  if (!obj->alive || !queued) return;
  for (auto& q : dpcs_) {
    for (const DpcEntry& e : q) {
      if (e.intr == entry.intr && e.timer == entry.timer) return;
    }
  }
  dpcQueue(k).push_back(entry);
}

static KIRQL irqlForLevel(ULONG level) {
  // The translated level of an interrupt is its device IRQL; a level outside
  // the device range gets the default.
  if (level > DISPATCH_LEVEL && level < PROFILE_LEVEL) return KIRQL(level);
  return 5;
}

void Interrupts::connectInterrupts(DeviceObj* dev) {
  // The i-th interrupt resource belongs to the i-th interrupt object.
  std::vector<const CM_PARTIAL_RESOURCE_DESCRIPTOR*> irqs;
  if (dev->translated != nullptr) {
    for (size_t i = 0; i < dev->translated->entries.size(); ++i) {
      const auto& d = dev->translated->entries[i];
      if (dev->translated->present[i] && d.Type == CmResourceTypeInterrupt) irqs.push_back(&d);
    }
  }
  if (lines_.size() < dev->interrupts.size()) lines_.resize(dev->interrupts.size());
  for (size_t i = 0; i < dev->interrupts.size(); ++i) {
    InterruptObj* in = dev->interrupts[i];
    in->dirql = i < irqs.size() ? irqlForLevel(irqs[i]->u.Interrupt.Level) : KIRQL(5);
    in->connected = true;
    tsanRelease(in->group);  // what ran before the connection, its ISR sees
    in->line = int(i);
    lines_[i].intr = in;
    setPending(lines_[i], false);
    // The processors the resource's affinity names (none: all of them).
    const size_t n = sched_.cpuCount();
    const uint64_t all = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    uint64_t aff = i < irqs.size() ? uint64_t(irqs[i]->u.Interrupt.Affinity) & all : 0;
    if (aff == 0 || sched_.options().interruptsOnAllCpus) aff = all;
    lines_[i].affinity = aff;
    lines_[i].eligible = unsigned(std::popcount(aff));
    lines_[i].firstEligible = unsigned(std::countr_zero(aff));  // aff is never 0 here
  }
  for (InterruptObj* in : dev->interrupts) {
    KIRQL sync = 0;
    for (InterruptObj* m : in->group->members_) {
      if (m->alive && m->dirql > sync) sync = m->dirql;
    }
    in->group->syncIrql_ = sync > DISPATCH_LEVEL ? sync : KIRQL(5);
  }
}

void Interrupts::disconnectInterrupts(DeviceObj* dev) {
  for (InterruptObj* in : dev->interrupts) {
    in->connected = false;
    if (in->line >= 0 && size_t(in->line) < lines_.size()) {
      lines_[size_t(in->line)].intr = nullptr;
      setPending(lines_[size_t(in->line)], false);
    }
  }
}

LockGroup* Interrupts::newLockGroup() {
  lockGroups_.push_back(std::make_unique<LockGroup>());
  return lockGroups_.back().get();
}

void Interrupts::joinLockGroup(LockGroup* g, InterruptObj* in) {
  in->group = g;
  g->members_.push_back(in);
}

void Interrupts::spinForLock(const LockState& lock, KIRQL at, const Object* of) {
  const KIRQL before = sched_.raiseIrql(at);
  sched_.spinWhile([&lock] { return lock.held(); }, of->describe());
  sched_.restoreIrql(before);
}

void Interrupts::setPeriodic(unsigned line, uint64_t period_ns) {
  if (lines_.size() <= line) lines_.resize(line + 1);
  Line& l = lines_[line];
  ++l.periodicToken;
  l.period = period_ns;
  // The instant already armed stays due, void by its token.
  sched_.retirePeriodic(line);
  if (period_ns == 0) return;
  sched_.armPeriodic(line, sched_.now() + period_ns, l.periodicToken);
}

void Interrupts::periodicDue(unsigned line, uint64_t token) {
  if (line >= lines_.size() || lines_[line].periodicToken != token) return;
  raiseLine(line);
  sched_.armPeriodic(line, sched_.now() + lines_[line].period, token);
}

void Interrupts::handleEvent(Event& ev) {
  switch (ev.kind) {
    case Event::Kind::Line: raiseLine(ev.line); break;
    case Event::Kind::Periodic: periodicDue(ev.line, ev.token); break;
    case Event::Kind::Timer: {
      TimerObj* t = ev.timer;
      if (!t->alive || t->token != ev.token) break;
      t->scheduled = false;
      queueDpc(DpcEntry{nullptr, t});
      if (t->config.Period > 0) {
        // Periods follow the due instants, not the instants noticed: a tick
        // makes each expiration late, never the period longer.
        t->nominal += uint64_t(t->config.Period) * 1000000ull;
        if (t->nominal < sched_.now()) t->nominal = sched_.now();
        t->dueAt = noticedAt(t, t->nominal);
        t->scheduled = true;
        Event next;
        next.kind = Event::Kind::Timer;
        next.timer = t;
        next.token = t->token;
        sched_.schedule(t->dueAt, std::move(next));
      }
      break;
    }
    default: break;
  }
}

// --- timers ----------------------------------------------------------------------------

// A timer's expiration is noticed at the first clock tick at or after its
// due instant plus a delay the seed chooses within its TolerableDelay (the
// documented range: the first expiration in [due, due + tolerance], each
// period in [Period - tolerance, Period + tolerance]). With seed 0 the
// tolerance adds nothing.
uint64_t Interrupts::noticedAt(const TimerObj* t, uint64_t due) {
  uint64_t at = due;
  if (t->config.TolerableDelay != 0) {
    const uint64_t tol = sched_.latency(uint64_t(t->config.TolerableDelay) * 1000000ull);
    at = at > UINT64_MAX - tol ? UINT64_MAX : at + tol;
  }
  return sched_.onTick(at);
}

bool Interrupts::startTimer(TimerObj* t, uint64_t due) {
  tsanRelease(t);  // its callback sees what ran before the start
  const bool wasQueued = t->scheduled;
  ++t->token;
  t->nominal = due;
  due = noticedAt(t, due);
  t->dueAt = due;
  t->scheduled = true;
  Event ev;
  ev.kind = Event::Kind::Timer;
  ev.timer = t;
  ev.token = t->token;
  sched_.schedule(due, std::move(ev));
  return wasQueued;
}

bool Interrupts::stopTimer(TimerObj* t) {
  const bool wasQueued = t->scheduled;
  ++t->token;
  t->scheduled = false;
  return wasQueued;
}

bool Interrupts::stopTimers(Object* tree) {
  bool queued = false;
  if (tree->kind == ObjKind::Timer) {
    auto* t = static_cast<TimerObj*>(tree);
    stopTimer(t);
    queued = t->dpcQueued && !t->running;
  }
  for (Object* child : tree->children) {
    if (child->alive) queued = stopTimers(child) || queued;
  }
  return queued;
}

void Interrupts::forgetTimer(TimerObj* t) {
  stopTimer(t);
  if (t->dpcQueued) {
    for (auto& q : dpcs_) {
      q.erase(std::remove_if(q.begin(), q.end(), [t](const DpcEntry& e) { return e.timer == t; }),
              q.end());
    }
    t->dpcQueued = false;
  }
}

void Interrupts::forgetInterrupt(InterruptObj* in) {
  if (in->line >= 0 && size_t(in->line) < lines_.size() && lines_[size_t(in->line)].intr == in) {
    lines_[size_t(in->line)].intr = nullptr;
    setPending(lines_[size_t(in->line)], false);
  }
  in->connected = false;
  if (in->dpcQueued) {
    for (auto& q : dpcs_) {
      q.erase(std::remove_if(q.begin(), q.end(), [in](const DpcEntry& e) { return e.intr == in; }),
              q.end());
    }
    in->dpcQueued = false;
  }
}

}  // namespace vek::host
