#pragma once
// Float brackets of the Jensen-Shannon distance: for a column of frame pairs,
// two floats lo <= d <= hi around the exact double d that
// JensenShannonShapes::distance gives. A caller that stores each distance as
// a coarse monotone code (rounded down) takes the code from the bracket
// wherever both ends fall into one code interval, and asks the double kernel
// only for the entries the bracket leaves straddling a boundary; so the codes
// are those of the doubles, whatever the bracket's width.
//
// This version brackets by computing the double and rounding it outward; it
// fixes the interface that a faster float kernel fills in.
//
// Built on the non-real-time side (allocation: std::bad_alloc); afterwards
// read-only, so one object may serve several threads at once. `column`
// allocates nothing, takes no lock and does not throw.
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Types.hpp"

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
  void column(Index j, Index first, Index last, float* lo, float* hi) const noexcept;

private:
  const JensenShannonShapes* mShapes = nullptr;
};

} // namespace veltra::algorithm
