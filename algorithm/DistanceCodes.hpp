#pragma once
// Distances kept as one-byte monotone codes rounded down, and the strict test
// `distance < threshold` decided from them exactly.
//
// A codebook holds 255 non-decreasing boundaries b_1 <= ... <= b_255, with
// b_0 = -inf and b_256 = +inf: the code of a double d is the largest k with
// b_k <= d, so that code k stands for [b_k, b_(k+1)). Code 255 also holds
// NaN: it is the one code whose entries cannot be ordered without the exact
// value. The code of d never lies above d's interval, so for a threshold t
// of code k_t and an entry of code k:
//   k < k_t   d < b_(k+1) <= b_(k_t) <= t       below, for certain;
//   k > k_t   d >= b_k >= b_(k_t + 1) > t       not below (or NaN);
//   k = k_t   below only if d < t: the exact double decides, unless t is
//             the interval's lower end b_(k_t), when nothing in it is below.
// So a column scan asks for exact values only for the entries that share
// the threshold's code, and an order by distance is the order of the codes
// except inside one code, where the exact values settle it.
//
// The boundaries are chosen per model from a deterministic sample of its
// exact distances (codebookFromSample): intervals that hold few of the
// sample's values and span little of their range, so that few entries of
// any one column share a code, and a value that recurs often (the zero
// distance of silent or repeated frames above all) isolated in an interval
// [v, nextafter(v)) of its own, where its entries never need an exact value.
//
// Everything on a built codebook is noexcept, allocates nothing and may run
// on the audio thread; building one from a sample allocates.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "algorithm/Types.hpp"

namespace veltra::algorithm {

using DistanceCode = std::uint8_t;

// Column-major codes, both triangles of a symmetric matrix stored, so that
// column c is contiguous (and equals row c): one byte per frame pair.
using CodeMatrix = Eigen::Matrix<DistanceCode, Eigen::Dynamic, Eigen::Dynamic>;

class DistanceCodebook {
public:
  static constexpr int kCodes = 256;
  // The code of NaN and of everything at or above the last boundary.
  static constexpr DistanceCode kTop = kCodes - 1;

  // Boundaries 0 and the smallest positive double only: negative values,
  // exact zeros and everything positive get codes 0, 1 and 2.
  DistanceCodebook() noexcept;
  // From boundaries in increasing order (at most 255, fewer are padded with
  // +inf). Anything else: std::invalid_argument.
  explicit DistanceCodebook(const std::vector<double>& boundaries);

  // The code of d: the largest k with lower(k) <= d, kTop for NaN.
  DistanceCode code(double d) const noexcept {
    // A branch-free binary search over the 256 lower ends (lower(0) = -inf
    // admits every number): eight steps that stay in the first cache level.
    int k = 0;
    for (int step = kCodes / 2; step >= 1; step /= 2) k += (mLower[static_cast<std::size_t>(k + step)] <= d) * step;
    return static_cast<DistanceCode>(d == d ? k : kTop);
  }
  // The lower end of code k's interval (-inf for 0).
  double lower(int k) const noexcept { return mLower[static_cast<std::size_t>(k)]; }
  // The end above code k's interval (+inf for kTop). A value known to lie in
  // [x, y] has a known code when y < upper(code(x)).
  double upper(int k) const noexcept { return mLower[static_cast<std::size_t>(k) + 1]; }

  friend bool operator==(const DistanceCodebook& a, const DistanceCodebook& b) noexcept {
    return a.mLower == b.mLower;
  }
  friend bool operator!=(const DistanceCodebook& a, const DistanceCodebook& b) noexcept { return !(a == b); }

private:
  // mLower[k] = b_k for k = 0..256: -inf, the 255 boundaries, +inf.
  std::array<double, kCodes + 1> mLower{};
};

// The codebook for distances of which `sample` is a fair sample (any order,
// NaN ignored): boundaries 0 and the smallest positive double always, then
// intervals that end at one 120th of the sample's count or of its range,
// whichever comes first, a value that alone outweighs one interval isolated
// between itself and the double above it. Deterministic: the same sample
// gives the same codebook. Allocates (std::bad_alloc).
DistanceCodebook codebookFromSample(std::vector<double> sample);

// The pairs (i, j), i < j, of `frames` frames whose exact distances make the
// codebook's sample: every pair for a small model, else pairs spread by a
// fixed hash, the same for every run: one in 32 of all pairs, at least
// 4096 and at most `limit`. Allocates.
inline constexpr Index kCodebookSampleLimit = Index{1} << 16;
inline constexpr Index kCodebookSampleMinimum = Index{1} << 12;
std::vector<std::pair<Index, Index>> codebookSamplePairs(Index frames, Index limit = kCodebookSampleLimit);

// The threshold t of a strict test `d < t`, prepared for one codebook.
class CodeThreshold {
public:
  CodeThreshold() = default; // nothing is below
  CodeThreshold(const DistanceCodebook& codebook, double t) noexcept
      : mValue(t), mCode(codebook.code(t)), mAsks(t == t && !(codebook.lower(codebook.code(t)) == t)) {
    if (!(t == t)) mCode = 0; // nothing is below NaN, not even code 0
  }

  double value() const noexcept { return mValue; }
  // Entries of this code need their exact value (when asks()).
  DistanceCode code() const noexcept { return mCode; }
  // False when t is its interval's lower end (or NaN): the codes decide all.
  bool asks() const noexcept { return mAsks; }

  // Whether an entry of code `c` needs its exact value to be decided.
  bool undecided(DistanceCode c) const noexcept { return c == mCode && mAsks; }

  // d < t for an entry of code `c`, asking `exactDistance()` (returning the
  // double d) only when the code cannot decide. One comparison plus a rarely
  // taken branch, so that a scan over a column of codes stays branch-free.
  template <class ExactDistance>
  bool below(DistanceCode c, ExactDistance&& exactDistance) const {
    bool isBelow = c < mCode;
    if (c == mCode && mAsks) isBelow = exactDistance() < mValue;
    return isBelow;
  }

private:
  double mValue = 0.0;
  DistanceCode mCode = 0;
  bool mAsks = false;
};

} // namespace veltra::algorithm
