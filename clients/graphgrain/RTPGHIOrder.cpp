#include "clients/graphgrain/RTPGHIOrder.hpp"

#include <algorithm>
#include <limits>

namespace veltra::client::graphgrain {

void RTPGHIOrder::reset(Index bins) {
  mBins = bins > 0 ? bins : 0;
  mBucketCount = 2 * mBins;
  mBucketOfEntry.assign(static_cast<std::size_t>(mBins), 0);
  mBucketOfPosition.assign(static_cast<std::size_t>(mBins), 0);
  mBucketEnds.assign(static_cast<std::size_t>(mBucketCount), 0);
}

void RTPGHIOrder::sort(const double* values, Index* order) {
  const Index n = mBins;
  if (n == 0) return;

  // Four lanes keep the comparisons independent.
  double top[4] = {values[0], values[0], values[0], values[0]};
  double bottom[4] = {values[0], values[0], values[0], values[0]};
  for (Index m = 0; m < n; ++m) {
    top[m & 3] = std::max(top[m & 3], values[m]);
    bottom[m & 3] = std::min(bottom[m & 3], values[m]);
  }
  const double highest = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  const double lowest = std::min(std::min(bottom[0], bottom[1]), std::min(bottom[2], bottom[3]));
  const double span = highest - lowest;
  if (!(span > 0.0) || !(span < std::numeric_limits<double>::infinity())) {
    // All values equal, or an infinite one: no useful buckets, one run.
    for (Index k = 0; k < n; ++k) order[k] = n - 1 - k;
    orderRun(values, order, n);
    return;
  }

  // Bucket by a key that never decreases as the value falls: the largest value
  // lands in bucket 0, the smallest in the last. Rounding keeps every step
  // monotone, so bins in different buckets are already in visiting order and
  // equal values share a bucket.
  const std::uint32_t last = static_cast<std::uint32_t>(mBucketCount - 1);
  const double scale = static_cast<double>(last) / span;
  std::uint32_t* const ends = mBucketEnds.data();
  std::fill(ends, ends + mBucketCount, 0u);
  for (Index k = 0; k < n; ++k) {
    const double position = (highest - values[n - 1 - k]) * scale;
    const std::uint32_t bucket = position < static_cast<double>(last) ? static_cast<std::uint32_t>(position) : last;
    mBucketOfEntry[static_cast<std::size_t>(k)] = bucket;
    ++ends[bucket];
  }
  std::uint32_t running = 0;
  for (Index b = 0; b < mBucketCount; ++b) {
    const std::uint32_t count = ends[b];
    ends[b] = running;  // the start, until the placement below moves it to the end
    running += count;
  }
  // Stable placement; bins enter highest first, as equal values must leave.
  for (Index k = 0; k < n; ++k) {
    const std::uint32_t bucket = mBucketOfEntry[static_cast<std::size_t>(k)];
    const std::uint32_t slot = ends[bucket]++;
    order[slot] = n - 1 - k;
    mBucketOfPosition[slot] = bucket;
  }

  // A bucket shared by unequal values may be out of order; sort each such
  // bucket once, as a whole.
  for (Index k = 1; k < n; ++k) {
    const std::uint32_t bucket = mBucketOfPosition[static_cast<std::size_t>(k)];
    const bool shared = bucket == mBucketOfPosition[static_cast<std::size_t>(k - 1)];
    if (shared & visitsBefore(values, order[k], order[k - 1])) {
      const Index begin = bucket == 0 ? 0 : ends[bucket - 1];
      const Index end = ends[bucket];
      orderRun(values, order + begin, end - begin);
      k = end - 1;
    }
  }
}

void RTPGHIOrder::orderRun(const double* values, Index* run, Index length) {
  if (isOrdered(values, run, length)) return;  // exact ties come in order already
  const auto before = [values](Index a, Index b) { return visitsBefore(values, a, b); };
  if (length <= kInsertionRun) {
    for (Index k = 1; k < length; ++k) {
      const Index bin = run[k];
      Index j = k;
      for (; j > 0 && before(bin, run[j - 1]); --j) run[j] = run[j - 1];
      run[j] = bin;
    }
    return;
  }
  // Heap sort: O(length log length) whatever the values, no workspace.
  std::make_heap(run, run + length, before);
  std::sort_heap(run, run + length, before);
}

bool RTPGHIOrder::isOrdered(const double* values, const Index* order, Index bins) {
  for (Index k = 0; k + 1 < bins; ++k)
    if (!visitsBefore(values, order[k], order[k + 1])) return false;
  return true;
}

} // namespace veltra::client::graphgrain
