// The executor: one virtual CPU shared by host threads that pass a baton,
// virtual time that moves only at time-advance points, interrupt delivery,
// DPCs, routine timing and the verifier's reporting.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "impl.h"

namespace vek::host {

namespace {

// Names the machine whose code runs on this host thread. FacadeScope sets it for the length of its
// scope, and system threads set it once at their start.
thread_local Impl* tlImpl = nullptr;
// The newest machine: a test thread may call driver code directly, outside
// any facade call, as the caller's context of that machine.
std::atomic<Impl*> newestImpl{nullptr};

// A passive wait on the caller's thread that lasts longer than this in
// virtual time is reported: nothing the driver waits for takes that long.
constexpr uint64_t kWatchdogNs = 100ull * 1000 * 1000 * 1000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins briefly, then sleeps on the atomic. The acquire load pairs with the release store in
// giveBaton, so what the last holder wrote to the machine is visible here without a lock. The
// baton goes back to 0, ready for the next hand-over.
void waitBaton(Ctx* self) {
  for (int i = 0; i < 4000; ++i) {
    if (self->baton.load(std::memory_order_acquire) != 0) {
      self->baton.store(0, std::memory_order_relaxed);
      return;
    }
    cpuRelax();
  }
  while (self->baton.load(std::memory_order_acquire) == 0) {
    self->baton.wait(0, std::memory_order_acquire);
  }
  self->baton.store(0, std::memory_order_relaxed);
}

// The store must come before the notify, or a waiter could see the old value and sleep on.
// Afterwards the giving thread must leave the machine's state alone until it holds the baton
// again.
void giveBaton(Ctx* next) {
  next->baton.store(1, std::memory_order_release);
  next->baton.notify_one();
}

}  // namespace

Impl& current() {
  if (tlImpl != nullptr) return *tlImpl;
  if (Impl* i = newestImpl.load(std::memory_order_acquire)) return *i;
  {
    std::fprintf(stderr, "vek platform: kernel or framework call on a thread without a machine\n");
    std::abort();
  }
  return *tlImpl;
}
Impl* currentOrNull() { return tlImpl; }
void setCurrent(Impl* impl) { tlImpl = impl; }

// The depth is read before it is raised, so only the first scope counts as outermost. The previous
// machine is saved so that nested scopes can restore it in reverse order.
FacadeScope::FacadeScope(Impl& impl)
    : impl_(impl), previous_(tlImpl), outermost_(impl.facadeDepth == 0) {
  tlImpl = &impl;
  ++impl_.facadeDepth;
}
FacadeScope::~FacadeScope() {
  --impl_.facadeDepth;
  tlImpl = previous_;
}

const char* kindName(ObjKind kind) {
  switch (kind) {
    case ObjKind::Driver: return "WDFDRIVER";
    case ObjKind::Device: return "WDFDEVICE";
    case ObjKind::SpinLock: return "WDFSPINLOCK";
    case ObjKind::Interrupt: return "WDFINTERRUPT";
    case ObjKind::Queue: return "WDFQUEUE";
    case ObjKind::Request: return "WDFREQUEST";
    case ObjKind::WorkItem: return "WDFWORKITEM";
    case ObjKind::Timer: return "WDFTIMER";
    case ObjKind::Memory: return "WDFMEMORY";
    case ObjKind::FileObject: return "WDFFILEOBJECT";
    case ObjKind::ResList: return "WDFCMRESLIST";
  }
  return "object";
}

std::string Object::describe() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s #%" PRIu64 " (%p)%s", kindName(kind), serial,
                static_cast<const void*>(this), alive ? "" : ", deleted");
  return buf;
}

// --- contexts ------------------------------------------------------------------

