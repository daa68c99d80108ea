// The port bus: the device windows mapped on it, the processor's port
// instructions with their bus time, and the trace of accesses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "advance.h"
#include "vek/host/platform.h"
#include "vek/host/port_bus.h"

#include <ntddk.h>

namespace vek::host {

class PortBus {
 public:
  PortBus(const PlatformOptions& options, Scheduler& scheduler)
      : options_(options), sched_(scheduler), quickAdvance_(scheduler.fastPath && !scheduler.multi()) {}

  struct Window {
    uint16_t base, length;
    std::string name;
    PortWindow* window;
    uint8_t number = 0;  // in the trace: 1 + its index (0 is no window)
  };
  std::vector<Window> windows;
  uint64_t portTraceDropped = 0;  // since the last takePortTrace
  // Whether the device's hardware may be touched: from prepare hardware
  // through D0 exit, and again from D0 entry. An access outside goes to
  // `unpoweredAccess` (the verifier's report).
  bool devicePowered = true;
  std::function<void(USHORT port)> unpoweredAccess;

  void map(uint16_t base, uint16_t length, std::string name, PortWindow* window);
  // Every port instruction of the driver comes here. Inline, the usual
  // access: the device powered, the window of the access before, a free
  // slot in the trace's present run; anything else takes the full path,
  // which does the same with the ring's and the windows' own rules. The
  // record is filled before the window's call (a read's value after it), so
  // that the call keeps few registers live, each field stored in place:
  // nothing reads the record back while its stores are in flight. The bus
  // time goes to the scheduler's time-advance point. T is the access's
  // width: UCHAR, USHORT or ULONG.
  template <class T>
  T portIn(USHORT port, PortOp op) {
    if (!usual(port)) [[unlikely]] return portInFull<T>(port, op);
    Traced* rec = takeSlotInRun();
    rec->t_ns = sched_.now();
    rec->port = port;
    rec->window = last_->number;
    rec->op = op;
    const uint32_t value = last_->window->in(uint16_t(port - lastBase_), sizeof(T));
    rec->value = value;
    const uint64_t ns = options_.busNs8 * sizeof(T);
    if (quickAdvance_ && sched_.advanceQuietly(ns)) [[likely]] return T(value);
    return advanceThenAnswer(ns, T(value));
  }
  void portOut(USHORT port, UCHAR value) {
    if (!usual(port)) [[unlikely]] return portOutFull(port, value);
    Traced* rec = takeSlotInRun();
    rec->t_ns = sched_.now();
    rec->value = value;
    rec->port = port;
    rec->window = last_->number;
    rec->op = PortOp::Out8;
    last_->window->out(uint16_t(port - lastBase_), value);
    const uint64_t ns = options_.busNs8;
    if (quickAdvance_ && sched_.advanceQuietly(ns)) [[likely]] return;
    advanceThenAnswer<int>(ns, 0);
  }
  // The accesses since the last take, oldest first; the trace starts empty.
  std::vector<PortAccess> takeTrace();

 private:
  // Out of line: the access's inline path then passes no address of its
  // own, and its last call can be a jump.
  void refuseUnpowered(USHORT port);

 public:

 private:
  // An access as the trace keeps it, in 16 bytes: the window by its
  // number, so that tracing an access copies no string and allocates
  // nothing; name and offset are put in when the trace is taken.
  struct Traced {
    uint64_t t_ns;
    uint32_t value;
    uint16_t port;
    uint8_t window;
    PortOp op;
  };
  static_assert(sizeof(Traced) == 16);
  // The ring is kept in blocks allocated as it grows, so growing never
  // copies what it holds.
  static constexpr size_t kBlockShift = 12;
  static constexpr size_t kBlock = size_t(1) << kBlockShift;

  // Nearly every access goes to the window of the one before: its bounds
  // are kept here, so that the test reads no window (length 0: none yet).
  bool usual(USHORT port) const {
    return devicePowered && cursor_ != runEnd_ && uint32_t(port - lastBase_) < lastLength_;
  }
  Traced* takeSlotInRun() {
    ++count_;
    return cursor_++;
  }
  template <class T>
  [[gnu::noinline]] T portInFull(USHORT port, PortOp op) {
    if (!devicePowered) [[unlikely]] refuseUnpowered(port);
    const Window* hit = windowAt(port);
    Traced* rec = traceSlot();
    rec->t_ns = sched_.now();
    rec->port = port;
    rec->window = hit != nullptr ? hit->number : uint8_t(0);
    rec->op = op;
    uint32_t value = T(~T(0));  // floating bus
    if (hit != nullptr) value = hit->window->in(uint16_t(port - hit->base), sizeof(T));
    rec->value = value;
    sched_.advanceBy(options_.busNs8 * sizeof(T), Scheduler::Step::PortAccess);
    return T(value);
  }
  void portOutFull(USHORT port, UCHAR value);
  const Window* windowAt(USHORT port);
  Traced& slot(size_t i) { return blocks_[i >> kBlockShift][i & (kBlock - 1)]; }
  // The slot of the next record: the next in a run known to be free, or by
  // the ring's own rules.
  Traced* traceSlot() { return cursor_ != runEnd_ ? takeSlotInRun() : slotOutsideRun(); }
  // The ring's own rules (growing, wrapping, over the oldest when full),
  // then the next run of free slots; with no trace kept, a slot that is
  // never read.
  Traced* slotOutsideRun();
  void findRun();
  // The time-advance point's full pass after an access, out of line: the
  // access's inline path then calls nothing that returns to it.
  template <class T>
  [[gnu::noinline]] T advanceThenAnswer(uint64_t ns, T value) {
    sched_.advanceBy(ns, Scheduler::Step::PortAccess);
    return value;
  }

  const PlatformOptions& options_;
  Scheduler& sched_;
  // The machine has the fast path and one processor (both fixed with it):
  // an access may take the time-advance point's fast path alone.
  const bool quickAdvance_;
  const Window* last_ = nullptr;
  uint32_t lastBase_ = 0, lastLength_ = 0;
  // A ring of at most portTraceLimit accesses: head_ is the oldest.
  std::vector<std::unique_ptr<Traced[]>> blocks_;
  size_t head_ = 0, count_ = 0;
  // Free slots from the next one on, within one block, before the ring
  // wraps and before it is full: written with no further check.
  Traced* cursor_ = nullptr;
  Traced* runEnd_ = nullptr;
  Traced discarded_{};  // the slot of every access while the trace keeps none
};

}  // namespace vek::host
