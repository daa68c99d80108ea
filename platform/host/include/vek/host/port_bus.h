// The processor's I/O-port space as the host platform models it.
//
// Devices (the board model) map windows of ports on the bus. Every access the
// driver makes through __inbyte/__outbyte/__inword/__indword reaches the bus,
// costs bus time on the executor's clock and is recorded in the port trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek::host {

// A window of consecutive ports served by one device. Offsets are relative
// to the window's base. Widths are 1, 2 or 4 bytes.
class PortWindow {
 public:
  virtual ~PortWindow() = default;
  virtual uint32_t in(uint16_t offset, unsigned width) = 0;
  virtual void out(uint16_t offset, uint8_t value) = 0;
};

enum class PortOp : uint8_t { In8, Out8, In16, In32 };

struct PortAccess {
  uint64_t t_ns = 0;      // virtual time when the access started
  PortOp op = PortOp::In8;
  uint16_t port = 0;
  std::string window;     // name of the window ("reg", "fpga") or "none"
  uint16_t offset = 0;    // offset within the window (0 for "none")
  uint32_t value = 0;     // value read or written
};

const char* portOpName(PortOp op);  // "in8", "out8", "in16", "in32"

}  // namespace vek::host
