#pragma once
// The repetition period from bounds on the lag similarity, exact where the
// bounds leave the answer open.
//
// The lag similarity of lag L is the mean of 1 - D(i, i + L) over its
// T - L pairs, the sum taken in order of i from 0.0 and then divided by
// T - L, all in doubles. The period is the lag of the nearest among the (up
// to) three highest strict local maxima of that run over lags 1 .. maxLag,
// "highest" as a stable sort by height gives it (equal heights: the smaller
// lag first); 0 when the run has no peak.
//
// Computing every term exactly costs as much as all the distances of the
// lower half. A float bracket lo <= d <= hi of each distance gives instead
// an interval around each lag's double mean (LagSumBracket), and most of the
// rule's comparisons are settled by the intervals alone; `repetitionPeriod`
// asks for the exact mean, with today's summation order and bits, only of
// the lags an open comparison involves, round by round, until the answer is
// certain. The result is the one the exact means give, whatever the width
// of the brackets: a wide bracket only costs more exact lags.
//
// Non-real-time; allocates (std::bad_alloc).
#include "algorithm/Types.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace veltra::client::graphloop {

using algorithm::Index;

// lo <= m <= hi for the double mean m of one lag. `exact`: lo == hi == m,
// computed as the rule computes it (possibly NaN).
struct LagBound {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool exact = false;

  static LagBound known(double mean) noexcept { return {mean, mean, true}; }
};

// One lag's terms 1 - d from brackets lo <= d <= hi, in any order.
//
// Why `mean` holds the double mean m = fl(S / n), S the recursive double
// sum of the n terms fl(1 - d_i) in order of i: with u = 2^-53 and
// g = n u / (1 - n u), each computed term meets one rounding and every sum
// at most n - 1 more, so |S - R| <= g M, R = sum (1 - d_i) and M = sum
// |1 - d_i| (the usual bound of recursive summation; it holds for any
// order). Each 1 - d_i lies in [1 - hi_i, 1 - lo_i], so M is at most
// B = sum max(|1 - lo_i|, |1 - hi_i|), which `magnitude` holds to within a
// factor 1 - g - u. `low` is the same kind of sum of the terms 1 - hi_i,
// whose exact sum is at most R, so low <= R + g B, and likewise high >=
// R - g B. So S lies in [low - 2 g B, high + 2 g B]. The margin
// taken, 4 (n + 2) 2^-52 magnitude, is about 8 n u B: the spare 6 n u B
// and more covers the roundings of the margin itself and of low - margin
// (each below u (|low| + margin) <= 3 u B for n below 2^40). Dividing by
// n is monotone under round-to-nearest, so the rounded ends hold m.
// A bracket end that is NaN or infinite leaves the lag unknown.
class LagSumBracket {
public:
  void add(float lo, float hi) noexcept {
    const double below = 1.0 - static_cast<double>(hi), above = 1.0 - static_cast<double>(lo);
    mLow += below;
    mHigh += above;
    mMagnitude += std::fmax(std::fabs(below), std::fabs(above));
  }
  // The bound on the mean of `terms` terms, as many as were added.
  LagBound mean(Index terms) const noexcept;

private:
  double mLow = 0.0;
  double mHigh = 0.0;
  double mMagnitude = 0.0;
};

// What settling the period took.
struct PeriodWork {
  Index exactLags = 0; // lags whose exact mean was computed
  Index rounds = 0;    // calls of `exactMeans`
};

// Replaces bounds[L] by LagBound::known(m_L) for every lag L of `lags` (all
// in 1 .. maxLag), m_L the exact double mean.
using ExactMeans = std::function<void(const std::vector<Index>& lags, std::vector<LagBound>& bounds)>;

// The period over lags 1 .. maxLag from `bounds` (index = lag; entry 0
// unused; size maxLag + 1), refined in place through `exactMeans`. maxLag
// < 3 has no peak: 0.
Index repetitionPeriod(std::vector<LagBound>& bounds, Index maxLag, const ExactMeans& exactMeans,
                       PeriodWork* work = nullptr);

} // namespace veltra::client::graphloop
