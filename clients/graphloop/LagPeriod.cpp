#include "clients/graphloop/LagPeriod.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace veltra::client::graphloop {

LagBound LagSumBracket::mean(Index terms) const noexcept {
  if (!std::isfinite(mLow) || !std::isfinite(mHigh) || !std::isfinite(mMagnitude) || terms < 1) return {};
  const double n = static_cast<double>(terms);
  const double margin = 4.0 * (n + 2.0) * 0x1p-52 * mMagnitude;
  return {(mLow - margin) / n, (mHigh + margin) / n, false};
}

namespace {

enum class Truth { no, yes, open };

// a > b as far as the bounds tell; two exact means compare as the doubles do
// (NaN: no).
Truth greater(const LagBound& a, const LagBound& b) noexcept {
  if (a.exact && b.exact) return a.lo > b.lo ? Truth::yes : Truth::no;
  if (a.lo > b.hi) return Truth::yes;
  if (a.hi <= b.lo) return Truth::no;
  return Truth::open;
}

Truth allOf(Truth a, Truth b, Truth c) noexcept {
  if (a == Truth::no || b == Truth::no || c == Truth::no) return Truth::no;
  if (a == Truth::yes && b == Truth::yes && c == Truth::yes) return Truth::yes;
  return Truth::open;
}

struct PossiblePeak {
  Index lag = 0;
  bool sure = false;
};

} // namespace

Index repetitionPeriod(std::vector<LagBound>& bounds, Index maxLag, const ExactMeans& exactMeans, PeriodWork* work) {
  if (maxLag < 3) return 0;
  if (static_cast<Index>(bounds.size()) < maxLag + 1) throw std::invalid_argument("a bound per lag is needed");
  const LagBound zero = LagBound::known(0.0);
  // r ranks surely before q in the stable sort by height, highest first.
  const auto surelyBefore = [&](Index r, Index q) {
    const LagBound& a = bounds[static_cast<std::size_t>(r)];
    const LagBound& b = bounds[static_cast<std::size_t>(q)];
    return greater(a, b) == Truth::yes || (r < q && greater(b, a) == Truth::no);
  };
  std::vector<PossiblePeak> possible;
  std::vector<Index> open;
  for (;;) {
    possible.clear();
    for (Index lag = 2; lag < maxLag; ++lag) {
      const LagBound& here = bounds[static_cast<std::size_t>(lag)];
      const Truth peak = allOf(greater(here, bounds[static_cast<std::size_t>(lag - 1)]),
                               greater(here, bounds[static_cast<std::size_t>(lag + 1)]), greater(here, zero));
      if (peak != Truth::no) possible.push_back({lag, peak == Truth::yes});
    }
    // The three sure peaks of the highest lower bounds (equal: the smaller
    // lag). A peak that all three surely precede is not among the three
    // highest; the three highest are never left out this way.
    std::array<Index, 3> leaders{0, 0, 0};
    Index leaderCount = 0;
    for (const PossiblePeak& p : possible) {
      if (!p.sure) continue;
      const double lo = bounds[static_cast<std::size_t>(p.lag)].lo;
      Index at = leaderCount;
      while (at > 0 && bounds[static_cast<std::size_t>(leaders[at - 1])].lo < lo) --at;
      if (at == 3) continue;
      for (Index k = std::min<Index>(leaderCount, 2); k > at; --k) leaders[k] = leaders[k - 1];
      leaders[at] = p.lag;
      leaderCount = std::min<Index>(leaderCount + 1, 3);
    }
    std::size_t kept = 0;
    bool allSure = true;
    for (const PossiblePeak& p : possible) {
      const bool left = leaderCount == 3 &&
                        std::all_of(leaders.begin(), leaders.end(), [&](Index r) { return r != p.lag && surelyBefore(r, p.lag); });
      if (left) continue;
      possible[kept++] = p;
      allSure = allSure && p.sure;
    }
    possible.resize(kept);
    if (allSure && possible.size() <= 3) return possible.empty() ? 0 : possible.front().lag; // lags ascend

    // Settle every lag the remaining peaks' comparisons read.
    open.clear();
    for (const PossiblePeak& p : possible) {
      for (Index lag = p.lag - 1; lag <= p.lag + 1; ++lag) {
        if (!bounds[static_cast<std::size_t>(lag)].exact && (open.empty() || open.back() < lag)) open.push_back(lag);
      }
    }
    // With every lag they read exact, the comparisons are those of the
    // doubles and at most the three highest remain, so this cannot happen.
    if (open.empty()) throw std::logic_error("the period stays open with every lag it reads exact");
    exactMeans(open, bounds);
    if (work) {
      ++work->rounds;
      work->exactLags += static_cast<Index>(open.size());
    }
  }
}

} // namespace veltra::client::graphloop
