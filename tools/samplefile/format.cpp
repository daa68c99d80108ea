#include "vek/samplefile/format.h"

#include "vek/sim/board_model.h"

namespace vek::samplefile {

namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

BlockHeader decodeHeader(const uint8_t* b) {
  BlockHeader h;
  h.entryLength = u16(b + 0);
  h.reserved0 = u16(b + 2);
  h.startMs = u32(b + 4);
  h.endMs = u32(b + 8);
  h.rateReg = b[12];
  h.statusBit1Count = b[13];
  h.reserved1 = u16(b + 14);
  return h;
}

void encodeHeader(const BlockHeader& h, uint8_t* b) {
  put16(b + 0, h.entryLength);
  put16(b + 2, h.reserved0);
  put32(b + 4, h.startMs);
  put32(b + 8, h.endMs);
  b[12] = h.rateReg;
  b[13] = h.statusBit1Count;
  put16(b + 14, h.reserved1);
}

// The board model carries the table the driver converts with; a test holds
// the two equal entry by entry.
uint32_t rateHz(uint8_t rateReg) { return sim::boardSampleRateHz(rateReg); }

bool backStepIsClockWrap(uint32_t earlier, uint32_t later) {
  const int64_t delta = msDelta(earlier, later);
  if (delta >= 0) return false;
  // The board clock counts 50 ticks a millisecond, or 200 in clock mode 1,
  // and the file does not say which, so both are taken.
  for (uint64_t ticksPerMs : {50u, 200u}) {
    const int64_t wrapMs = static_cast<int64_t>(((uint64_t(1) << 32) + ticksPerMs - 1) / ticksPerMs);
    if (-delta > wrapMs || -delta < wrapMs - kRingSpanMs) continue;
    // Wrap instants floor(w * 2^32 / ticksPerMs) ms below 2^32; the last
    // one, the millisecond counter's own wrap to 0, is left out. `earlier`
    // less one wrap may be below 0.
    const int64_t low = int64_t(earlier) - wrapMs;
    for (uint64_t w = 1; w < ticksPerMs; w++) {
      const int64_t instant = static_cast<int64_t>((w << 32) / ticksPerMs);
      if (low <= instant && instant <= int64_t(later)) return true;
    }
  }
  return false;
}

double sampleTimeMs(const BlockHeader& h, uint32_t count, uint32_t i) {
  if (count <= 1) return h.startMs;
  const double span = static_cast<double>(msDelta(h.startMs, h.endMs));
  return h.startMs + span * i / (count - 1);
}

}  // namespace vek::samplefile
