// The port bus: an access goes to the window that maps the port (or reads
// all ones), is traced, and costs its bus time.
#include "ports.h"

#include <algorithm>
#include <stdexcept>

#include "scheduler.h"

namespace vek::host {

// Resolves port accesses to mapped windows and keeps their trace in a ring of blocks. Accesses
// that miss the header's inline path look up their window, take a trace slot, call the window and
// then advance the scheduler. The ring hands out runs of free slots that need no further check,
// and taking the trace turns window numbers back into names and offsets.
const char* portOpName(PortOp op) {
  switch (op) {
    case PortOp::In8: return "in8";
    case PortOp::Out8: return "out8";
    case PortOp::In16: return "in16";
    case PortOp::In32: return "in32";
  }
  return "?";
}

void PortBus::map(uint16_t base, uint16_t length, std::string name, PortWindow* window) {
  // Window numbers are one byte and 0 means no window, so 255 is the last usable one.
  if (windows.size() >= 255) throw std::invalid_argument("mapPorts: more than 255 windows");
  windows.push_back(Window{base, length, std::move(name), window, uint8_t(windows.size() + 1)});
  last_ = nullptr;  // the vector may have moved
  lastLength_ = 0;
}

void PortBus::refuseUnpowered(USHORT port) {
  if (unpoweredAccess) unpoweredAccess(port);
}

void PortBus::portOutFull(USHORT port, UCHAR value) {
  // Unless the callback throws, the access still goes on to the window and the trace.
  if (!devicePowered) refuseUnpowered(port);
  const Window* hit = windowAt(port);
  Traced* rec = traceSlot();
  *rec = Traced{sched_.now(), value, port, hit != nullptr ? hit->number : uint8_t(0), PortOp::Out8};
  if (hit != nullptr) hit->window->out(uint16_t(port - hit->base), value);
  sched_.advanceBy(options_.busNs8, Scheduler::Step::PortAccess);
}

const PortBus::Window* PortBus::windowAt(USHORT port) {
  // A port below the base wraps to a huge unsigned value, so one comparison checks both ends.
  if (uint32_t(port - lastBase_) < lastLength_) return last_;
  for (const Window& w : windows) {
    // The end is computed in 32 bits: base 0xFFF0 with length 0x10 ends at 0x10000, which 16 bits
    // would wrap to 0.
    if (port >= w.base && port < uint32_t(w.base) + w.length) {
      lastBase_ = w.base;
      lastLength_ = w.length;
      return last_ = &w;
    }
  }
  return nullptr;
}

PortBus::Traced* PortBus::slotOutsideRun() {
  const size_t limit = options_.portTraceLimit;
  if (limit == 0) {
    ++portTraceDropped;
    return &discarded_;
  }
  size_t at;
  if (count_ < limit) {
    at = head_ + count_;
    if (at >= limit) at -= limit;
    // Slots are first reached in order, so at most one block is missing.
    if ((at >> kBlockShift) == blocks_.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<Traced[]>(kBlock));
    }
    ++count_;
  } else {
    at = head_;  // over the oldest
    if (++head_ == limit) head_ = 0;
    ++portTraceDropped;
  }
  findRun();
  return &slot(at);
}

void PortBus::findRun() {
  cursor_ = runEnd_ = nullptr;
  const size_t limit = options_.portTraceLimit;
  // A full ring has no run, which sends every access through slotOutsideRun to overwrite the
  // oldest.
  if (count_ >= limit) return;
  size_t at = head_ + count_;
  if (at >= limit) at -= limit;
  if ((at >> kBlockShift) >= blocks_.size()) return;  // the next access grows the ring
  const size_t inBlock = at & (kBlock - 1);
  // With a limit of 5000 and 4097 records from slot 0, the run is min(4095, 903, 903) = 903 slots.
  const size_t run = std::min({kBlock - inBlock, limit - at, limit - count_});
  cursor_ = &blocks_[at >> kBlockShift][inBlock];
  runEnd_ = cursor_ + run;
}

std::vector<PortAccess> PortBus::takeTrace() {
  std::vector<PortAccess> out;
  out.reserve(count_);
  const size_t limit = options_.portTraceLimit;
  for (size_t i = 0, at = head_; i < count_; ++i) {
    const Traced& a = slot(at);
    if (a.window == 0) {
      out.push_back(PortAccess{a.t_ns, a.op, a.port, "none", 0, a.value});
    } else {
      const Window& w = windows[a.window - 1];
      out.push_back(PortAccess{a.t_ns, a.op, a.port, w.name, uint16_t(a.port - w.base), a.value});
    }
    if (++at == limit) at = 0;
  }
  head_ = 0;
  count_ = 0;
  // The blocks stay allocated, so the next run starts again at slot 0.
  findRun();
  return out;
}

}  // namespace vek::host
