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
      : options_(options), sched_(scheduler) {}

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
  // Every port instruction of the driver comes here: inline, with the
  // window of the last access tried first and the trace record stored in
  // place; the bus time goes to the scheduler's time-advance point.
  uint32_t portIn(USHORT port, unsigned width, PortOp op) {
    if (!devicePowered) [[unlikely]] refuseUnpowered(port);
    const uint64_t start = sched_.now();
    uint32_t value = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;  // floating bus
    const Window* hit = windowAt(port);
    uint16_t offset = 0;
    if (hit != nullptr) {
      offset = uint16_t(port - hit->base);
      value = hit->window->in(offset, width);
    }
    tracePort(start, value, port, hit != nullptr ? hit->number : uint8_t(0), op);
    advance(options_.busNs8 * width);
    return value;
  }
  void portOut(USHORT port, UCHAR value) {
    if (!devicePowered) [[unlikely]] refuseUnpowered(port);
    const uint64_t start = sched_.now();
    const Window* hit = windowAt(port);
    uint16_t offset = 0;
    if (hit != nullptr) {
      offset = uint16_t(port - hit->base);
      hit->window->out(offset, value);
    }
    tracePort(start, value, port, hit != nullptr ? hit->number : uint8_t(0), PortOp::Out8);
    advance(options_.busNs8);
  }
  // The accesses since the last take, oldest first; the trace starts empty.
  std::vector<PortAccess> takeTrace();

 private:
  void refuseUnpowered(USHORT port) {
    if (unpoweredAccess) unpoweredAccess(port);
  }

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

  const Window* windowAt(USHORT port) {
    // Nearly every access goes to the window of the one before: its bounds
    // are kept here, so that the test reads no window (length 0: none yet).
    if (uint32_t(port - lastBase_) < lastLength_) return last_;
    for (const Window& w : windows) {
      if (port >= w.base && port < uint32_t(w.base) + w.length) {
        lastBase_ = w.base;
        lastLength_ = w.length;
        return last_ = &w;
      }
    }
    return nullptr;
  }
  Traced& slot(size_t i) { return blocks_[i >> kBlockShift][i & (kBlock - 1)]; }
  void tracePort(uint64_t t, uint32_t value, uint16_t port, uint8_t window, PortOp op) {
    // The common case: the next slot is in a run known to be free.
    if (cursor_ != runEnd_) {
      *cursor_++ = Traced{t, value, port, window, op};
      ++count_;
      return;
    }
    traceOutsideRun(Traced{t, value, port, window, op});
  }
  // The ring's own rules (growing, wrapping, over the oldest when full),
  // then the next run of free slots.
  void traceOutsideRun(const Traced& access);
  void findRun();
  void advance(uint64_t ns) { sched_.advanceBy(ns, Scheduler::Step::PortAccess); }

  const PlatformOptions& options_;
  Scheduler& sched_;
  const Window* last_ = nullptr;
  uint32_t lastBase_ = 0, lastLength_ = 0;
  // A ring of at most portTraceLimit accesses: head_ is the oldest.
  std::vector<std::unique_ptr<Traced[]>> blocks_;
  size_t head_ = 0, count_ = 0;
  // Free slots from the next one on, within one block, before the ring
  // wraps and before it is full: written with no further check.
  Traced* cursor_ = nullptr;
  Traced* runEnd_ = nullptr;
};

}  // namespace vek::host
