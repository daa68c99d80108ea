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

  // A routine's runs in virtual time mostly repeat one length: the count of
  // the bucket added to last is kept aside, and goes to the table only when
  // another bucket comes, so that a run like the last one searches nothing.
  void add(uint64_t v) {
    const uint32_t idx = index(v);
    if (idx == pendingIdx_ && pendingN_ != 0) {
      ++pendingN_;
    } else {
      if (pendingN_ != 0) buckets_[pendingIdx_] += pendingN_;
      pendingIdx_ = idx;
      pendingN_ = 1;
    }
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
    // The table in order of bucket, with the count kept aside merged in
    // at its place.
    uint64_t seen = 0;
    bool merged = pendingN_ == 0;
    for (const auto& [idx, n] : buckets_) {
      if (!merged && pendingIdx_ < idx) {
        merged = true;
        seen += pendingN_;
        if (seen >= rank) return lowerBound(pendingIdx_);
      }
      seen += n;
      if (!merged && pendingIdx_ == idx) {
        merged = true;
        seen += pendingN_;
      }
      if (seen >= rank) return lowerBound(idx);
    }
    if (!merged) {
      seen += pendingN_;
      if (seen >= rank) return lowerBound(pendingIdx_);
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
  uint32_t pendingIdx_ = 0;
  uint64_t pendingN_ = 0;  // runs in bucket pendingIdx_ not yet in the table
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace vek::host
