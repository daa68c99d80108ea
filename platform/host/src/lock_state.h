// The state of a lock the driver takes: a spin lock, or the interrupt lock
// that a group of interrupts shares. Only the lock routines of Interrupts
// (locks.h) change it; everyone else reads.
#pragma once

#include <cstddef>

#include <ntddk.h>

namespace vek::host {

struct Ctx;
class Interrupts;

class LockState {
 public:
  bool held() const { return held_; }
  const Ctx* holder() const { return holder_; }
  // The holder's routine depth when it took the lock: the routine that
  // releases it must be the one that took it.
  size_t holderDepth() const { return holderDepth_; }

 private:
  friend class Interrupts;
  bool held_ = false;
  const Ctx* holder_ = nullptr;
  size_t holderDepth_ = 0;
  KIRQL savedIrql_ = 0;  // the holder's IRQL before it took the lock
};

}  // namespace vek::host