Impl::Impl(const PlatformOptions& o) : options(o), files(o.dataDirectory) {
  if (options.busNs8 == 0) options.busNs8 = 1;
  // The caller context stands for the thread that uses the machine; it gets no host thread from
  // the executor and starts out as the running one.
  caller.kind = Ctx::Kind::Caller;
  caller.name = "caller";
  caller.state = Ctx::State::Running;
  caller.started = true;
  current = &caller;
  newestImpl.store(this, std::memory_order_release);
}

Impl::~Impl() {
  Impl* self = this;
  // Clears the global only if it still names this machine; a newer machine stays registered.
  newestImpl.compare_exchange_strong(self, nullptr);
  killThreads();
}

// current must change before the baton goes over, because the next thread uses it as soon as it
// wakes. The call returns when another context gives the baton back to self.
void Impl::passBaton(Ctx* self, Ctx* next) {
  current = next;
  giveBaton(next);
  waitBaton(self);
}

void Impl::handOff(Ctx* next) {
  current = next;
  giveBaton(next);
}

void Impl::makeReady(Ctx* ctx) {
  // Only a blocked context is queued, so repeated wake-ups cannot put it in the queue twice.
  // Clearing preempted lets it take over from busy code in maybePreempt.
  if (ctx->state == Ctx::State::Blocked) {
    ctx->state = Ctx::State::Ready;
    ctx->preempted = false;
    ready.push_back(ctx);
  }
}

// Whatever will wake the context must be arranged before this call; if every context waits and no
// event is left, idleStep reports a deadlock. runningSince restarts afterwards so that waiting
// does not count as running.
void Impl::blockCurrent() {
  Ctx* self = current;
  self->state = Ctx::State::Blocked;
  self->blockedSince = now;
  reschedule();
  self->runningSince = now;
}

// Gives the processor away until self is marked as running again. Ready contexts go first, in
// queue order; with none ready, a system thread yields to the caller, and only the caller moves
// time on through idleStep.
void Impl::reschedule() {
  Ctx* self = current;
  while (self->state != Ctx::State::Running) {
    if (self == &caller && pendingViolation) {
      std::exception_ptr e = pendingViolation;
      pendingViolation = nullptr;
      self->state = Ctx::State::Running;
      std::rethrow_exception(e);
    }
    if (!ready.empty() && !stopped) {
      Ctx* next = ready.front();
      ready.pop_front();
      next->state = Ctx::State::Running;
      if (next != self) {
        passBaton(self, next);
        // killThreads wakes a context only to end it; the exception unwinds its stack back to
        // systemThreadMain.
        if (self->kill) throw ThreadExit{};
      }
      continue;
    }
    if (self != &caller) {
      passBaton(self, &caller);
      if (self->kill) throw ThreadExit{};
      continue;
    }
    idleStep();
  }
}

// The caller's thread keeps the machine going while every context waits:
// it services what is due now, or jumps to the next event.
void Impl::idleStep() {
  if (stopped) {
    caller.state = Ctx::State::Running;
    throw VerifierViolation(violationText);
  }
  if (irql == PASSIVE_LEVEL) {
    bool did = deliverInterrupts();
    did = runDpcs() || did;
    if (did) return;
  }
  if (caller.state == Ctx::State::Idle && dispatchPending) {
    caller.state = Ctx::State::Running;
    return;
  }
  const bool idle = caller.state == Ctx::State::Idle;
  // An idle caller has a deadline; one blocked in a wait accepts events however late, subject to
  // the watchdog.
  const uint64_t target = idle ? caller.idleTarget : UINT64_MAX;
  if (!events.empty() && events.begin()->first.first <= target) {
    uint64_t t = events.begin()->first.first;
    if (!idle && t > caller.blockedSince + kWatchdogNs) {
      caller.state = Ctx::State::Running;
      violation("a wait on the caller's thread did not end within 100 s of virtual time",
                "the waiting context");
    }
    pace(t);
    processEventsUpTo(t);
    return;
  }
  if (idle) {
    if (now < target) {
      pace(target);
      setNow(target);
    }
    caller.state = Ctx::State::Running;
    return;
  }
  caller.state = Ctx::State::Running;
  violation("deadlock: every context waits and nothing is due", "the waiting context");
}

