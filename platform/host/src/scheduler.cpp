// The scheduler: contexts that pass the baton, the idle loop of the
// caller's thread, the system worker and system threads, virtual time and
// its events, preemption at time-advance points, and routine timing.
#include "scheduler.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "interrupts.h"
#include "objects.h"
#include "tsan.h"
#include "verifier.h"

namespace vek::host {

namespace {

// A passive wait on the caller's thread that lasts longer than this in
// virtual time is reported: nothing the driver waits for takes that long.
constexpr uint64_t kWatchdogNs = Scheduler::kWatchdogLimitNs;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A spin on a lock that does not end after this many turns waits for
// something that never comes.
constexpr uint64_t kSpinLimit = 10'000'000;
// A stall on more than one processor moves time in slices of this, so the
// other processors run during it.
constexpr uint64_t kStallSliceNs = 1000;
// A paced machine waits for the wall clock at least this often in virtual time.
constexpr uint64_t kPaceSliceNs = 1'000'000;

}  // namespace

Scheduler::InterleaveGate::InterleaveGate(bool multi) : open(multi) {
  if (open) __atomic_fetch_add(&VekInterleaving, 1, __ATOMIC_SEQ_CST);
}

Scheduler::InterleaveGate::~InterleaveGate() {
  if (open) __atomic_fetch_sub(&VekInterleaving, 1, __ATOMIC_SEQ_CST);
}

Scheduler::Scheduler(const PlatformOptions& options, Interrupts& interrupts, Verifier& verifier)
    : hostTimes(options.hostTimes),
      fastPath(options.fastPath),
      interleaveGate_(options.cpus > 1),
      options_(options),
      interrupts_(interrupts),
      verifier_(verifier),
      pacer_(options.pace) {
  caller_.kind = Ctx::Kind::Caller;
  caller_.name = "caller";
  caller_.state = Ctx::State::Running;
  caller_.started = true;
  current_ = &caller_;
  cpus_.resize(options.cpus == 0 ? 1 : options.cpus);
  multi_ = cpus_.size() > 1;
  cpus_[0].ctx = &caller_;
  cpus_[0].idle = &caller_;
  running_ = &cpus_[0];
  chooser_ = options.interleaveSeed;
  latencyStream_ = options.interleaveSeed ^ 0x5DEECE66Dull;
}

// --- processors -------------------------------------------------------------------

uint64_t Scheduler::draw(uint64_t n) {
  if (options_.interleaveSeed == 0 || n <= 1) return 0;
  return splitmix(chooser_) % n;
}

uint64_t Scheduler::latency(uint64_t max) {
  if (options_.interleaveSeed == 0 || max == 0) return 0;
  return splitmix(latencyStream_) % (max + 1);
}

bool Scheduler::isIdleLoop(const Ctx* c) const {
  return c->kind == Ctx::Kind::Idle || (c == &caller_ && caller_.state != Ctx::State::Running);
}

bool Scheduler::cpuFree(unsigned k) const { return cpus_[k].ctx == nullptr && !cpus_[k].idleBusy; }

Ctx* Scheduler::makeIdle(unsigned k) {
  Cpu& c = cpus_[k];
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::Idle;
  ctx->name = "idle " + std::to_string(k);
  ctx->state = Ctx::State::Blocked;
  ctx->cpu = k;
  Ctx* raw = ctx.get();
  threads_.push_back(std::move(ctx));
  raw->handoff.spawn([this, raw] { systemThreadMain(raw); });
  c.idle = raw;
  return raw;
}

// The caller's thread runs only on processor 0, whose idle loop it is: taken
// by another processor, it would run that processor's idle loop while
// blocked and hand the baton back and forth with it for ever, time frozen.
// Other processors skip it in the ready queue; processor 0 takes the queue
// in order, so one processor runs as before.
const Ctx* Scheduler::firstReadyFor(unsigned k) const {
  for (const Ctx* c : ready_) {
    if (k == 0 || c != &caller_) return c;
  }
  return nullptr;
}

Ctx* Scheduler::takeReady(unsigned k) {
  for (auto it = ready_.begin(); it != ready_.end(); ++it) {
    if (k == 0 || *it != &caller_) {
      Ctx* c = *it;
      if (it == ready_.begin()) {
        ready_.pop_front();  // nearly always: a woken thread, alone in the queue
      } else {
        ready_.erase(it);
      }
      return c;
    }
  }
  return nullptr;
}

void Scheduler::dispatch(Ctx* next, unsigned k) {
  if (next->state != Ctx::State::Running) next->quantumStart = now_;
  next->state = Ctx::State::Running;
  next->cpu = k;
  cpus_[k].ctx = next;
}

void Scheduler::runCaller() {
  if (caller_.state != Ctx::State::Running) caller_.quantumStart = now_;
  caller_.state = Ctx::State::Running;
  cpus_[0].ctx = &caller_;
}

// What would go on on processor k: the context parked there, or its idle
// loop when it is inside a routine or has work (an interrupt it can take,
// DPCs, a ready context for a free processor).
Ctx* Scheduler::runnableOn(unsigned k) {
  Cpu& c = cpus_[k];
  if (c.ctx != nullptr) return c.ctx != current_ ? c.ctx : nullptr;
  if (c.idleBusy) return idleOf(k) != current_ ? idleOf(k) : nullptr;
  if (k == 0 && caller_.state == Ctx::State::Running) return nullptr;
  const bool work =
      interrupts_.deliverableOn(k, c.irql) || interrupts_.hasDpcs(k) || readyFor(k) != nullptr;
  if (!work) return nullptr;
  Ctx* idle = idleOf(k);
  return idle != current_ ? idle : nullptr;
}

Ctx* Scheduler::pickOther(Ctx* self) {
  std::vector<Ctx*> cands;
  for (unsigned k = 0; k < cpus_.size(); ++k) {
    if (k == self->cpu) continue;
    if (Ctx* c = runnableOn(k)) cands.push_back(c);
  }
  if (cands.empty()) return nullptr;
  return cands[size_t(draw(cands.size()))];
}

// After the baton came back to a context parked at a switch point: the
// interrupts its processor can take now are taken.
void Scheduler::resumeAfterSwitch(Ctx* self, bool wasIdle) {
  if (wasIdle) cpus_[self->cpu].idleBusy = false;
  if (self->kill) throw ThreadExit{};
  interrupts_.serviceNow();
}

void Scheduler::interleaveAmong() {
  if (verifier_.stopped() || shuttingDown_) return;
  Ctx* self = current_;
  if (self->state == Ctx::State::Blocked || self->state == Ctx::State::Done) return;
  const bool idle = isIdleLoop(self);
  // An interrupt this processor cannot take while another can goes there
  // at once, as the interrupt controller delivers it.
  std::vector<Ctx*> forced, cands;
  const bool hereTakes = interrupts_.deliverableOn(self->cpu, irql());
  for (unsigned k = 0; k < cpus_.size(); ++k) {
    if (k == self->cpu) continue;
    Ctx* c = runnableOn(k);
    if (c == nullptr) continue;
    cands.push_back(c);
    if (!hereTakes && interrupts_.deliverableOn(k, cpus_[k].irql)) forced.push_back(c);
  }
  Ctx* beside = callerBeside(self);
  if (beside != nullptr) cands.push_back(beside);
  Ctx* next = nullptr;
  if (!forced.empty()) {
    next = forced[size_t(draw(forced.size()))];
  } else {
    if (options_.interleaveSeed == 0 || cands.empty()) return;
    const uint64_t pick = draw(cands.size() + 1);
    if (pick == cands.size()) return;
    next = cands[size_t(pick)];
  }
  if (idle) cpus_[self->cpu].idleBusy = true;
  if (next == beside) runCaller();  // its settle returns; not its idle loop's turn
  passBaton(self, next);
  resumeAfterSwitch(self, idle);
}

// The caller's thread waits in a settle that nothing on its own processor
// holds up any more: only the PnP context, on another processor, still runs
// at this instant. The application goes on beside it when the seed says so,
// as its thread would on a processor of its own.
Ctx* Scheduler::callerBeside(const Ctx* self) {
  if (self->kind != Ctx::Kind::Pnp || self->cpu == 0 || callerAwaitsPnp_) return nullptr;
  if (caller_.state != Ctx::State::Idle || now_ < caller_.idleTarget || !cpuFree(0)) return nullptr;
  if (interrupts_.deliverableOn(0, cpus_[0].irql) || interrupts_.hasDpcs(0) || readyFor(0) != nullptr) {
    return nullptr;
  }
  return &caller_;
}

void Scheduler::spinWhile(const std::function<bool()>& held, const std::string& what) {
  Ctx* self = current_;
  const bool idle = isIdleLoop(self);
  for (uint64_t turns = 0; held(); ++turns) {
    if (verifier_.stopped()) verifier_.checkStopped();
    Ctx* next = pickOther(self);
    if (next == nullptr || turns > kSpinLimit) {
      verifier_.violation("a processor spins on a lock that no other processor releases", what);
    }
    if (idle) cpus_[self->cpu].idleBusy = true;
    ++counters_.spinTurns;
    passBaton(self, next);
    resumeAfterSwitch(self, idle);
  }
}

void Scheduler::deferredStarted() {
  for (const Cpu& other : cpus_) {
    if (&other != running_ && other.inDeferred > 0) ++counters_.overlappingDeferred;
  }
  ++running_->deferred;
  ++running_->inDeferred;
}

// --- contexts ------------------------------------------------------------------

// A context inside a routine stops its host clock while others hold the
// baton: on one host thread they would be counted to it otherwise.
void Scheduler::passBaton(Ctx* self, Ctx* next) {
  tsanRelease(&tsanWorld);
  makeCurrent(next);
  const bool timed = hostTimes && !self->frames.empty();
  if (timed) self->hostSpent = hostNow(self);
  Handoff::pass(cpu_, self->handoff, next->handoff);
  if (timed) self->hostSince = hostClockNs();
}

void Scheduler::handOff(Ctx* self, Ctx* next) {
  tsanRelease(&tsanWorld);
  makeCurrent(next);
  Handoff::finish(cpu_, self->handoff, next->handoff);
}

void Scheduler::makeReady(Ctx* ctx) {
  if (ctx->state == Ctx::State::Blocked) {
    ctx->state = Ctx::State::Ready;
    ctx->preempted = false;
    ready_.push_back(ctx);
  }
}

// A system thread runs until its device goes: each stretch between two of
// its waits is one run of its routine in the report, so that a thread still
// running shows what it has done.
void Scheduler::blockCurrent() {
  Ctx* self = current_;
  self->state = Ctx::State::Blocked;
  self->blockedSince = now_;
  const bool threadRun = self->kind == Ctx::Kind::System && self->frames.size() == 1;
  if (threadRun) {
    const Frame& f = self->frames.back();
    const uint64_t elapsed = now_ - f.start;
    const uint64_t hostEnd = hostTimes ? hostNow(self) : 0;
    const uint64_t hostElapsed = hostEnd > f.hostStart ? hostEnd - f.hostStart : 0;
    record(f, elapsed >= f.nested ? elapsed - f.nested : 0,
           hostElapsed >= f.hostNested ? hostElapsed - f.hostNested : 0);
  }
  reschedule();
  self->runningSince = now_;
  if (threadRun && !self->frames.empty()) {
    Frame& f = self->frames.back();
    f.start = now_;
    f.nested = 0;
    f.hostStart = hostTimes ? hostNow(self) : 0;
    f.hostNested = 0;
  }
}

// While a context is off the processor (waiting, preempted), the routines it
// is inside are not charged: neither the virtual time that passes nor the
// host time of what runs meanwhile. The caller's thread runs the idle loop
// of processor 0 itself while it waits, on its own host clock, so the
// interval is counted as nested in its innermost routine; a service routine
// taken there is part of the interval and is not counted twice.
Scheduler::OffMark Scheduler::leaving(const Ctx* self) const {
  OffMark m;
  m.depth = self->frames.size();
  if (m.depth == 0) return m;
  m.at = now_;
  m.hostAt = hostTimes ? hostNow(self) : 0;
  m.nested = self->frames.back().nested;
  m.hostNested = self->frames.back().hostNested;
  return m;
}

// What was counted as nested in the innermost routine while the context was
// away is part of the interval, which replaces it.
void Scheduler::back(Ctx* self, const OffMark& m) {
  if (m.depth == 0 || self->frames.size() != m.depth) return;
  Frame& f = self->frames.back();
  f.nested = m.nested + (now_ - m.at);
  if (!hostTimes) return;
  const uint64_t hostEnd = hostNow(self);
  f.hostNested = m.hostNested + (hostEnd > m.hostAt ? hostEnd - m.hostAt : 0);
}

void Scheduler::reschedule() {
  Ctx* self = current_;
  const OffMark m = leaving(self);
  rescheduleLoop(self);
  back(self, m);
}

void Scheduler::rescheduleLoop(Ctx* self) {
  if (self->state != Ctx::State::Running && cpus_[self->cpu].ctx == self) {
    cpus_[self->cpu].ctx = nullptr;
  }
  while (self->state != Ctx::State::Running) {
    if (self == &caller_ && verifier_.hasPending()) {
      std::exception_ptr e = verifier_.takePending();
      runCaller();
      std::rethrow_exception(e);
    }
    // The processor this context leaves takes the next ready context.
    if (readyFor(self->cpu) != nullptr && !verifier_.stopped() && cpuFree(self->cpu)) {
      Ctx* next = takeReady(self->cpu);
      dispatch(next, self->cpu);
      if (next != self) {
        passBaton(self, next);
        if (self->kill) throw ThreadExit{};
      }
      continue;
    }
    Ctx* idle = idleOf(self->cpu);
    if (self != idle) {
      passBaton(self, idle);
      if (self->kill) throw ThreadExit{};
      continue;
    }
    idleStep();
  }
}

// The idle loop of a processor after the first: it takes the interrupts
// and DPCs of its processor and the ready contexts while the processor is
// free, and otherwise lets another processor, or the caller's thread (which
// moves time when nothing can run), have the baton.
void Scheduler::idleMain(Ctx* self) {
  for (;;) {
    if (self->kill) throw ThreadExit{};
    const unsigned k = self->cpu;
    if (!verifier_.stopped() && cpuFree(k)) {
      if (irql() == PASSIVE_LEVEL) {
        bool did = interrupts_.deliverInterrupts();
        did = interrupts_.runDpcs() || did;
        if (did) continue;
      }
      if (readyFor(k) != nullptr) {
        Ctx* next = takeReady(k);
        dispatch(next, k);
        passBaton(self, next);
        continue;
      }
    }
    Ctx* next = verifier_.stopped() ? nullptr : pickOther(self);
    passBaton(self, next != nullptr ? next : &caller_);
  }
}

// The caller's thread keeps the machine going while every context waits:
// it services what is due now, or jumps to the next event.
void Scheduler::idleStep() {
  if (verifier_.stopped()) {
    runCaller();
    throw VerifierViolation(verifier_.violationText());
  }
  // A context parked on processor 0 goes on before its idle loop does.
  if (multi() && cpus_[0].ctx != nullptr && cpus_[0].ctx != &caller_) {
    passBaton(&caller_, cpus_[0].ctx);
    return;
  }
  if (irql() == PASSIVE_LEVEL) {
    bool did = interrupts_.deliverInterrupts();
    did = interrupts_.runDpcs() || did;
    if (did) return;
  }
  if (caller_.state == Ctx::State::Idle && dispatchPending_) {
    runCaller();
    return;
  }
  // Time moves only when no processor has anything left to do now.
  if (multi()) {
    if (Ctx* next = pickOther(&caller_)) {
      passBaton(&caller_, next);
      return;
    }
  }
  const bool idle = caller_.state == Ctx::State::Idle;
  const uint64_t target = idle ? caller_.idleTarget : UINT64_MAX;
  if (anyEvent() && nextEventAt_ <= target) {
    uint64_t t = nextEventAt_;
    if (!idle && t > caller_.blockedSince + kWatchdogNs) {
      runCaller();
      verifier_.violation("a wait on the caller's thread did not end within 100 s of virtual time",
                          "the waiting context");
    }
    processEventsUpTo(t);
    // What the events raised is taken in this step when the loop's next
    // turn would come straight back to the test above: one processor,
    // nothing ready to take it, nothing for the caller's thread to rethrow.
    // A poll tick is then one step, not two.
    if (!multi() && caller_.state != Ctx::State::Running && readyFor(0) == nullptr &&
        !verifier_.hasPending() && !verifier_.stopped() && irql() == PASSIVE_LEVEL) {
      interrupts_.deliverInterrupts();
      interrupts_.runDpcs();
    }
    return;
  }
  if (idle) {
    if (now_ < target) setNow(target);
    runCaller();
    return;
  }
  runCaller();
  verifier_.violation("deadlock: every context waits and nothing is due", "the waiting context");
}

Ctx* Scheduler::startWorker() {
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::Worker;
  ctx->name = workers_.empty() ? "system worker" : "system worker " + std::to_string(workers_.size() + 1);
  ctx->state = Ctx::State::Blocked;
  ctx->waitingForWork = true;
  Ctx* raw = ctx.get();
  workers_.push_back(raw);
  threads_.push_back(std::move(ctx));
  raw->handoff.spawn([this, raw] { systemThreadMain(raw); });
  return raw;
}

// A worker waiting for work takes the new item; without one, a new worker
// starts while there are fewer than the system has.
void Scheduler::wakeWorker() {
  for (Ctx* c : workers_) {
    if (c->waitingForWork && c->state == Ctx::State::Blocked) {
      c->waitingForWork = false;
      makeReady(c);
      return;
    }
  }
  const size_t most = options_.workerThreads != 0 ? options_.workerThreads : cpus_.size();
  if (workers_.size() < most) {
    Ctx* c = startWorker();
    c->waitingForWork = false;
    makeReady(c);
  }
}

void Scheduler::workerMain(Ctx* self) {
  for (;;) {
    if (workQueue_.empty()) {
      self->state = Ctx::State::Blocked;
      self->waitingForWork = true;
      self->blockedSince = now_;
      reschedule();
      self->waitingForWork = false;
      continue;
    }
    WorkItemObj* w = workQueue_.front();
    workQueue_.pop_front();
    w->queued = false;
    if (!w->alive) continue;
    if (w->running > 0) ++counters_.overlappingWorkItemRuns;
    ++w->running;
    tsanAcquire(w);
    self->item = w;
    pushFrame("work item", reinterpret_cast<const void*>(w->config.EvtWorkItemFunc));
    w->config.EvtWorkItemFunc(reinterpret_cast<WDFWORKITEM>(w));
    popFrame(true);
    self->item = nullptr;
    --w->running;
    tsanRelease(&w->flushers);  // a flush that returns sees the whole run
    if (lockHeld() || irql() != PASSIVE_LEVEL) {
      verifier_.violation("work item returned holding a lock or at raised IRQL", w->describe());
    }
    for (Ctx* f : w->flushers) makeReady(f);
    w->flushers.clear();
    if (w->deleteWhenIdle && callbackEnded_) callbackEnded_(w);
  }
}

void Scheduler::systemThreadMain(Ctx* self) {
  tsanIgnore(true);
  // On a host thread of its own the context first learns its machine; on
  // the caller's host thread it must not change what that thread knows.
  if (onThreadStart_ && !Handoff::kSharesHostThread) onThreadStart_();
  try {
    if (self->kill) throw ThreadExit{};
    self->started = true;
    if (self->kind == Ctx::Kind::Idle) {
      idleMain(self);
    } else if (self->kind == Ctx::Kind::Worker) {
      workerMain(self);
    } else if (self->kind == Ctx::Kind::Pnp) {
      pnpMain(self);
    } else {
      pushFrame("system thread", reinterpret_cast<const void*>(self->start));
      self->start(self->startContext);
      popFrame(true);
      if (lockHeld() || irql() != PASSIVE_LEVEL) {
        verifier_.violation("system thread returned holding a lock or at raised IRQL", self->name);
      }
    }
  } catch (const ThreadExit&) {
  } catch (...) {
    verifier_.recordPending(std::current_exception());
  }
  exitThread(self);
  tsanIgnore(false);  // a thread ends with the sanitizer's ignores off
}

void Scheduler::exitThread(Ctx* self) {
  self->state = Ctx::State::Done;
  self->frames.clear();
  if (verifier_.stopped() || shuttingDown_) restoreIrql(PASSIVE_LEVEL);
  if (self->threadObj != nullptr) {
    tsanRelease(self->threadObj);
    self->threadObj->done = true;
    for (Ctx* w : self->threadObj->waiters) makeReady(w);
    self->threadObj->waiters.clear();
  }
  if (cpus_[self->cpu].ctx == self) cpus_[self->cpu].ctx = nullptr;
  Ctx* next = shuttingDown_ ? &caller_ : idleOf(self->cpu);
  if (!verifier_.stopped() && !shuttingDown_ && readyFor(self->cpu) != nullptr && cpuFree(self->cpu)) {
    next = takeReady(self->cpu);
    dispatch(next, self->cpu);
  }
  handOff(self, next);
}

void Scheduler::killThreads() {
  shuttingDown_ = true;
  makeCurrent(&caller_);
  for (auto& t : threads_) {
    if (t->state != Ctx::State::Done) {
      t->kill = true;
      passBaton(&caller_, t.get());
    }
  }
  for (auto& t : threads_) {
    t->handoff.join();
  }
  makeCurrent(&caller_);
}

const Ctx* Scheduler::liveSystemThread() const {
  for (const auto& t : threads_) {
    if (t->kind == Ctx::Kind::System && t->state != Ctx::State::Done) return t.get();
  }
  return nullptr;
}

size_t Scheduler::liveSystemThreads() const {
  size_t n = 0;
  for (const auto& t : threads_) n += t->kind == Ctx::Kind::System && t->state != Ctx::State::Done ? 1 : 0;
  return n;
}

const Ctx* Scheduler::createSystemThread(std::string name, PKSTART_ROUTINE start, PVOID context,
                                   ThreadObj* obj) {
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::System;
  ctx->name = std::move(name);
  ctx->start = start;
  ctx->startContext = context;
  ctx->threadObj = obj;
  ctx->state = Ctx::State::Ready;
  Ctx* raw = ctx.get();
  threads_.push_back(std::move(ctx));
  raw->handoff.spawn([this, raw] { systemThreadMain(raw); });
  ready_.push_back(raw);
  return raw;
}

void Scheduler::enqueueWorkItem(WorkItemObj* w) {
  if (w->queued) return;  // queued and not started yet: one run covers both
  // Once its callback runs, the item can be queued again, and that run may
  // start on another worker before the first one ends.
  w->queued = true;
  tsanRelease(w);
  if (const uint64_t late = latency(options_.workItemLatencyNs)) {
    Event ev;
    ev.fn = [this, w] {
      if (!w->alive || !w->queued) return;
      workQueue_.push_back(w);
      wakeWorker();
    };
    schedule(now_ + late, std::move(ev));
    return;
  }
  workQueue_.push_back(w);
  wakeWorker();
}

void Scheduler::flushWorkItem(WorkItemObj* w) {
  while (w->queued || w->running > 0) {
    if (current_->item == w)
      verifier_.violation("work item deleted from its own callback", w->describe());
    w->flushers.push_back(current_);
    blockCurrent();
  }
  // The framework waits for the callback's end under its own lock: what the
  // runs before the flush did, the code after it sees.
  tsanAcquire(&w->flushers);
}

// Paced, time moves in slices with a wait for the wall clock after each,
// whatever moved it: a jump to the next event, or a busy thread's stalls,
// which would otherwise run unpaced for as long as the thread is busy.
void Scheduler::settle(uint64_t target) {
  if (!pacer_.on()) return settleAt(target);
  pacer_.start(wallNs(), now_);
  do {
    settleAt(target > now_ && target - now_ > kPaceSliceNs ? now_ + kPaceSliceNs : target);
    pace(now_);
  } while (now_ < target && !verifier_.stopped());
}

void Scheduler::settleAt(uint64_t target) {
  for (;;) {
    verifier_.checkStopped();
    interrupts_.serviceNow();
    caller_.state = Ctx::State::Idle;
    caller_.idleTarget = target;
    reschedule();
    verifier_.checkStopped();
    if (callerWork_ && callerWork_()) continue;
    break;
  }
}

// --- the PnP manager's context -----------------------------------------------------

Ctx* Scheduler::pnpContext() {
  if (pnp_ != nullptr) return pnp_;
  auto ctx = std::make_unique<Ctx>();
  ctx->kind = Ctx::Kind::Pnp;
  ctx->name = "PnP manager";
  ctx->state = Ctx::State::Blocked;
  Ctx* raw = ctx.get();
  threads_.push_back(std::move(ctx));
  raw->handoff.spawn([this, raw] { systemThreadMain(raw); });
  pnp_ = raw;
  return raw;
}

// The PnP manager's thread: one transition at a time, as handed over. A
// failure inside one stops the machine and reaches the caller's thread.
void Scheduler::pnpMain(Ctx* self) {
  for (;;) {
    while (pnpWork_ == nullptr) {
      self->state = Ctx::State::Blocked;
      self->blockedSince = now_;
      reschedule();
    }
    const std::function<void()>* work = pnpWork_;
    pnpWork_ = nullptr;
    tsanAcquire(&pnpWork_);
    try {
      (*work)();
    } catch (const ThreadExit&) {
      throw;
    } catch (...) {
      verifier_.recordPending(std::current_exception());
    }
    tsanRelease(&pnpWork_);
    pnpBusy_ = false;
    // The caller's thread waits in its idle loop until the deadline: it goes
    // on now instead.
    if (callerAwaitsPnp_ && caller_.state == Ctx::State::Idle) caller_.idleTarget = now_;
  }
}

void Scheduler::runTransition(const std::function<void()>& transition,
                              const std::function<void()>& application) {
  if (pnpBusy_) throw std::logic_error("a PnP or power transition started while another one runs");
  Ctx* pnp = pnpContext();
  // What the PnP manager did before (start, an earlier transition) comes
  // before this one, as on its one system thread.
  tsanRelease(&pnpWork_);
  pnpWork_ = &transition;
  pnpBusy_ = true;
  // The PnP manager's thread starts on a free processor other than the
  // caller's (the seed chooses which), so that the application's calls on
  // processor 0 and the callbacks go on side by side; on a full machine, or
  // one processor, it waits for the processor as a new thread does.
  std::vector<unsigned> free;
  for (unsigned k = 1; k < cpus_.size(); ++k) {
    if (cpuFree(k)) free.push_back(k);
  }
  if (!free.empty()) {
    pnp->state = Ctx::State::Ready;
    dispatch(pnp, free[size_t(draw(free.size()))]);
  } else {
    makeReady(pnp);
  }
  if (application) application();
  struct Awaiting {
    bool& flag;
    explicit Awaiting(bool& f) : flag(f) { flag = true; }
    ~Awaiting() { flag = false; }
  } awaiting(callerAwaitsPnp_);
  const uint64_t deadline = now_ + kWatchdogNs;
  for (;;) {
    verifier_.checkStopped();
    interrupts_.serviceNow();
    caller_.state = Ctx::State::Idle;
    caller_.idleTarget = pnpBusy_ ? deadline : now_;
    reschedule();
    verifier_.checkStopped();
    if (callerWork_ && callerWork_()) continue;
    if (!pnpBusy_) break;
    if (now_ >= deadline) {
      verifier_.violation("a PnP or power transition did not end within 100 s of virtual time",
                          pnp->name);
    }
  }
  tsanAcquire(&pnpWork_);
  settle(now_);
}

void Scheduler::settleHere(uint64_t target) {
  if (current_ == &caller_) return settle(target);
  if (target > now_) return sleepUntil(target);
  interleave();
}

void Scheduler::callPassive(const char* what, const void* fn, const std::function<void()>& call) {
  pushFrame(what, fn);
  call();
  popFrame(fn != nullptr);  // a test's own routine (no address) is not the driver's
  if (irql() != PASSIVE_LEVEL || lockHeld()) {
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
  Ctx* self = current_;
  uint64_t token = ++self->waitToken;
  Event ev;
  ev.kind = Event::Kind::Wake;
  ev.ctx = self;
  ev.token = token;
  schedule(t, std::move(ev));
  blockCurrent();
}

// A time-out still queued once the thread has ended is void (its token).
bool Scheduler::waitForThreadEnd(ThreadObj* t, const uint64_t* due) {
  Ctx* self = current_;
  t->waiters.push_back(self);
  const uint64_t token = ++self->waitToken;
  if (due != nullptr) {
    Event ev;
    ev.kind = Event::Kind::Wake;
    ev.ctx = self;
    ev.token = token;
    schedule(*due, std::move(ev));
  }
  blockCurrent();
  ++self->waitToken;
  for (auto i = t->waiters.begin(); i != t->waiters.end(); ++i) {
    if (*i == self) {
      t->waiters.erase(i);
      break;
    }
  }
  return t->done;
}

// --- time and events -------------------------------------------------------------

void Scheduler::schedule(uint64_t t, Event ev) {
  if (t < now_) t = now_;
  insertEvent(EventKey{t, eventSeq_++}, std::move(ev));
}

void Scheduler::insertEvent(const EventKey& key, Event ev) {
  if (spareEvents_.empty()) {
    events_.emplace(key, std::move(ev));
  } else {
    // A node of an event already handled: no allocation per event.
    auto node = std::move(spareEvents_.back());
    spareEvents_.pop_back();
    node.key() = key;
    node.mapped() = std::move(ev);
    events_.insert(std::move(node));
  }
  if (key.first < nextEventAt_) nextEventAt_ = key.first;
}

void Scheduler::makeRoomForPeriodic(unsigned line) {
  if (periodic_.size() <= line) periodic_.resize(line + 1);
  if (periodic_[line].armed) retirePeriodic(line);
}

void Scheduler::disarmPeriodic(PeriodicSlot& slot) {
  slot.armed = false;
  if (--armedPeriodic_ > 0) return periodicChanged();
  firstPeriodic_ = -1;
  eventsChanged();
}

void Scheduler::retirePeriodic(unsigned line) {
  if (line >= periodic_.size() || !periodic_[line].armed) return;
  PeriodicSlot& slot = periodic_[line];
  disarmPeriodic(slot);
  Event ev;
  ev.kind = Event::Kind::Periodic;
  ev.line = line;
  ev.token = slot.token;
  insertEvent(slot.key, std::move(ev));
}

void Scheduler::periodicChanged() {
  firstPeriodic_ = -1;
  for (size_t i = 0; i < periodic_.size(); ++i) {
    if (!periodic_[i].armed) continue;
    if (firstPeriodic_ < 0 || periodic_[i].key < periodic_[size_t(firstPeriodic_)].key) firstPeriodic_ = int(i);
  }
  eventsChanged();
}

void Scheduler::runTimeHooks(uint64_t t) {
  for (auto& hook : timeHooks_) hook(t);
}

void Scheduler::processEventsUpTo(uint64_t t) {
  while (nextEventAt_ <= t && anyEvent()) {
    if (periodicFirst()) {
      const unsigned line = unsigned(firstPeriodic_);
      PeriodicSlot& slot = periodic_[line];
      const uint64_t et = slot.key.first;
      disarmPeriodic(slot);
      setNow(et);
      interrupts_.periodicDue(line, slot.token);
      continue;
    }
    auto node = events_.extract(events_.begin());
    eventsChanged();
    const uint64_t et = node.key().first;
    Event ev = std::move(node.mapped());
    if (spareEvents_.size() < kSpareEvents) spareEvents_.push_back(std::move(node));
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
      if (ev.ctx->waitToken != ev.token) break;
      if (!ev.delayed) {
        if (const uint64_t late = latency(options_.wakeLatencyNs)) {
          Event again = ev;
          again.delayed = true;
          schedule(now_ + late, std::move(again));
          break;
        }
      }
      makeReady(ev.ctx);
      break;
    case Event::Kind::Callback:
      if (ev.fn) ev.fn();
      break;
  }
}

void Scheduler::advanceFull(uint64_t target, Step step) {
  if (step == Step::Stall && multi()) {
    // The other processors run during the stall; their steps move the one
    // clock, and so count towards it.
    while (now_ < target && !verifier_.stopped()) {
      uint64_t until = target - now_ > kStallSliceNs ? now_ + kStallSliceNs : target;
      if (nextEventAt_ < until) until = nextEventAt_;
      processEventsUpTo(until);
      interrupts_.serviceNow();
      maybePreempt(false);
      interleave();
    }
  } else if (step == Step::Stall) {
    // A stall can be interrupted between any two instructions: what falls
    // due inside it is taken at its own instant, in order. Time spent there
    // counts towards the stall, as the stall is measured by the clock.
    while (anyEvent() && nextEventAt_ <= target && !verifier_.stopped()) {
      processEventsUpTo(nextEventAt_);
      interrupts_.serviceNow();
      maybePreempt(false);
    }
  }
  processEventsUpTo(target);
  interrupts_.serviceNow();
  maybePreempt(step != Step::PortAccess);
  interleave();
  checkWatchdog();
}

void Scheduler::checkWatchdogNow() {
  if (current_ == &caller_ && !caller_.frames.empty() && now_ - caller_.runningSince > kWatchdogLimitNs) watchdog();
  // With no routine on the caller's thread, the next one to start sets its
  // running start to an instant not before now; otherwise the routine's own
  // start counts. A bound taken from a start long past would send every
  // point here once a machine has run the limit's length.
  const uint64_t since = caller_.frames.empty() ? now_ : caller_.runningSince;
  watchdogQuietUntil_ = since > UINT64_MAX - kWatchdogLimitNs ? UINT64_MAX : since + kWatchdogLimitNs;
}

void Scheduler::watchdog() {
  verifier_.violation("a routine on the caller's thread ran for 100 s of virtual time without waiting",
                      "the running context");
}

uint64_t Scheduler::dueInstant(int64_t t100) const {
  if (t100 < 0) {
    // Relative: at least the interval, never before the next 100 ns tick.
    const uint64_t ticks = uint64_t(-(t100 + 1)) + 1;
    if (ticks > (UINT64_MAX - now_) / 100) return UINT64_MAX;
    return now_ + ticks * 100;
  }
  // Absolute system time; a time already past is due now.
  if (t100 <= kSystemTimeAtPowerOn) return now_;
  const uint64_t ticks = uint64_t(t100 - kSystemTimeAtPowerOn);
  if (ticks > UINT64_MAX / 100) return UINT64_MAX;
  return ticks * 100 > now_ ? ticks * 100 : now_;
}

uint64_t Scheduler::onTick(uint64_t t) const {
  const uint64_t tick = options_.clockTickNs;
  if (tick == 0) return t;
  const uint64_t r = t % tick;
  if (r == 0) return t;
  return t > UINT64_MAX - (tick - r) ? UINT64_MAX : t + (tick - r);
}

void Scheduler::maybePreempt(bool busyWait) {
  if (irql() != PASSIVE_LEVEL || verifier_.stopped()) return;
  Ctx* self = current_;
  if (self->state != Ctx::State::Running) return;
  // A busy system thread that runs past the time the outside world waits
  // for lets it have its turn, so that a thread that never waits cannot hold
  // the machine. Work items and callbacks are finite and run to their wait.
  const bool callerDue = (self->kind == Ctx::Kind::System || self->kind == Ctx::Kind::Pnp) &&
                         caller_.state == Ctx::State::Idle && now_ > caller_.idleTarget;
  // The common case: nobody to hand over to (the caller's thread waits for
  // processor 0).
  if (!callerDue && readyFor(self->cpu) == nullptr) return;
  if (multi() && self->cpu != 0) {
    // On another processor than the caller's, the thread stays where it is
    // while the outside world has its turn; a ready context waits for a
    // free processor rather than preempt, unless none is free.
    if (callerDue && cpuFree(0)) {
      runCaller();
      passBaton(self, &caller_);
      resumeAfterSwitch(self, false);
      return;
    }
    for (unsigned k = 0; k < cpus_.size(); ++k) {
      if (cpuFree(k) && options_.interleaveSeed != 0) return;
    }
  }
  // A context that became ready preempts busy code; one that was itself
  // preempted gets the processor back only at a busy wait (or a wait), and
  // with quanta only once the busy context's quantum is over: on one
  // Windows processor a thread of the same priority runs at the end of the
  // spinner's quantum, not at its first spin.
  const bool quantumOver = options_.quantumNs == 0 || now_ - self->quantumStart >= options_.quantumNs;
  bool handOver = callerDue;
  for (Ctx* c : ready_) {
    if (self->cpu != 0 && c == &caller_) continue;
    if (!c->preempted || (busyWait && quantumOver)) handOver = true;
  }
  if (!handOver) return;
  const OffMark m = leaving(self);
  self->state = Ctx::State::Ready;
  self->preempted = true;
  ready_.push_back(self);
  if (cpus_[self->cpu].ctx == self) cpus_[self->cpu].ctx = nullptr;
  if (callerDue && cpuFree(0)) {
    runCaller();
    passBaton(self, &caller_);
    if (self->kill) throw ThreadExit{};
  }
  reschedule();
  back(self, m);
}

uint64_t Scheduler::wallNs() const {
  if (options_.wallClock) return options_.wallClock();
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void Scheduler::pace(uint64_t t) {
  const uint64_t due = pacer_.wallAt(t);
  if (due <= wallNs()) return;
  if (options_.sleepUntil) return options_.sleepUntil(due);
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
}

// --- routine timing ------------------------------------------------------------------

// The host's monotonic clock, not the thread's CPU clock: that one is a
// system call (about 1.2 us here, three per routine run), which made an idle
// device run at 200 times real time instead of 7,000. The baton accounting
// keeps other contexts' turns out; a host thread preempted by the host's own
// scheduler inside a routine is counted to it.
[[gnu::always_inline]] inline uint64_t Scheduler::hostClockNs() const {
  if (options_.hostClock) return options_.hostClock();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

[[gnu::always_inline]] inline uint64_t Scheduler::hostNow(const Ctx* self) const {
  const uint64_t t = hostClockNs();
  return self->hostSpent + (t > self->hostSince ? t - self->hostSince : 0);
}

// The host clock of a context restarts with its outermost routine, read on
// the host thread that runs it then (the caller's thread can differ from
// one facade call to the next).
void Scheduler::pushFrame(const char* kind, const void* fn) {
  Ctx* self = current_;
  const bool outermost = self->frames.empty();
  Frame& f = self->frames.emplace_back(Frame{kind, fn, irql(), now_});
  if (outermost) {
    self->runningSince = now_;
    self->hostSpent = 0;
    self->hostSince = hostTimes ? hostClockNs() : 0;
    f.hostStart = 0;  // one clock read for an outermost routine
  } else {
    f.hostStart = hostTimes ? hostNow(self) : 0;
  }
  f.tsanWas = tsanIgnore(false);
}

void Scheduler::popFrame(bool record) {
  Ctx* self = current_;
  const size_t depth = self->frames.size();
  if (depth == 0) return;
  // Read in place and popped last: a service routine's frame is popped at
  // every poll tick.
  const Frame& f = self->frames[depth - 1];
  tsanIgnore(f.tsanWas);
  const uint64_t elapsed = now_ - f.start;
  const uint64_t own = elapsed >= f.nested ? elapsed - f.nested : 0;
  const uint64_t hostEnd = hostTimes ? hostNow(self) : 0;
  const uint64_t hostElapsed = hostEnd > f.hostStart ? hostEnd - f.hostStart : 0;
  const uint64_t hostOwn = hostElapsed >= f.hostNested ? hostElapsed - f.hostNested : 0;
  if (depth > 1) {
    Frame& parent = self->frames[depth - 2];
    parent.nested += elapsed;
    parent.hostNested += hostElapsed;
  }
  if (record) this->record(f, own, hostOwn);
  self->frames.pop_back();
}

// Inline into popFrame: a service routine's run is recorded at every poll
// tick.
[[gnu::always_inline]] inline void Scheduler::record(const Frame& f, uint64_t own, uint64_t hostOwn) {
  if (lastStat_ == nullptr || f.fn != lastStat_->fn || int(f.irql) != lastStat_->irql) {
    lastStat_ = f.irql == PASSIVE_LEVEL ? &passiveStats_[f.fn] : &stats_[{f.fn, int(f.irql)}];
    if (lastStat_->count == 0) {
      lastStat_->kind = f.kind;
      lastStat_->fn = f.fn;
      lastStat_->irql = f.irql;
    }
  }
  Stat& s = *lastStat_;
  ++s.count;
  s.total_ns += own;
  if (own > s.max_ns) s.max_ns = own;
  s.runs.add(own);
  s.host_total_ns += hostOwn;
  if (hostOwn > s.host_max_ns) s.host_max_ns = hostOwn;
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
