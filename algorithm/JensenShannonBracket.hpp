#pragma once
// Float brackets of the Jensen-Shannon distance: for a column of frame pairs,
// two floats lo <= d <= hi around the exact double d that
// JensenShannonShapes::distance gives. A caller that stores each distance as
// a coarse monotone code (rounded down) takes the code from the bracket
// wherever both ends fall into one code interval, and asks the double kernel
// only for the entries the bracket leaves straddling a boundary; so the codes
// are those of the doubles, whatever the bracket's width.
//
// The bracket comes from a float kernel over eight frames at a time with a
// proven bound on its distance from the double (see the .cpp): typically
// 4e-6 to 5e-6 of the distance wide, so that a 256-code book is decided from
// it for all but a few in a thousand pairs; about four times the double
// kernel's pairs per second on one thread (64 bands, AVX2). Per pair and
// band it takes only the logarithm of the mixture: each row's own sum of
// p ln p is prepared once. Rows the float kernel cannot take (non-finite
// shapes, or shape values below the float range, which need band sums above
// 2^74) are taken by the double kernel, rounded outward.
//
// Built on the non-real-time side: 4 bytes per frame and band (rounded up to
// 8 frames and 4 bands) plus 16 per frame; allocation failure:
// std::bad_alloc. Afterwards read-only, so one object may serve several
// threads at once. `column` allocates nothing, takes no lock and does not
// throw.
#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Types.hpp"

#include <vector>

namespace veltra::algorithm {

class JensenShannonBracket {
public:
  JensenShannonBracket() = default; // no frames
  // `shapes` must outlive the bracket.
  explicit JensenShannonBracket(const JensenShannonShapes& shapes);

  Index frameCount() const noexcept;

  // For every frame i in [first, last): lo[i - first] <= d(i, j) <= hi[i - first],
  // d = shapes.distance(i, j). (j, j) brackets exactly 0. A NaN distance gives
  // NaN at both ends. 0 <= first <= last <= frameCount(), 0 <= j < frameCount().
  // Cost: the blocks of eight frames that [first, last) touches, each about
  // 22 eight-lane float operations per band.
  void column(Index j, Index first, Index last, float* lo, float* hi) const noexcept;

private:
  const JensenShannonShapes* mShapes = nullptr;
  Index mFrames = 0;
  Index mBands = 0;       // padded to a multiple of the group of bands summed in float
  double mSumScale = 1.0;  // 2/s, s the centring scale
  double mFixedBound = 0.0; // the part of the bound that is the same for every pair
  // Per block of eight frames, band by band, eight lanes: the shapes times
  // s/2.
  AlignedBuffer<float> mShapeLanes;
  // Per frame: the sum of p ln(p s) and the frame's part of the bound,
  // 14.1 u (1 + 2^-10) times the sum of p |ln(p s)| (rounded up); both NaN for
  // a row the float kernel does not take.
  AlignedBuffer<double> mOwnSums;
  AlignedBuffer<double> mBoundParts;
  std::vector<unsigned char> mBlockHasDoubleRow; // per block of eight frames
};

namespace detail {
// The kernel's own float logarithm (the version this processor runs, with
// its contractions), for the tests: y[i] = logOf(x[i]), count a multiple of 8.
void bracketLogarithms(const float* x, float* y, Index count) noexcept;
} // namespace detail

} // namespace veltra::algorithm