void Impl::startWorker() {
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::Worker;
  ctx->name = "system worker";
  // The host thread parks in waitBaton at once; being Blocked, the context can be queued by
  // makeReady when there is work.
  ctx->state = Ctx::State::Blocked;
  worker = ctx.get();
  Ctx* raw = ctx.get();
  threads.push_back(std::move(ctx));
  raw->thread = std::thread([this, raw] { systemThreadMain(raw); });
}

void Impl::workerMain(Ctx* self) {
  for (;;) {
    if (workQueue.empty()) {
      self->state = Ctx::State::Blocked;
      self->blockedSince = now;
      reschedule();
      continue;
    }
    WorkItemObj* w = workQueue.front();
    workQueue.pop_front();
    // Cleared before the callback: from here the item counts as running, not queued. A deleted
    // item is skipped.
    w->queued = false;
    if (!w->alive) continue;
    w->running = true;
    pushFrame("work item", reinterpret_cast<const void*>(w->config.EvtWorkItemFunc));
    w->config.EvtWorkItemFunc(reinterpret_cast<WDFWORKITEM>(w));
    popFrame(false);
    w->running = false;
    if (heldSpinLocks != 0 || heldInterruptLocks != 0 || irql != PASSIVE_LEVEL) {
      violation("work item returned holding a lock or at raised IRQL", w->describe());
    }
    for (Ctx* f : w->flushers) makeReady(f);
    w->flushers.clear();
  }
}

// Runs nothing until the baton first arrives, which may be only a request to exit. The catch
// clauses lead every path to exitThread, without which no other context would get the baton.
void Impl::systemThreadMain(Ctx* self) {
  setCurrent(this);
  waitBaton(self);
  try {
    if (self->kill) throw ThreadExit{};
    self->started = true;
    if (self->kind == Ctx::Kind::Worker) {
      workerMain(self);
    } else {
      pushFrame("system thread", reinterpret_cast<const void*>(self->start));
      self->start(self->startContext);
      popFrame(false);
      if (heldSpinLocks != 0 || heldInterruptLocks != 0 || irql != PASSIVE_LEVEL) {
        violation("system thread returned holding a lock or at raised IRQL", self->name);
      }
    }
  } catch (const ThreadExit&) {
  } catch (...) {
    // Only the first failure is kept; reschedule or checkStopped throws it again on the caller's
    // side.
    if (!pendingViolation) pendingViolation = std::current_exception();
    stopped = true;
  }
  exitThread(self);
}

void Impl::exitThread(Ctx* self) {
  self->state = Ctx::State::Done;
  self->frames.clear();
  // An exception may have skipped the code that lowers the IRQL, so it is put back here.
  if (stopped || shuttingDown) irql = PASSIVE_LEVEL;
  if (self->threadObj != nullptr) {
    self->threadObj->done = true;
    for (Ctx* w : self->threadObj->waiters) makeReady(w);
    self->threadObj->waiters.clear();
  }
  Ctx* next = &caller;
  // After a stop or during shutdown the baton goes to the caller, so no other ready context gets
  // to run.
  if (!stopped && !shuttingDown && !ready.empty()) {
    next = ready.front();
    ready.pop_front();
    next->state = Ctx::State::Running;
  }
  handOff(next);
}

// Threads end one at a time: each is woken with kill set, throws ThreadExit from its wait and
// gives the baton back through exitThread. Joining comes after, when they have all been told to
// leave.
void Impl::killThreads() {
  shuttingDown = true;
  current = &caller;
  for (auto& t : threads) {
    if (t->state != Ctx::State::Done) {
      t->kill = true;
      passBaton(&caller, t.get());
    }
  }
  for (auto& t : threads) {
    if (t->thread.joinable()) t->thread.join();
  }
  current = &caller;
}

