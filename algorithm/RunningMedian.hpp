#pragma once
// RunningMedian: causal median of the last N values of a sequence.
//
// It starts out holding N zeros, as if N zeros had been pushed before the
// first value. push() drops the oldest value, takes the new one and returns
// the element at index (N - 1) / 2 of the held values in ascending order (the
// lower middle for even N). Not-a-number values are held after every number.
//
// Storage: a ring of the values in arrival order and the same values sorted,
// both allocated by the constructor. push() allocates nothing, takes no lock
// and costs O(N); it never throws. Copyable; one object per thread.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "algorithm/Types.hpp"

namespace veltra::algorithm {

class RunningMedian {
public:
  // length >= 1, else std::invalid_argument.
  explicit RunningMedian(Index length = 5)
      : mArrivals(checkedLength(length), 0.0), mSorted(mArrivals) {}

  double push(double value) noexcept {
    const double oldest = mArrivals[mNext];
    mArrivals[mNext] = value;
    mNext = (mNext + 1 == mArrivals.size()) ? 0 : mNext + 1;

    // Take out one held copy of the oldest value (NaN matches NaN), then slide
    // neighbours into the gap until the new value fits there.
    const std::size_t last = mSorted.size() - 1;
    std::size_t gap = 0;
    while (gap < last && !same(mSorted[gap], oldest)) ++gap;
    while (gap < last && before(mSorted[gap + 1], value)) {
      mSorted[gap] = mSorted[gap + 1];
      ++gap;
    }
    while (gap > 0 && before(value, mSorted[gap - 1])) {
      mSorted[gap] = mSorted[gap - 1];
      --gap;
    }
    mSorted[gap] = value;
    return mSorted[(mSorted.size() - 1) / 2];
  }

  // Back to N zeros.
  void reset() noexcept {
    for (double& x : mArrivals) x = 0.0;
    for (double& x : mSorted) x = 0.0;
    mNext = 0;
  }

  Index length() const noexcept { return static_cast<Index>(mArrivals.size()); }

private:
  // The order of the sorted store: numbers ascending, then every NaN.
  static bool before(double x, double y) noexcept { return std::isnan(y) ? !std::isnan(x) : x < y; }
  static bool same(double x, double y) noexcept { return x == y || (std::isnan(x) && std::isnan(y)); }

  static std::size_t checkedLength(Index length) {
    if (length < 1) throw std::invalid_argument("RunningMedian: length below 1");
    return static_cast<std::size_t>(length);
  }

  std::vector<double> mArrivals; // ring, oldest at mNext
  std::vector<double> mSorted;   // the same values, ascending
  std::size_t mNext = 0;
};

} // namespace veltra::algorithm
