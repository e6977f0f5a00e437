#include "algorithm/JensenShannonBracket.hpp"

#include <cmath>
#include <vector>

#include "algorithm/FloatDistances.hpp"

namespace veltra::algorithm {

JensenShannonBracket::JensenShannonBracket(const JensenShannonShapes& shapes) : mShapes(&shapes) {}

Index JensenShannonBracket::frameCount() const noexcept { return mShapes ? mShapes->frameCount() : 0; }

void JensenShannonBracket::column(Index j, Index first, Index last, float* lo, float* hi) const noexcept {
  // The pair kernel works in its own stack and never writes the scratch.
  double unused = 0.0;
  for (Index i = first; i < last; ++i) {
    const double d = mShapes->distance(i, j, &unused);
    lo[i - first] = roundDownToFloat(d);
    hi[i - first] = -roundDownToFloat(-d);
  }
}

} // namespace veltra::algorithm
