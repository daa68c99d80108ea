// The scheduler: one virtual CPU shared by host threads that pass a baton
// (the caller's thread, the system worker, one per system thread), virtual
// time that moves only at time-advance points, the event queue, and the
// routine timing of the executor report.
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

#include "vek/host/platform.h"

#include <ntddk.h>
#include <wdf.h>

namespace vek::host {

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
};

// One execution context with a host stack: the caller (outside world, PnP
// and application calls), the system worker, or a system thread.
struct Ctx {
  enum class Kind : uint8_t { Caller, Worker, System } kind = Kind::Caller;
  enum class State : uint8_t { Running, Ready, Blocked, Idle, Done } state = State::Ready;
  std::string name;
  std::atomic<uint32_t> baton{0};
  std::thread thread;
  bool kill = false;
  bool started = false;
  uint64_t idleTarget = 0;
  uint64_t waitToken = 0;
  uint64_t blockedSince = 0;
  uint64_t runningSince = 0;  // its outermost routine started, or its last wait ended
  std::vector<Frame> frames;
  PKSTART_ROUTINE start = nullptr;
  PVOID startContext = nullptr;
  ThreadObj* threadObj = nullptr;
  bool preempted = false;  // in the ready queue because it was preempted, not woken
};

// The kernel's thread object: references and the contexts waiting for its end.
struct ThreadObj {
  Ctx* ctx = nullptr;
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
};

class Scheduler {
 public:
  Scheduler(const PlatformOptions& options, Interrupts& interrupts, Verifier& verifier);

  // --- contexts and the baton -------------------------------------------------
  Ctx caller;
  Ctx* current = nullptr;
  std::deque<Ctx*> ready;
  std::vector<std::unique_ptr<Ctx>> threads;  // worker and system threads
  Ctx* worker = nullptr;
  std::deque<WorkItemObj*> workQueue;
  // A queue has a request to present: the caller's thread has work to do.
  bool dispatchPending = false;
  // What the caller's thread does between settling rounds (the closes due,
  // the queues' dispatch); answers whether it did anything.
  std::function<bool()> callerWork;
  // Run first on every new host thread of the machine.
  std::function<void()> onThreadStart;

  void makeReady(Ctx* ctx);
  void blockCurrent();
  void reschedule();
  // A new system thread, ready at once; it first runs when the creator
  // waits or reaches a preemption point.
  Ctx* createSystemThread(std::string name, PKSTART_ROUTINE start, PVOID context, ThreadObj* obj);
  void enqueueWorkItem(WorkItemObj* w);
  void flushWorkItem(WorkItemObj* w);  // a queued item still runs
  void killThreads();
  // The machine runs until nothing is left to do at the target time.
  void settle(uint64_t target);

  // A driver routine on the caller's thread at PASSIVE_LEVEL; it must
  // return there with no lock held.
  void callPassive(const char* what, const void* fn, const std::function<void()>& call);
  NTSTATUS callPnp(const char* what, const void* fn, const std::function<NTSTATUS()>& call);

  // --- time and events --------------------------------------------------------
  uint64_t now = 0;
  std::vector<std::function<void(uint64_t)>> timeHooks;

  void schedule(uint64_t t, Event ev);
  // A time-advance point of running code. A stall takes interrupts, DPCs
  // and a newly ready context at the instant each event falls due inside it;
  // an instruction (a port access, a counter read) is indivisible and takes
  // them at its end. A stall or a counter read at passive level is a busy
  // wait: there the processor goes to any ready passive context, also one
  // preempted earlier, so that what a spinning context waits for can end.
  enum class Step : uint8_t { Stall, CounterRead, PortAccess };
  void advanceBy(uint64_t ns, Step step);
  // Kernel time (100 ns units; negative: relative, positive: absolute system
  // time) to an instant of virtual time.
  uint64_t dueInstant(int64_t t100) const;
  void sleepUntil(uint64_t t);

  // --- routine timing ----------------------------------------------------------
  struct Stat {
    std::string name;
    int irql = 0;
    uint64_t count = 0, max_ns = 0, total_ns = 0;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(9, 0);
  };
  std::map<std::pair<const void*, int>, Stat> stats;
  void pushFrame(const char* kind, const void* fn);
  void popFrame(bool record);
  static std::string routineName(const char* kind, const void* fn);

 private:
  void passBaton(Ctx* self, Ctx* next);  // returns when self holds it again
  void handOff(Ctx* next);               // the calling thread gives it away for good
  void idleStep();
  void startWorker();
  void workerMain(Ctx* self);
  void systemThreadMain(Ctx* self);
  void exitThread(Ctx* self);
  void setNow(uint64_t t);
  void processEventsUpTo(uint64_t t);
  void handleEvent(Event& ev);
  void maybePreempt(bool busyWait);
  void pace(uint64_t t);

  const PlatformOptions& options_;
  Interrupts& interrupts_;
  Verifier& verifier_;
  bool shuttingDown_ = false;
  uint64_t eventSeq_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, Event> events_;
  std::chrono::steady_clock::time_point paceStartWall_{};
  uint64_t paceStartVirtual_ = 0;
  bool paceStarted_ = false;
};

}  // namespace vek::host
