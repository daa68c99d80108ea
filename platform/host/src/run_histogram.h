// The distribution of a routine's run times in bounded memory: a
// log-linear histogram. Below 1024 ns every value has its own bucket;
// above, each power of two is cut into 1024 equal buckets, so a bucket's
// lower bound is below every value in it by less than 1/1024 of that value. A
// percentile is reported as the lower bound of the bucket that holds it
// (the largest run exactly, as the longest run is kept beside).
#pragma once

#include <bit>
#include <cstdint>
#include <map>

namespace vek::host {

class RunHistogram {
 public:
  static constexpr unsigned kSubBits = 10;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;

  void add(uint64_t v) {
    ++buckets_[index(v)];
    ++count_;
    if (v > max_) max_ = v;
  }

  uint64_t count() const { return count_; }

  // The nearest-rank percentile (1..100): the smallest run time that at
  // least `percent` per cent of the runs do not exceed; 0 without runs.
  uint64_t percentile(unsigned percent) const {
    if (count_ == 0) return 0;
    const uint64_t rank = (count_ * percent + 99) / 100;
    if (rank >= count_) return max_;
    uint64_t seen = 0;
    for (const auto& [idx, n] : buckets_) {
      seen += n;
      if (seen >= rank) return lowerBound(idx);
    }
    return max_;
  }

  static uint32_t index(uint64_t v) {
    if (v < kSub) return uint32_t(v);
    const unsigned shift = unsigned(std::bit_width(v)) - 1 - kSubBits;
    return uint32_t((shift + 1) * kSub + ((v >> shift) - kSub));
  }

  static uint64_t lowerBound(uint32_t idx) {
    if (idx < kSub) return idx;
    const unsigned shift = unsigned(idx / kSub) - 1;
    return (kSub + idx % kSub) << shift;
  }

 private:
  std::map<uint32_t, uint64_t> buckets_;  // only the buckets that hold runs
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace vek::host
