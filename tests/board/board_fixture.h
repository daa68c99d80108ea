// A board on a hand-moved virtual clock, driven directly through its port
// windows, with the few protocol sequences the driver uses replayed byte for
// byte so tests can check what the hardware ends up holding.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vek/sim/board_model.h"

namespace vek::sim::test {

// Every port access costs this much bus time, as on the board's 8-bit bus.
inline constexpr uint64_t kBusNs = 1000;

class BoardBench {
 public:
  explicit BoardBench(BoardConfig config = {}) : model_(config, [this] { return now_; }) {}

  BoardModel& model() { return model_; }
  uint64_t now() const { return now_; }
  void advance(uint64_t ns) { now_ += ns; }
  void stallUs(uint64_t us) { now_ += us * 1000; }

  uint8_t in8(uint16_t offset) { return static_cast<uint8_t>(access(offset, 1)); }
  uint16_t in16(uint16_t offset) { return static_cast<uint16_t>(access(offset, 2)); }
  uint32_t in32(uint16_t offset) { return access(offset, 4); }
  void out(uint16_t offset, uint8_t value) {
    model_.registerWindow().out(offset, value);
    now_ += kBusNs;
  }
  void outSeq(uint16_t offset, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) out(offset, v);
  }

  // The driver's potentiometer routines, replayed on a local image of 0x05.
  void potDeselectAll() {
    pot5_ |= 0xF0;
    out(0x05, pot5_);
    stallUs(1);
    pot5_ |= 0x03;
    out(0x05, pot5_);
    stallUs(1);
  }

  void potCenterAll() {
    pot5_ |= 0x03;
    pot5_ &= 0x0F;
    out(0x05, pot5_);
    stallUs(5);
    clockPulses(99);
    stallUs(3);
    pot5_ |= 0x01;
    pot5_ &= static_cast<uint8_t>(~0x02);
    clockPulses(50);
    potDeselectAll();
  }

  // pot: 0 gain, 1 threshold, 2 null; segment 0, 1 or 2 (both).
  void potStep(int pot, int segment, int count) {
    static constexpr uint8_t kMask[3][3] = {{0xE4, 0xB8, 0xA0}, {0xD4, 0x78, 0x50}, {0xF0, 0xF0, 0xF0}};
    static constexpr uint8_t kNullSelect[2] = {0x80, 0x40};
    if (count == 0) return;
    if (pot == 2) {
      if (segment > 1) return;
      const uint8_t r = static_cast<uint8_t>((in8(0x1F) & 0x3F) | kNullSelect[segment]);
      out(0x1F, r);
      stallUs(3);
    }
    pot5_ &= kMask[pot][segment];
    if (count < 0) {
      pot5_ &= static_cast<uint8_t>(~0x02);
      count = -count;
    } else {
      pot5_ |= 0x02;
    }
    out(0x05, pot5_);
    stallUs(3);
    clockPulses(count);
    potDeselectAll();
    if (pot == 2) {
      out(0x1F, static_cast<uint8_t>((in8(0x1F) & 0x3F) | 0xC0));
      stallUs(3);
    }
  }

  void potSet(int pot, int segment, int position) {
    potStep(pot, segment, -99);
    stallUs(3);
    potStep(pot, segment, position);
  }

  // The board initialisation's opening: the 0x05 writes and the deselect.
  void potPowerUp() {
    out(0x05, 0xF0);
    stallUs(1);
    pot5_ = 0xF3;
    out(0x05, pot5_);
    potDeselectAll();
  }

  // The clock latch strobe on 0x05 and a 32-bit latch read.
  uint32_t readClock(uint16_t latch = 0x0C) {
    const uint8_t v = in8(0x05);
    out(0x05, v | 0x0C);
    out(0x05, v & static_cast<uint8_t>(~0x0C));
    return in32(latch);
  }

  void resetClock() { outSeq(0x07, {1, 0, 1, 0}); }

 private:
  uint32_t access(uint16_t offset, unsigned width) {
    const uint32_t v = model_.registerWindow().in(offset, width);
    now_ += kBusNs * width;
    return v;
  }

  void clockPulses(int n) {
    for (int i = 0; i < n; ++i) {
      stallUs(1);
      pot5_ ^= 0x01;
      out(0x05, pot5_);
      stallUs(1);
      pot5_ ^= 0x01;
      out(0x05, pot5_);
    }
  }

  uint64_t now_ = 0;
  uint8_t pot5_ = 0xF0;
  BoardModel model_;
};

}  // namespace vek::sim::test
