#pragma once
// The order in which the phase generator visits the bins of one frame: by
// falling value, and among equal values the higher bin first -- exactly the
// order in which a max-heap of (value, bin) pairs releases them.
//
// Values are compared as doubles: -0 and +0 are equal (the bin decides), +inf
// is the largest value. NaN never reaches here (log-magnitudes are floored
// before any NaN could appear); it would get no defined place, but the sort
// stays within its arrays.
//
// The sort places each bin in one of 2n buckets by a coarse key that never
// decreases as the value falls, stably (a counting sort: linear), then puts the
// few runs that share a bucket in order by the whole value: insertion for short
// runs, heap sort for long ones. Spread-out spectra cost O(n); no input costs
// more than O(n log n).
//
// Real-time promise: reset() allocates (call it off the audio thread); sort()
// and isOrdered() never allocate, lock or throw.
#include "algorithm/Types.hpp"

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;

class RTPGHIOrder {
public:
  // Workspace for frames of `bins` values.
  void reset(Index bins);

  // order[0 .. bins) <- the bins of values[0 .. bins) in visiting order.
  // `bins` must be the count given to reset().
  void sort(const double* values, Index* order);

  // True when `order` lists bins 0 .. bins - 1 in visiting order for `values`,
  // assuming it is a permutation (which sort() guarantees).
  static bool isOrdered(const double* values, const Index* order, Index bins);

  // True when bin a comes before bin b.
  static bool visitsBefore(const double* values, Index a, Index b) {
    const double va = values[a], vb = values[b];
    return (va > vb) | ((va == vb) & (a > b));  // branch-free: the outcome is hard to predict
  }

private:
  static constexpr Index kInsertionRun = 16;

  // Puts `length` bins in visiting order.
  static void orderRun(const double* values, Index* run, Index length);

  Index mBins = 0;
  Index mBucketCount = 0;
  std::vector<std::uint32_t> mBucketOfEntry;     // by entry (bin n - 1 - k at entry k)
  std::vector<std::uint32_t> mBucketOfPosition;  // by position in the order
  std::vector<std::uint32_t> mBucketEnds;        // counts, then starts, then ends of the buckets
};

} // namespace veltra::client::graphgrain