// --- time and events -------------------------------------------------------------

void Impl::schedule(uint64_t t, Event ev) {
  // An event cannot lie in the past. The sequence number makes keys unique and keeps events of one
  // instant in the order they were scheduled.
  if (t < now) t = now;
  events.emplace(std::make_pair(t, eventSeq++), std::move(ev));
}

void Impl::setNow(uint64_t t) {
  if (t <= now) return;
  now = t;
  for (auto& hook : timeHooks) hook(t);
}

void Impl::processEventsUpTo(uint64_t t) {
  while (!events.empty() && events.begin()->first.first <= t) {
    auto it = events.begin();
    uint64_t et = it->first.first;
    Event ev = std::move(it->second);
    // Removed before handling, as the handler may schedule events or advance time itself. The
    // clock is then set to the event's own instant, not to t, so that follow-ups are counted from
    // there.
    events.erase(it);
    setNow(et);
    handleEvent(ev);
  }
  setNow(t);
}

void Impl::handleEvent(Event& ev) {
  switch (ev.kind) {
    case Event::Kind::Line:
      raiseLine(ev.line);
      break;
    case Event::Kind::Periodic: {
      // A token that no longer matches marks an event left over from an earlier setting; it is
      // dropped and not repeated.
      if (ev.line >= lines.size() || lines[ev.line].periodicToken != ev.token) break;
      raiseLine(ev.line);
      Event next = ev;
      schedule(now + lines[ev.line].period, std::move(next));
      break;
    }
    case Event::Kind::Timer: {
      TimerObj* t = ev.timer;
      if (!t->alive || t->token != ev.token) break;
      t->scheduled = false;
      queueDpc(DpcEntry{nullptr, t});
      if (t->config.Period > 0) {
        // Period is in milliseconds: 10 becomes 10,000,000 ns. The follow-up carries the same
        // token, so changing the timer's token ends the whole series.
        t->dueAt = now + uint64_t(t->config.Period) * 1000000ull;
        t->scheduled = true;
        Event next;
        next.kind = Event::Kind::Timer;
        next.timer = t;
        next.token = t->token;
        schedule(t->dueAt, std::move(next));
      }
      break;
    }
    case Event::Kind::Wake:
      // The token keeps a late timeout of an earlier wait from ending a later one.
      if (ev.ctx->waitToken == ev.token) makeReady(ev.ctx);
      break;
    case Event::Kind::Callback:
      if (ev.fn) ev.fn();
      break;
  }
}

void Impl::advanceBy(uint64_t ns, Step step) {
  const uint64_t target = ns > UINT64_MAX - now ? UINT64_MAX : now + ns;
  if (step == Step::Stall) {
    // A stall can be interrupted between any two instructions: what falls
    // due inside it is taken at its own instant, in order. Time spent there
    // counts towards the stall, as the stall is measured by the clock.
    while (!events.empty() && events.begin()->first.first <= target && !stopped) {
      // Goes only as far as the next event, so that its interrupt and DPC can run at that instant;
      // a routine started there may itself move the clock on.
      processEventsUpTo(events.begin()->first.first);
      serviceNow();
      maybePreempt(false);
    }
  }
  processEventsUpTo(target);
  serviceNow();
  // A port access is not a busy wait, so it does not hand the processor back to contexts that were
  // themselves preempted.
  maybePreempt(step != Step::PortAccess);
  // A routine of the outside world that runs this long without waiting spins
  // on something that never comes; report it rather than run on for ever.
  if (current == &caller && !caller.frames.empty() && now - caller.runningSince > kWatchdogNs) {
    violation("a routine on the caller's thread ran for 100 s of virtual time without waiting",
              "the running context");
  }
}

