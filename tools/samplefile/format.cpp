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
  if (delta >= 0 || -delta > kClockWrapMs) return false;
  // Wrap instants floor(w * 2^32 / 50) ms for w = 1 to 49; the 50th is the
  // millisecond counter's own wrap to 0, where this test would take every
  // small step back near 0 for a wrap, so a step back across that one is
  // not explained. `earlier` less one wrap may be below 0.
  const int64_t low = int64_t(earlier) - kClockWrapMs;
  for (uint64_t w = 1; w < 50; w++) {
    const int64_t instant = static_cast<int64_t>((w << 32) / 50);
    if (low <= instant && instant <= int64_t(later)) return true;
  }
  return false;
}

double sampleTimeMs(const BlockHeader& h, uint32_t count, uint32_t i) {
  if (count <= 1) return h.startMs;
  const double span = static_cast<double>(msDelta(h.startMs, h.endMs));
  return h.startMs + span * i / (count - 1);
}

}  // namespace vek::samplefile
