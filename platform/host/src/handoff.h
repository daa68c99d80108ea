// The hand-over of the one virtual processor between execution contexts
// (the caller's thread, the system worker, system threads). Exactly one
// context runs at a time; a context gives the processor to a named next one
// and waits until some context gives it back.
//
// Two forms, same order of events:
//  - stackful user-space contexts on the caller's host thread (the default):
//    a switch costs tens of nanoseconds and needs no help from the host's
//    scheduler, which matters on a loaded machine, where waking a host
//    thread can take a whole time slice;
//  - one host thread per context, passing a baton (spin, then block), for
//    the sanitizer builds, which cannot follow a switch of stacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#if !defined(VEK_HANDOFF_THREADS)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_HANDOFF_THREADS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEK_HANDOFF_THREADS 1
#endif
#endif
#endif

#if !defined(VEK_HANDOFF_THREADS)
#include <boost/context/fiber.hpp>
#endif

namespace vek::host {

class Handoff;

// The processor the contexts share: who gave it away last, so that the
// receiver can file the giver's suspended state (user-space form).
struct HandoffCpu {
  Handoff* from = nullptr;
};

class Handoff {
 public:
  // True when every context runs on the host thread of whoever drives the
  // machine: thread-local state is then the caller's.
#if defined(VEK_HANDOFF_THREADS)
  static constexpr bool kSharesHostThread = false;
#else
  static constexpr bool kSharesHostThread = true;
#endif

  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff();

  // A new context that runs `body` from the first time it is given the
  // processor. The body ends with finish().
  void spawn(std::function<void()> body);
  // Gives the processor to `next`; returns when `self` has it again.
  static void pass(HandoffCpu& cpu, Handoff& self, Handoff& next);
  // The body's last act: `next` has the processor once the body returns.
  static void finish(HandoffCpu& cpu, Handoff& self, Handoff& next);
  // Waits for the end of a body that has returned or is about to.
  void join();

 private:
#if defined(VEK_HANDOFF_THREADS)
  void wait();
  void give();
  std::atomic<uint32_t> baton_{0};
  std::thread thread_;
#else
  boost::context::fiber fiber_;  // where this context resumes; empty while it runs
  Handoff* exitTo_ = nullptr;
  HandoffCpu* cpu_ = nullptr;
#endif
};

}  // namespace vek::host
