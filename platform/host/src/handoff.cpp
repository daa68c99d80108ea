// The hand-over of the virtual processor: user-space stack switches, or a
// baton between host threads in the sanitizer builds.
#include "handoff.h"

#if !defined(VEK_HANDOFF_THREADS)
#include <boost/context/protected_fixedsize_stack.hpp>
#endif

namespace vek::host {

#if defined(VEK_HANDOFF_THREADS)

namespace {

// Pauses a waiter spins before it sleeps: a few microseconds, which covers
// a hand-over to a context already running on another processor. Longer
// spins pay only on idle processors; where the machine's processors are all
// taken (CI's test processes outnumber them), a spinning waiter holds the
// processor the context it waits for needs. Measured under the address
// sanitizer, a short simulated day: 4,000 pauses took 26 s alone on one
// processor against 7.5 s with none, four at once on two processors 38 s
// against 16 s; alone on two idle processors 5.9 s against 6.5 s.
constexpr int kHandoffSpinPauses = 100;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Handoff::~Handoff() { join(); }

void Handoff::wait() {
  for (int i = 0; i < kHandoffSpinPauses; ++i) {
    if (baton_.load(std::memory_order_acquire) != 0) {
      baton_.store(0, std::memory_order_relaxed);
      return;
    }
    cpuRelax();
  }
  while (baton_.load(std::memory_order_acquire) == 0) baton_.wait(0, std::memory_order_acquire);
  baton_.store(0, std::memory_order_relaxed);
}

void Handoff::give() {
  baton_.store(1, std::memory_order_release);
  baton_.notify_one();
}

void Handoff::spawn(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    wait();
    body();
  });
}

void Handoff::pass(HandoffCpu&, Handoff& self, Handoff& next) {
  next.give();
  self.wait();
}

void Handoff::finish(HandoffCpu&, Handoff&, Handoff& next) { next.give(); }

void Handoff::join() {
  if (thread_.joinable()) thread_.join();
}

#else

namespace {

// As large as a host thread's stack; only the pages touched are backed, and
// the guard page turns an overflow into a fault.
constexpr size_t kStackBytes = 8u << 20;

}  // namespace

// A context still suspended here was never ended (the scheduler ends every
// one before it goes). Destroying it would unwind its stack with an
// exception the context's own catch-all would take; it is left alone.
Handoff::~Handoff() {
  if (fiber_) new boost::context::fiber(std::move(fiber_));
}

void Handoff::spawn(std::function<void()> body) {
  fiber_ = boost::context::fiber(
      std::allocator_arg, boost::context::protected_fixedsize_stack(kStackBytes),
      [this, body = std::move(body)](boost::context::fiber&& from) mutable {
        cpu_->from->fiber_ = std::move(from);
        body();
        Handoff* next = exitTo_;
        cpu_->from = this;
        return std::move(next->fiber_);
      });
}

void Handoff::pass(HandoffCpu& cpu, Handoff& self, Handoff& next) {
  cpu.from = &self;
  next.cpu_ = &cpu;
  boost::context::fiber back = std::move(next.fiber_).resume();
  // Whoever gave the processor back filed itself in cpu.from; an ended
  // context leaves nothing to resume.
  if (back) cpu.from->fiber_ = std::move(back);
}

void Handoff::finish(HandoffCpu& cpu, Handoff& self, Handoff& next) {
  self.cpu_ = &cpu;
  self.exitTo_ = &next;
}

void Handoff::join() {}

#endif

}  // namespace vek::host