uint64_t Impl::dueInstant(int64_t t100) const {
  // Adding 1 before negating keeps INT64_MIN within range. The value -10 is 10 ticks of 100 ns,
  // due at now + 1000; anything beyond the clock's range becomes UINT64_MAX.
  if (t100 < 0) {
    // Relative: at least the interval, never before the next 100 ns tick.
    const uint64_t ticks = uint64_t(-(t100 + 1)) + 1;
    if (ticks > (UINT64_MAX - now) / 100) return UINT64_MAX;
    return now + ticks * 100;
  }
  // Absolute system time; a time already past is due now.
  if (t100 <= kSystemTimeAtPowerOn) return now;
  const uint64_t ticks = uint64_t(t100 - kSystemTimeAtPowerOn);
  if (ticks > UINT64_MAX / 100) return UINT64_MAX;
  // Virtual time 0 corresponds to kSystemTimeAtPowerOn, so 5 ticks after it means 500 ns, or now
  // if that has passed.
  return ticks * 100 > now ? ticks * 100 : now;
}

void Impl::maybePreempt(bool busyWait) {
  if (irql != PASSIVE_LEVEL || stopped) return;
  Ctx* self = current;
  if (self->state != Ctx::State::Running) return;
  // A busy system thread that runs past the time the outside world waits
  // for lets it have its turn, so that a thread that never waits cannot hold
  // the machine. Work items and callbacks are finite and run to their wait.
  const bool callerDue = self->kind == Ctx::Kind::System && caller.state == Ctx::State::Idle &&
                         now > caller.idleTarget;
  // A context that became ready preempts busy code; one that was itself
  // preempted gets the processor back only at a busy wait (or a wait).
  bool handOver = callerDue;
  for (Ctx* c : ready) {
    if (busyWait || !c->preempted) handOver = true;
  }
  if (!handOver) return;
  // self joins the end of the queue marked as preempted, which stops two busy contexts from
  // swapping at every step.
  self->state = Ctx::State::Ready;
  self->preempted = true;
  ready.push_back(self);
  if (callerDue) {
    caller.state = Ctx::State::Running;
    passBaton(self, &caller);
    if (self->kill) throw ThreadExit{};
  }
  reschedule();
}

void Impl::pace(uint64_t t) {
  if (options.pace <= 0.0) return;
  auto wallNow = std::chrono::steady_clock::now();
  if (!paceStarted) {
    paceStarted = true;
    paceStartWall = wallNow;
    paceStartVirtual = now;
  }
  // pace is virtual time per real time, so at 2.0 two virtual seconds take one. Sleeping until a
  // moment counted from the first call keeps delays from adding up.
  double wallNs = double(t - paceStartVirtual) / options.pace;
  auto due = paceStartWall + std::chrono::nanoseconds(uint64_t(wallNs));
  if (due > wallNow) std::this_thread::sleep_until(due);
}

// --- interrupts and DPCs ---------------------------------------------------------

void Impl::raiseLine(unsigned line) {
  if (line >= lines.size()) return;
  Line& l = lines[line];
  if (l.intr == nullptr || !l.intr->connected) return;  // dropped while disconnected
  if (l.pending) return;  // an edge on a line still pending merges with it
  l.pending = true;
  // The line is only marked here; the number gives deliverInterrupts the order in which lines were
  // raised.
  l.raisedSeq = ++raiseSeq;
}

