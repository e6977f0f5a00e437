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
// and do not throw. `exact` writes a scratch buffer of the object, so one
// thread at a time uses it (the model's owner); a copy gets its own.
// Construction and copies belong to the non-real-time side; moves and swaps
// are constant-time and never throw.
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

  friend void swap(FrameDistances& a, FrameDistances& b) noexcept {
    using std::swap;
    swap(a.mSource, b.mSource);
    a.mRounded.swap(b.mRounded);
    swap(a.mShapes, b.mShapes);
    a.mExact.swap(b.mExact);
    a.mScratch.swap(b.mScratch);
  }

private:
  enum class Source : unsigned char { Floats, Doubles, Shapes };

  Source mSource = Source::Floats;
  algorithm::FloatMatrix mRounded{};
  algorithm::JensenShannonShapes mShapes{}; // Shapes only
  algorithm::RealMatrix mExact{};           // Doubles only
  mutable std::vector<double> mScratch{};   // Shapes only
};

} // namespace veltra::client
