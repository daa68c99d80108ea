// The port bus: the device windows mapped on it, the processor's port
// instructions with their bus time, and the trace of accesses.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vek/host/platform.h"
#include "vek/host/port_bus.h"

#include <ntddk.h>

namespace vek::host {

class Scheduler;

class PortBus {
 public:
  PortBus(const PlatformOptions& options, Scheduler& scheduler)
      : options_(options), sched_(scheduler) {}

  struct Window {
    uint16_t base, length;
    std::string name;
    PortWindow* window;
  };
  std::vector<Window> windows;
  std::deque<PortAccess> portTrace;
  uint64_t portTraceDropped = 0;  // since the last takePortTrace

  uint32_t portIn(USHORT port, unsigned width, PortOp op);
  void portOut(USHORT port, UCHAR value);

 private:
  const Window* windowAt(USHORT port) const;
  void tracePort(const PortAccess& access);

  const PlatformOptions& options_;
  Scheduler& sched_;
};

}  // namespace vek::host