bool Impl::deliverInterrupts() {
  bool any = false;
  for (;;) {
    // A line is masked while the IRQL is at or above its device IRQL or its
    // lock is held; of the lines not masked, the one raised first goes first.
    int best = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (!l.pending || l.intr == nullptr) continue;
      if (l.intr->group->held || l.intr->dirql <= irql) continue;
      if (best < 0 || l.raisedSeq < lines[size_t(best)].raisedSeq) best = int(i);
    }
    if (best < 0) return any;
    Line& l = lines[size_t(best)];
    // Cleared before the routine runs, so an edge during it is kept and delivered on a later
    // round.
    l.pending = false;
    InterruptObj* in = l.intr;
    LockGroup* g = in->group;
    const KIRQL old = irql;
    const int spinBefore = heldSpinLocks;
    // Runs at the group's level, the highest among its members, with the shared lock held. An
    // interrupt of another group with a higher device IRQL can still nest inside.
    irql = g->syncIrql;
    g->held = true;
    g->holder = current;
    g->holderDepth = current->frames.size() + 1;
    ++heldInterruptLocks;
    pushFrame("ISR", reinterpret_cast<const void*>(in->config.EvtInterruptIsr));
    in->config.EvtInterruptIsr(reinterpret_cast<WDFINTERRUPT>(in), 0);
    popFrame(true);
    if (!g->held || heldSpinLocks != spinBefore) {
      violation("interrupt service routine returned with a lock taken or released unpaired",
                in->describe());
    }
    g->held = false;
    g->holder = nullptr;
    --heldInterruptLocks;
    irql = old;
    any = true;
  }
}

bool Impl::runDpcs(bool flush) {
  bool any = false;
  while (!dpcs.empty() && (flush || !holdDeferred) && irql < DISPATCH_LEVEL) {
    DpcEntry e = dpcs.front();
    dpcs.pop_front();
    const KIRQL old = irql;
    const int spinBefore = heldSpinLocks;
    const int intBefore = heldInterruptLocks;
    irql = DISPATCH_LEVEL;
    Object* obj = nullptr;
    if (e.intr != nullptr) {
      // The flag is dropped first so that the object can be queued again while its routine runs.
      e.intr->dpcQueued = false;
      obj = e.intr;
      if (e.intr->alive && e.intr->config.EvtInterruptDpc != nullptr) {
        pushFrame("DPC", reinterpret_cast<const void*>(e.intr->config.EvtInterruptDpc));
        e.intr->config.EvtInterruptDpc(reinterpret_cast<WDFINTERRUPT>(e.intr),
                                       reinterpret_cast<WDFOBJECT>(e.intr->device));
        popFrame(true);
      }
    } else if (e.timer != nullptr) {
      e.timer->dpcQueued = false;
      obj = e.timer;
      if (e.timer->alive && e.timer->config.EvtTimerFunc != nullptr) {
        e.timer->running = true;
        pushFrame("timer", reinterpret_cast<const void*>(e.timer->config.EvtTimerFunc));
        e.timer->config.EvtTimerFunc(reinterpret_cast<WDFTIMER>(e.timer));
        popFrame(true);
        e.timer->running = false;
      }
    }
    if (heldSpinLocks != spinBefore || heldInterruptLocks != intBefore || irql != DISPATCH_LEVEL) {
      violation("deferred routine returned holding a lock or at another IRQL", obj->describe());
    }
    irql = old;
    any = true;
  }
  return any;
}

void Impl::serviceNow() {
  deliverInterrupts();
  if (irql < DISPATCH_LEVEL) runDpcs();
}

// What was held back while the IRQL was raised is delivered now, before the call returns.
// Interrupts go first, since their routines may queue DPCs.
void Impl::lowerIrql(KIRQL to) {
  irql = to;
  deliverInterrupts();
  if (irql < DISPATCH_LEVEL) runDpcs();
}

void Impl::queueDpc(DpcEntry entry) {
  if (entry.intr != nullptr) {
    if (entry.intr->dpcQueued) return;
    entry.intr->dpcQueued = true;
  } else {
    if (entry.timer->dpcQueued) return;
    entry.timer->dpcQueued = true;
  }
  dpcs.push_back(entry);
}

static KIRQL irqlForLevel(ULONG level) {
  // The translated level of an interrupt is its device IRQL; a level outside
  // the device range gets the default.
  if (level > DISPATCH_LEVEL && level < PROFILE_LEVEL) return KIRQL(level);
  return 5;
}

