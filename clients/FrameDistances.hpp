#pragma once
// The frame distances of a model in half the memory of doubles.
//
// Every entry is kept as the float just below the exact double d
// (roundDownToFloat), both triangles, column-major, so that column j, the
// distances of frame j to every frame, is contiguous. Rounding toward -inf
// keeps the order of the doubles wherever they differ (f1 < f2 implies
// d1 < d2), and a strict test `d < t` is decided from the float alone
// except when the float lies just below t (FloatThreshold). For those rare
// entries, and to order equal floats, `exact` gives the double bit for bit,
// from one of three sources chosen when the model is built:
//   an analysis   the band shapes (JensenShannonShapes): the pair is
//                 recomputed, O(bands) per call, 16 T stride bytes held;
//   doubles       a hand-made matrix of doubles (tests, benchmarks), kept
//                 beside its floats: 12 T^2 bytes in all;
//   floats        hand-made floats that are the exact distances themselves
//                 (large benchmark models): nothing beside them.
// The floats take 4 T^2 bytes in every form.
//
// Real-time: `column`, `exact` and `below` allocate nothing, take no lock
// and do not throw. `exact` hands the pair function a scratch buffer of the
// object that it never writes (JensenShannonShapes::distance), so the const
// members may run on several threads at once (the analysis's set-up).
// Construction and copies belong to the non-real-time side; moves and swaps
// are constant-time and never throw.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "algorithm/FloatDistances.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Types.hpp"

namespace veltra::client {

class FrameDistances {
public:
  FrameDistances() = default; // no frames

  // From an analysis: `rounded` = jensenShannonFloatDistances(shapes), made
  // in a statement of its own (arguments of one call may be initialised in
  // any order, so `shapes` could be moved from before it is read).
  // Allocates the scratch of one pair (std::bad_alloc).
  FrameDistances(algorithm::FloatMatrix rounded, algorithm::JensenShannonShapes shapes);
  // From exact doubles, square, symmetric and with the diagonal the model
  // uses (callers set it to 0); the floats are rounded down from them here.
  // Not square: std::invalid_argument.
  explicit FrameDistances(algorithm::RealMatrix exact);
  // From floats that are the exact distances (square, symmetric, diagonal as
  // the model uses). Not square: std::invalid_argument.
  static FrameDistances ofExactFloats(algorithm::FloatMatrix exact);

  FrameDistances(const FrameDistances&) = default;
  FrameDistances(FrameDistances&&) = default;
  FrameDistances& operator=(const FrameDistances&) = default;
  FrameDistances& operator=(FrameDistances&&) = default;
  // Non-real-time (models are never freed on the audio thread): the floats'
  // pages go back on the analysis threads first, gigabytes at five minutes
  // that one thread would take most of a second to unmap.
  ~FrameDistances();

  algorithm::Index frameCount() const noexcept { return mRounded.cols(); }
  const algorithm::FloatMatrix& rounded() const noexcept { return mRounded; }
  const float* column(algorithm::Index j) const noexcept { return mRounded.col(j).data(); }

  // The exact distance of frames i and j, 0 <= i, j < frameCount(). From
  // shapes (i, i) is exactly 0; the hand-made forms give their diagonal.
  double exact(algorithm::Index i, algorithm::Index j) const noexcept {
    switch (mSource) {
    case Source::Shapes: return mShapes.distance(i, j, mScratch.data());
    case Source::Doubles: return mExact(i, j);
    case Source::Floats: break;
    }
    return static_cast<double>(mRounded(i, j));
  }

  // d(i, j) < t, exactly: the float decides, the exact value only where it
  // cannot.
  bool below(algorithm::Index i, algorithm::Index j, const algorithm::FloatThreshold& t) const noexcept {
    return t.below(mRounded(i, j), [&] { return exact(i, j); });
  }

  // The smallest exact distance in column c over the rows i that
  // `include(i)` admits; not-a-number entries never count, and +inf is left
  // when none does. The floats find the smallest value and only the entries
  // sharing it need their exact distance; an exact distance never lies below
  // its float, so the search ends as soon as one equals it (c itself, whose
  // distance is 0, is tried first). Non-real-time use (model set-up).
  template <class Include>
  double exactMinimum(algorithm::Index c, Include&& include) const noexcept {
    const float* entries = column(c);
    float smallest = std::numeric_limits<float>::infinity();
    for (algorithm::Index i = 0; i < frameCount(); ++i) {
      if (entries[i] < smallest && include(i)) smallest = entries[i];
    }
    return settleMinimum(c, smallest, include);
  }

  // The same over every row, the floats' minimum found in vector steps.
  double exactMinimum(algorithm::Index c) const noexcept {
    const float least = mRounded.col(c).template minCoeff<Eigen::PropagateNumbers>(); // NaN only if all are
    const auto every = [](algorithm::Index) { return true; };
    return settleMinimum(c, std::isnan(least) ? std::numeric_limits<float>::infinity() : least, every);
  }

  friend void swap(FrameDistances& a, FrameDistances& b) noexcept {
    using std::swap;
    swap(a.mSource, b.mSource);
    a.mRounded.swap(b.mRounded);
    swap(a.mShapes, b.mShapes);
    a.mExact.swap(b.mExact);
    a.mScratch.swap(b.mScratch);
  }

private:
  template <class Include>
  double settleMinimum(algorithm::Index c, float smallest, Include& include) const noexcept {
    double value = std::numeric_limits<double>::infinity();
    if (!(smallest < std::numeric_limits<float>::infinity())) return value; // an infinite float is exact
    const float* entries = column(c);
    const double floor = static_cast<double>(smallest);
    const auto settles = [&](algorithm::Index i) {
      value = std::min(value, exact(i, c));
      return value == floor;
    };
    if (entries[c] == smallest && include(c) && settles(c)) return value;
    for (algorithm::Index i = 0; i < frameCount(); ++i) {
      if (i != c && entries[i] == smallest && include(i) && settles(i)) break;
    }
    return value;
  }

  enum class Source : unsigned char { Floats, Doubles, Shapes };

  Source mSource = Source::Floats;
  algorithm::FloatMatrix mRounded{};
  algorithm::JensenShannonShapes mShapes{}; // Shapes only
  algorithm::RealMatrix mExact{};           // Doubles only
  mutable std::vector<double> mScratch{};   // Shapes only
};

} // namespace veltra::client
