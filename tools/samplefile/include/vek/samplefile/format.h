// The digitizer's sample file as the driver writes it: entries of a 16-byte
// block header and its samples, no file header, little-endian throughout.
// The block header's layout is SAMPLE_BLOCK_HEADER of public/public.h.
#pragma once

#include <cstdint>
#include <string>

namespace vek::samplefile {

inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kMaxSamples = 16384;
inline constexpr uint32_t kMaxEntryLength = kHeaderSize + 2 * kMaxSamples;  // 32,784

// The writer turns a 64-bit board clock into 32-bit milliseconds by dividing
// by its ticks per millisecond, 50 (or 200 in clock mode 1); one wrap of the
// 32-bit board clock is 2^32 / 50 ms (2^32 / 200 ms).
inline constexpr uint32_t kClockWrapMs = 85899346;        // 2^32 / 50, rounded up
inline constexpr uint32_t kClockWrapMsMode1 = 21474837;   // 2^32 / 200, rounded up
// The longest stretch of time the driver's ring holds while sampling runs:
// 1,048,575 samples at the slowest rate, 2210 Hz.
inline constexpr uint32_t kRingSpanMs = 474469;

struct BlockHeader {
  uint16_t entryLength = 0;
  uint16_t reserved0 = 0;
  uint32_t startMs = 0;
  uint32_t endMs = 0;
  uint8_t rateReg = 0;
  uint8_t statusBit1Count = 0;
  uint16_t reserved1 = 0;
};

BlockHeader decodeHeader(const uint8_t* bytes16);
void encodeHeader(const BlockHeader& header, uint8_t* bytes16);

// Frequency of a rate register value, from the same table the driver
// converts with: 4294967295 for the invalid values 0 to 4, 0 for 255.
uint32_t rateHz(uint8_t rateReg);
inline bool validRateReg(uint8_t rateReg) { return rateReg >= 5; }

// Signed difference later - earlier of two 32-bit millisecond values, so
// that the millisecond counter's own wrap reads as a small forward step.
inline int64_t msDelta(uint32_t earlier, uint32_t later) {
  return static_cast<int32_t>(later - earlier);
}

// True when a step back from `earlier` to `later` is what a board clock
// wrap makes of a file: samples stamped before the wrap but converted with
// the wrap count of the writing moment come out one wrap (2^32 / 50 ms, or
// 2^32 / 200 ms in clock mode 1) too late. So the step back is one wrap
// less the time between the two samples, which the ring holds at most
// kRingSpanMs apart, and a wrap instant lies between `earlier` less one
// wrap and `later`. (Samples left in a stopped ring for longer than that
// across a wrap read as a fault.)
bool backStepIsClockWrap(uint32_t earlier, uint32_t later);

// Time in ms of sample `i` of a block of `count` samples, interpolated
// linearly from the block's start to its end (the first sample at the
// start, the last at the end). A single sample sits at the start.
double sampleTimeMs(const BlockHeader& header, uint32_t count, uint32_t i);

}  // namespace vek::samplefile