void Impl::connectInterrupts(DeviceObj* dev) {
  // The i-th interrupt resource belongs to the i-th interrupt object.
  std::vector<const CM_PARTIAL_RESOURCE_DESCRIPTOR*> irqs;
  if (dev->translated != nullptr) {
    for (size_t i = 0; i < dev->translated->entries.size(); ++i) {
      const auto& d = dev->translated->entries[i];
      if (dev->translated->present[i] && d.Type == CmResourceTypeInterrupt) irqs.push_back(&d);
    }
  }
  if (lines.size() < dev->interrupts.size()) lines.resize(dev->interrupts.size());
  for (size_t i = 0; i < dev->interrupts.size(); ++i) {
    InterruptObj* in = dev->interrupts[i];
    in->dirql = i < irqs.size() ? irqlForLevel(irqs[i]->u.Interrupt.Level) : KIRQL(5);
    in->connected = true;
    in->line = int(i);
    lines[i].intr = in;
    lines[i].pending = false;
  }
  // A second pass, because a group's level depends on the final dirql of all its members: 5 and 7
  // give 7.
  for (InterruptObj* in : dev->interrupts) {
    KIRQL sync = 0;
    for (InterruptObj* m : in->group->members) {
      if (m->alive && m->dirql > sync) sync = m->dirql;
    }
    in->group->syncIrql = sync > DISPATCH_LEVEL ? sync : KIRQL(5);
  }
}

// An edge not yet delivered is discarded, and raiseLine ignores later ones until the next connect.
void Impl::disconnectInterrupts(DeviceObj* dev) {
  for (InterruptObj* in : dev->interrupts) {
    in->connected = false;
    if (in->line >= 0 && size_t(in->line) < lines.size()) {
      lines[size_t(in->line)].intr = nullptr;
      lines[size_t(in->line)].pending = false;
    }
  }
}

// --- routine timing ------------------------------------------------------------------

void Impl::pushFrame(const char* kind, const void* fn) {
  if (current->frames.empty()) current->runningSince = now;
  // The IRQL is sampled here, so callers must set the routine's IRQL before pushing its frame.
  current->frames.push_back(Frame{kind, fn, irql, now, 0});
}

void Impl::popFrame(bool record) {
  Ctx* self = current;
  if (self->frames.empty()) return;
  Frame f = self->frames.back();
  self->frames.pop_back();
  const uint64_t elapsed = now - f.start;
  // Time in nested routines is taken out: 1000 ns with a 300 ns interrupt inside leaves 700. The
  // parent frame is charged with the full 1000, so no time is counted twice.
  const uint64_t own = elapsed >= f.nested ? elapsed - f.nested : 0;
  if (!self->frames.empty()) self->frames.back().nested += elapsed;
  if (!record) return;
  Stat& s = stats[{f.fn, int(f.irql)}];
  if (s.count == 0) {
    s.name = routineName(f.kind, f.fn);
    s.irql = f.irql;
  }
  ++s.count;
  s.total_ns += own;
  if (own > s.max_ns) s.max_ns = own;
  static const uint64_t bounds[] = {1000, 2000, 5000, 10000, 25000, 50000, 100000, 250000};
  // Bucket 0 holds times below 1000 ns and bucket 8 those from 250000 up; 1500 ns lands in bucket
  // 1.
  size_t b = 0;
  while (b < 8 && own >= bounds[b]) ++b;
  ++s.histogram[b];
}

std::string Impl::routineName(const char* kind, const void* fn) {
  Dl_info info{};
  // dladdr reports the nearest symbol at or below the address, so a name counts only if it starts
  // exactly there; otherwise the kind and the address are printed.
  if (fn != nullptr && dladdr(fn, &info) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr == fn) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    auto paren = name.find('(');
    if (paren != std::string::npos) name.resize(paren);
    return name;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s@%p", kind, fn);
  return buf;
}

// --- verifier ---------------------------------------------------------------------------

