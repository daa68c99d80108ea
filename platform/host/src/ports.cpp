// The port bus: an access goes to the window that maps the port (or reads
// all ones), is traced, and costs its bus time.
#include "ports.h"

#include "scheduler.h"

namespace vek::host {

const char* portOpName(PortOp op) {
  switch (op) {
    case PortOp::In8: return "in8";
    case PortOp::Out8: return "out8";
    case PortOp::In16: return "in16";
    case PortOp::In32: return "in32";
  }
  return "?";
}

const PortBus::Window* PortBus::windowAt(USHORT port) const {
  for (const Window& w : windows) {
    if (port >= w.base && port < uint32_t(w.base) + w.length) return &w;
  }
  return nullptr;
}

void PortBus::tracePort(const PortAccess& access) {
  portTrace.push_back(access);
  while (portTrace.size() > options_.portTraceLimit) {
    portTrace.pop_front();
    ++portTraceDropped;
  }
}

uint32_t PortBus::portIn(USHORT port, unsigned width, PortOp op) {
  const uint64_t start = sched_.now;
  uint32_t value = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;  // floating bus
  const Window* hit = windowAt(port);
  uint16_t offset = 0;
  if (hit != nullptr) {
    offset = uint16_t(port - hit->base);
    value = hit->window->in(offset, width);
  }
  tracePort(PortAccess{start, op, port, hit != nullptr ? hit->name : "none", offset, value});
  sched_.advanceBy(options_.busNs8 * width, Scheduler::Step::PortAccess);
  return value;
}

void PortBus::portOut(USHORT port, UCHAR value) {
  const uint64_t start = sched_.now;
  const Window* hit = windowAt(port);
  uint16_t offset = 0;
  if (hit != nullptr) {
    offset = uint16_t(port - hit->base);
    hit->window->out(offset, value);
  }
  tracePort(
      PortAccess{start, PortOp::Out8, port, hit != nullptr ? hit->name : "none", offset, value});
  sched_.advanceBy(options_.busNs8, Scheduler::Step::PortAccess);
}

}  // namespace vek::host
