// The scheduler: contexts that pass the baton, the idle loop of the
// caller's thread, the system worker and system threads, virtual time and
// its events, preemption at time-advance points, and routine timing.
#include "scheduler.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "interrupts.h"
#include "objects.h"
#include "verifier.h"

namespace vek::host {

namespace {

// A passive wait on the caller's thread that lasts longer than this in
// virtual time is reported: nothing the driver waits for takes that long.
constexpr uint64_t kWatchdogNs = 100ull * 1000 * 1000 * 1000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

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

void giveBaton(Ctx* next) {
  next->baton.store(1, std::memory_order_release);
  next->baton.notify_one();
}

}  // namespace

Scheduler::Scheduler(const PlatformOptions& options, Interrupts& interrupts, Verifier& verifier)
    : options_(options), interrupts_(interrupts), verifier_(verifier) {
  caller.kind = Ctx::Kind::Caller;
  caller.name = "caller";
  caller.state = Ctx::State::Running;
  caller.started = true;
  current = &caller;
}

// --- contexts ------------------------------------------------------------------

void Scheduler::passBaton(Ctx* self, Ctx* next) {
  current = next;
  giveBaton(next);
  waitBaton(self);
}

void Scheduler::handOff(Ctx* next) {
  current = next;
  giveBaton(next);
}

void Scheduler::makeReady(Ctx* ctx) {
  if (ctx->state == Ctx::State::Blocked) {
    ctx->state = Ctx::State::Ready;
    ctx->preempted = false;
    ready.push_back(ctx);
  }
}

void Scheduler::blockCurrent() {
  Ctx* self = current;
  self->state = Ctx::State::Blocked;
  self->blockedSince = now;
  reschedule();
  self->runningSince = now;
}

void Scheduler::reschedule() {
  Ctx* self = current;
  while (self->state != Ctx::State::Running) {
    if (self == &caller && verifier_.pendingViolation) {
      std::exception_ptr e = verifier_.pendingViolation;
      verifier_.pendingViolation = nullptr;
      self->state = Ctx::State::Running;
      std::rethrow_exception(e);
    }
    if (!ready.empty() && !verifier_.stopped) {
      Ctx* next = ready.front();
      ready.pop_front();
      next->state = Ctx::State::Running;
      if (next != self) {
        passBaton(self, next);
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
void Scheduler::idleStep() {
  if (verifier_.stopped) {
    caller.state = Ctx::State::Running;
    throw VerifierViolation(verifier_.violationText);
  }
  if (interrupts_.irql == PASSIVE_LEVEL) {
    bool did = interrupts_.deliverInterrupts();
    did = interrupts_.runDpcs() || did;
    if (did) return;
  }
  if (caller.state == Ctx::State::Idle && dispatchPending) {
    caller.state = Ctx::State::Running;
    return;
  }
  const bool idle = caller.state == Ctx::State::Idle;
  const uint64_t target = idle ? caller.idleTarget : UINT64_MAX;
  if (!events_.empty() && events_.begin()->first.first <= target) {
    uint64_t t = events_.begin()->first.first;
    if (!idle && t > caller.blockedSince + kWatchdogNs) {
      caller.state = Ctx::State::Running;
      verifier_.violation("a wait on the caller's thread did not end within 100 s of virtual time",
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
  verifier_.violation("deadlock: every context waits and nothing is due", "the waiting context");
}

void Scheduler::startWorker() {
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::Worker;
  ctx->name = "system worker";
  ctx->state = Ctx::State::Blocked;
  worker = ctx.get();
  Ctx* raw = ctx.get();
  threads.push_back(std::move(ctx));
  raw->thread = std::thread([this, raw] { systemThreadMain(raw); });
}

void Scheduler::workerMain(Ctx* self) {
  for (;;) {
    if (workQueue.empty()) {
      self->state = Ctx::State::Blocked;
      self->blockedSince = now;
      reschedule();
      continue;
    }
    WorkItemObj* w = workQueue.front();
    workQueue.pop_front();
    w->queued = false;
    if (!w->alive) continue;
    w->running = true;
    pushFrame("work item", reinterpret_cast<const void*>(w->config.EvtWorkItemFunc));
    w->config.EvtWorkItemFunc(reinterpret_cast<WDFWORKITEM>(w));
    popFrame(false);
    w->running = false;
    if (interrupts_.lockHeld() || interrupts_.irql != PASSIVE_LEVEL) {
      verifier_.violation("work item returned holding a lock or at raised IRQL", w->describe());
    }
    for (Ctx* f : w->flushers) makeReady(f);
    w->flushers.clear();
  }
}

void Scheduler::systemThreadMain(Ctx* self) {
  if (onThreadStart) onThreadStart();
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
      if (interrupts_.lockHeld() || interrupts_.irql != PASSIVE_LEVEL) {
        verifier_.violation("system thread returned holding a lock or at raised IRQL", self->name);
      }
    }
  } catch (const ThreadExit&) {
  } catch (...) {
    verifier_.recordPending(std::current_exception());
  }
  exitThread(self);
}

void Scheduler::exitThread(Ctx* self) {
  self->state = Ctx::State::Done;
  self->frames.clear();
  if (verifier_.stopped || shuttingDown_) interrupts_.irql = PASSIVE_LEVEL;
  if (self->threadObj != nullptr) {
    self->threadObj->done = true;
    for (Ctx* w : self->threadObj->waiters) makeReady(w);
    self->threadObj->waiters.clear();
  }
  Ctx* next = &caller;
  if (!verifier_.stopped && !shuttingDown_ && !ready.empty()) {
    next = ready.front();
    ready.pop_front();
    next->state = Ctx::State::Running;
  }
  handOff(next);
}

void Scheduler::killThreads() {
  shuttingDown_ = true;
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

Ctx* Scheduler::createSystemThread(std::string name, PKSTART_ROUTINE start, PVOID context,
                                   ThreadObj* obj) {
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::System;
  ctx->name = std::move(name);
  ctx->start = start;
  ctx->startContext = context;
  ctx->threadObj = obj;
  ctx->state = Ctx::State::Ready;
  Ctx* raw = ctx.get();
  threads.push_back(std::move(ctx));
  raw->thread = std::thread([this, raw] { systemThreadMain(raw); });
  ready.push_back(raw);
  return raw;
}

void Scheduler::enqueueWorkItem(WorkItemObj* w) {
  if (w->queued) return;  // queued and not started yet: one run covers both
  w->queued = true;
  workQueue.push_back(w);
  if (worker == nullptr) startWorker();
  makeReady(worker);
}

void Scheduler::flushWorkItem(WorkItemObj* w) {
  while (w->queued || w->running) {
    if (current == worker)
      verifier_.violation("work item deleted from its own callback", w->describe());
    w->flushers.push_back(current);
    blockCurrent();
  }
}

void Scheduler::settle(uint64_t target) {
  for (;;) {
    verifier_.checkStopped();
    interrupts_.serviceNow();
    caller.state = Ctx::State::Idle;
    caller.idleTarget = target;
    reschedule();
    verifier_.checkStopped();
    if (callerWork && callerWork()) continue;
    break;
  }
}

void Scheduler::callPassive(const char* what, const void* fn, const std::function<void()>& call) {
  pushFrame(what, fn);
  call();
  popFrame(false);
  if (interrupts_.irql != PASSIVE_LEVEL || interrupts_.lockHeld()) {
    verifier_.violation(std::string(what) + " returned holding a lock or at raised IRQL", "");
  }
}

NTSTATUS Scheduler::callPnp(const char* what, const void* fn,
                            const std::function<NTSTATUS()>& call) {
  NTSTATUS st = STATUS_SUCCESS;
  callPassive(what, fn, [&] { st = call(); });
  return st;
}

void Scheduler::sleepUntil(uint64_t t) {
  Ctx* self = current;
  uint64_t token = ++self->waitToken;
  Event ev;
  ev.kind = Event::Kind::Wake;
  ev.ctx = self;
  ev.token = token;
  schedule(t, std::move(ev));
  blockCurrent();
}

// --- time and events -------------------------------------------------------------

void Scheduler::schedule(uint64_t t, Event ev) {
  if (t < now) t = now;
  events_.emplace(std::make_pair(t, eventSeq_++), std::move(ev));
}

void Scheduler::setNow(uint64_t t) {
  if (t <= now) return;
  now = t;
  for (auto& hook : timeHooks) hook(t);
}

void Scheduler::processEventsUpTo(uint64_t t) {
  while (!events_.empty() && events_.begin()->first.first <= t) {
    auto it = events_.begin();
    uint64_t et = it->first.first;
    Event ev = std::move(it->second);
    events_.erase(it);
    setNow(et);
    handleEvent(ev);
  }
  setNow(t);
}

void Scheduler::handleEvent(Event& ev) {
  switch (ev.kind) {
    case Event::Kind::Line:
    case Event::Kind::Periodic:
    case Event::Kind::Timer: interrupts_.handleEvent(ev); break;
    case Event::Kind::Wake:
      if (ev.ctx->waitToken == ev.token) makeReady(ev.ctx);
      break;
    case Event::Kind::Callback:
      if (ev.fn) ev.fn();
      break;
  }
}

void Scheduler::advanceBy(uint64_t ns, Step step) {
  const uint64_t target = ns > UINT64_MAX - now ? UINT64_MAX : now + ns;
  if (step == Step::Stall) {
    // A stall can be interrupted between any two instructions: what falls
    // due inside it is taken at its own instant, in order. Time spent there
    // counts towards the stall, as the stall is measured by the clock.
    while (!events_.empty() && events_.begin()->first.first <= target && !verifier_.stopped) {
      processEventsUpTo(events_.begin()->first.first);
      interrupts_.serviceNow();
      maybePreempt(false);
    }
  }
  processEventsUpTo(target);
  interrupts_.serviceNow();
  maybePreempt(step != Step::PortAccess);
  // A routine of the outside world that runs this long without waiting spins
  // on something that never comes; report it rather than run on for ever.
  if (current == &caller && !caller.frames.empty() && now - caller.runningSince > kWatchdogNs) {
    verifier_.violation(
        "a routine on the caller's thread ran for 100 s of virtual time without waiting",
        "the running context");
  }
}

uint64_t Scheduler::dueInstant(int64_t t100) const {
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
  return ticks * 100 > now ? ticks * 100 : now;
}

void Scheduler::maybePreempt(bool busyWait) {
  if (interrupts_.irql != PASSIVE_LEVEL || verifier_.stopped) return;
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

void Scheduler::pace(uint64_t t) {
  if (options_.pace <= 0.0) return;
  auto wallNow = std::chrono::steady_clock::now();
  if (!paceStarted_) {
    paceStarted_ = true;
    paceStartWall_ = wallNow;
    paceStartVirtual_ = now;
  }
  double wallNs = double(t - paceStartVirtual_) / options_.pace;
  auto due = paceStartWall_ + std::chrono::nanoseconds(uint64_t(wallNs));
  if (due > wallNow) std::this_thread::sleep_until(due);
}

// --- routine timing ------------------------------------------------------------------

void Scheduler::pushFrame(const char* kind, const void* fn) {
  if (current->frames.empty()) current->runningSince = now;
  current->frames.push_back(Frame{kind, fn, interrupts_.irql, now, 0});
}

void Scheduler::popFrame(bool record) {
  Ctx* self = current;
  if (self->frames.empty()) return;
  Frame f = self->frames.back();
  self->frames.pop_back();
  const uint64_t elapsed = now - f.start;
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
  size_t b = 0;
  while (b < 8 && own >= bounds[b]) ++b;
  ++s.histogram[b];
}

std::string Scheduler::routineName(const char* kind, const void* fn) {
  Dl_info info{};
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

}  // namespace vek::host