std::string Impl::contextStack() const {
  std::string s = current->name;
  for (const Frame& f : current->frames) {
    s += " > ";
    s += routineName(f.kind, f.fn);
    s += " (IRQL ";
    s += std::to_string(int(f.irql));
    s += ")";
  }
  s += " at IRQL " + std::to_string(int(irql));
  return s;
}

void Impl::violation(const std::string& rule, const std::string& object) {
  std::string msg = "verifier: " + rule;
  if (!object.empty()) msg += "; object: " + object;
  msg += "; contexts: " + contextStack();
  msg += "; t=" + std::to_string(now) + " ns";
  // Set before the throw: from then on reschedule runs no ready context, and checkStopped repeats
  // the saved text on later calls. Control does not return to the place that reported.
  stopped = true;
  violationText = msg;
  throw VerifierViolation(msg);
}

void Impl::checkStopped() {
  if (pendingViolation) {
    std::exception_ptr e = pendingViolation;
    pendingViolation = nullptr;
    std::rethrow_exception(e);
  }
  if (stopped) throw VerifierViolation(violationText);
}

void Impl::requireBelowDispatch(const char* function) {
  if (irql >= DISPATCH_LEVEL) {
    violation(std::string(function) + " called at IRQL " + std::to_string(int(irql)) +
                  " (only below DISPATCH_LEVEL" +
                  (heldSpinLocks > 0 ? ", and never while holding a spin lock)" : ")"),
              "");
  }
}

void Impl::requirePassive(const char* function) {
  if (irql != PASSIVE_LEVEL) {
    violation(std::string(function) + " called at IRQL " + std::to_string(int(irql)) +
                  " (only at PASSIVE_LEVEL)",
              "");
  }
}

void Impl::requireNoDriverLock(const char* function, const Object* obj) {
  if (heldSpinLocks > 0 || heldInterruptLocks > 0) {
    violation(std::string(function) + " called while the driver holds a lock",
              obj != nullptr ? obj->describe() : "");
  }
}

std::optional<NTSTATUS> Impl::fault(Fault f) {
  FaultState& s = faults[static_cast<size_t>(f)];
  // Calls are counted from 1 even if none is to fail. An entry for call 3 fires on the third call
  // and is then removed.
  ++s.calls;
  if (s.at.empty()) return std::nullopt;
  auto it = s.at.find(s.calls);
  if (it == s.at.end()) return std::nullopt;
  NTSTATUS st = it->second;
  s.at.erase(it);
  return st;
}

// --- objects --------------------------------------------------------------------------------

Object* Impl::lookup(const void* handle, const char* function) {
  auto it = known.find(handle);
  if (it == known.end()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", handle);
    violation(std::string(function) + ": not a framework object handle", buf);
  }
  Object* o = it->second.get();
  // bury leaves deleted objects in known for a while, which lets a stale handle be told from an
  // unknown one.
  if (!o->alive) {
    if (o->kind == ObjKind::Request) {
      violation(std::string(function) + ": request used after completion", o->describe());
    }
    violation(std::string(function) + ": object used after deletion", o->describe());
  }
  return o;
}

void Impl::bury(Object* obj) {
  obj->alive = false;
  // The context memory goes at once; the object itself remains as a marker.
  obj->context.reset();
  tombs.push_back(obj);
  // Deleted objects are kept so that a later use is recognised; only the
  // oldest are finally freed.
  constexpr size_t kMaxTombs = 1u << 16;
  while (tombs.size() > kMaxTombs) {
    Object* old = tombs.front();
    tombs.pop_front();
    // A live parent would otherwise keep a pointer to freed memory among its children.
    if (old->parent != nullptr && old->parent->alive) {
      auto& ch = old->parent->children;
      for (auto i = ch.begin(); i != ch.end(); ++i) {
        if (*i == old) {
          ch.erase(i);
          break;
        }
      }
    }
    // known owns the object, so this frees it.
    known.erase(old);
  }
}

}  // namespace vek::host
