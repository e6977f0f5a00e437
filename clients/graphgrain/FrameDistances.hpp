#pragma once
// The frame distances of a granular model in half the memory of doubles.
//
// Every entry is kept as the float just below the exact double d
// (roundDownToFloat), full symmetric and column-major, so that column j, the
// edges of frame j, is contiguous. The order of the floats is the order of
// the doubles wherever they differ (f1 < f2 implies d1 < d2), and a strict
// test `d < t` is decided from the float alone except when it lies just
// below t (FloatThreshold); for those rare entries, and for ties between
// equal floats, `exact` gives the double bit for bit:
//   - from an analysis, by recomputing the pair from the band shapes
//     (JensenShannonShapes, O(bands));
//   - from hand-made distances (tests, benchmarks), by reading the given
//     matrix of doubles, which is kept alongside the floats;
//   - from hand-made distances that are floats to begin with (large
//     benchmark models), which are their own exact values.
//
// Memory: 4 T^2 bytes plus 16 T stride bytes of shapes (analysis), 12 T^2
// bytes (hand-made doubles) or 4 T^2 bytes (hand-made floats).
//
// Threads: built on the non-real-time side. `column`, `exact`, `below` and
// `rounded` never allocate, lock or throw; `exact` writes a scratch owned by
// the object, so one thread at a time uses it (the model's owner).
#include "algorithm/FloatDistances.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Types.hpp"

#include <utility>
#include <vector>

namespace veltra::client::graphgrain {

class FrameDistances {
public:
  FrameDistances() = default; // no frames

  // From an analysis: `rounded` = jensenShannonFloatDistances(shapes).
  FrameDistances(algorithm::FloatMatrix rounded, algorithm::JensenShannonShapes shapes)
      : mRounded(std::move(rounded)), mShapes(std::move(shapes)),
        mScratch(static_cast<std::size_t>(mShapes.scratchSize())) {}

  // From exact doubles, which must be symmetric with a zero diagonal; the
  // rounded copy is made here.
  explicit FrameDistances(algorithm::RealMatrix exact)
      : mRounded(exact.rows(), exact.cols()), mExact(std::move(exact)) {
    const algorithm::Index count = mExact.size();
    for (algorithm::Index k = 0; k < count; ++k) mRounded.data()[k] = algorithm::roundDownToFloat(mExact.data()[k]);
  }

  // From exact distances that are floats (symmetric, zero diagonal).
  static FrameDistances ofExactFloats(algorithm::FloatMatrix exact) {
    FrameDistances distances;
    distances.mRounded = std::move(exact);
    distances.mFloatsAreExact = true;
    return distances;
  }

  algorithm::Index frameCount() const noexcept { return mRounded.cols(); }
  const algorithm::FloatMatrix& rounded() const noexcept { return mRounded; }
  const float* column(algorithm::Index j) const noexcept { return mRounded.col(j).data(); }

  // The exact distance of frames i and j; (i, i) is 0.
  double exact(algorithm::Index i, algorithm::Index j) const noexcept {
    if (mFloatsAreExact) return static_cast<double>(mRounded(i, j));
    if (mExact.size() > 0) return mExact(i, j);
    return mShapes.distance(i, j, mScratch.data());
  }

  // d(i, j) < t, exactly.
  bool below(algorithm::Index i, algorithm::Index j, const algorithm::FloatThreshold& t) const noexcept {
    return t.below(mRounded(i, j), [&] { return exact(i, j); });
  }

  friend void swap(FrameDistances& a, FrameDistances& b) noexcept {
    a.mRounded.swap(b.mRounded);
    std::swap(a.mShapes, b.mShapes);
    a.mExact.swap(b.mExact);
    a.mScratch.swap(b.mScratch);
    std::swap(a.mFloatsAreExact, b.mFloatsAreExact);
  }

private:
  algorithm::FloatMatrix mRounded{};
  algorithm::JensenShannonShapes mShapes{};
  algorithm::RealMatrix mExact{}; // hand-made distances only
  mutable std::vector<double> mScratch{};
  bool mFloatsAreExact = false;
};

} // namespace veltra::client::graphgrain
