#include "clients/graphloop/LagPeriod.hpp"

#include "algorithm/Peaks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace veltra::client::graphloop {
namespace {

// The rule on exact means (index = lag, entry 0 unused): the lag of the
// nearest of the three highest peaks over lags 1 .. maxLag, or 0.
Index literalPeriod(const std::vector<double>& means, Index maxLag) {
  if (maxLag < 1) return 0;
  const auto peaks = algorithm::findPeaks(means.data() + 1, maxLag, 3, 0.0, true);
  if (peaks.empty()) return 0;
  Index position = static_cast<Index>(peaks.front().position);
  for (const auto& p : peaks) position = std::min(position, static_cast<Index>(p.position));
  return position + 1;
}

struct Outcome {
  Index period = 0;
  PeriodWork work;
  bool askedOnlyOpenLags = true;
};

// The period from bounds of the given half-widths (relative to the mean;
// negative: unknown) around `means`, exact means on request.
Outcome periodFrom(const std::vector<double>& means, const std::vector<double>& widths) {
  const Index maxLag = static_cast<Index>(means.size()) - 1;
  std::vector<LagBound> bounds(means.size());
  for (Index lag = 1; lag <= maxLag; ++lag) {
    const double m = means[lag], w = widths[lag];
    if (w < 0 || (w > 0 && std::isnan(m))) bounds[lag] = LagBound{}; // a bracket with NaN says nothing
    else if (w == 0) bounds[lag] = LagBound::known(m);
    else bounds[lag] = LagBound{m - w * std::fabs(m) * 0.7, m + w * std::fabs(m), false};
  }
  Outcome out;
  out.period = repetitionPeriod(
      bounds, maxLag,
      [&](const std::vector<Index>& lags, std::vector<LagBound>& b) {
        for (const Index lag : lags) {
          out.askedOnlyOpenLags = out.askedOnlyOpenLags && !b[lag].exact && lag >= 1 && lag <= maxLag;
          b[lag] = LagBound::known(means[lag]);
        }
      },
      &out.work);
  return out;
}

// Lag similarities shaped like real ones: a slow fall with peaks at a
// repetition and its multiples, plus noise; some runs with plateaus and
// exact ties between peaks, some with NaN.
std::vector<double> syntheticMeans(std::mt19937& rng, Index maxLag, int kind) {
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::uniform_int_distribution<int> periodOf(3, 12);
  const int period = periodOf(rng);
  std::vector<double> m(static_cast<std::size_t>(maxLag + 1), 0.0);
  for (Index lag = 1; lag <= maxLag; ++lag) {
    const double repeat = lag % period == 0 ? 0.05 : 0.0;
    m[lag] = 0.6 - 0.0005 * static_cast<double>(lag) + repeat + 0.002 * noise(rng);
  }
  if (kind == 1) { // quantised: plateaus and equal peaks
    for (double& v : m) v = std::round(v * 200.0) / 200.0;
  }
  if (kind == 2) { // peaks equal but for the last bit, either way
    for (Index lag = 2 * period; lag <= maxLag; lag += period) {
      m[lag] = std::nextafter(m[period], lag % 2 ? 1.0 : 0.0);
    }
  }
  if (kind == 3) m[static_cast<std::size_t>(maxLag / 2)] = std::nan("");
  return m;
}

TEST(LagPeriod, AgreesWithTheRuleOnExactMeansWhateverTheBounds) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Index exactLagsTight = 0, lagsTight = 0;
  for (const Index maxLag : {0, 1, 2, 3, 4, 9, 60, 400}) {
    for (int kind = 0; kind < 4; ++kind) {
      for (int trial = 0; trial < 6; ++trial) {
        const std::vector<double> means = syntheticMeans(rng, maxLag, kind);
        const Index expected = literalPeriod(means, maxLag);
        // Widths: all exact; tight as from a float kernel; wide; mixed with unknowns.
        const std::vector<std::vector<double>> widthSets = [&] {
          std::vector<double> exact(means.size(), 0.0), tight(means.size()), wide(means.size()), mixed(means.size());
          for (std::size_t k = 0; k < means.size(); ++k) {
            tight[k] = 1e-6 * unit(rng);
            wide[k] = 0.05 * unit(rng);
            const double r = unit(rng);
            mixed[k] = r < 0.2 ? -1.0 : r < 0.4 ? 0.0 : 1e-3 * r;
          }
          return std::vector<std::vector<double>>{exact, tight, wide, mixed};
        }();
        for (std::size_t w = 0; w < widthSets.size(); ++w) {
          SCOPED_TRACE("maxLag " + std::to_string(maxLag) + " kind " + std::to_string(kind) + " widths " +
                       std::to_string(w));
          const Outcome out = periodFrom(means, widthSets[w]);
          EXPECT_EQ(out.period, expected);
          EXPECT_TRUE(out.askedOnlyOpenLags);
          if (w == 0) {
            EXPECT_EQ(out.work.exactLags, 0);
          }
          if (w == 1 && kind == 0) {
            exactLagsTight += out.work.exactLags;
            lagsTight += maxLag;
          }
        }
      }
    }
  }
  // Tight bounds settle almost everything: the exact sums stay a few lags.
  EXPECT_LT(exactLagsTight * 20, lagsTight);
}

TEST(LagPeriod, NearEqualPeaksAndTies) {
  const double a = 0.7;
  const double up = std::nextafter(a, 1.0), down = std::nextafter(a, 0.0);
  struct Case {
    const char* name;
    std::vector<double> means; // entry 0 unused
    Index period;
  };
  // Four peaks at lags 3, 6, 9, 12 over a floor of 0.5: the three highest
  // decide, and their nearest is the period.
  const auto fourPeaks = [](double p3, double p6, double p9, double p12) {
    return std::vector<double>{0.0, 0.5, 0.5, p3, 0.5, 0.5, p6, 0.5, 0.5, p9, 0.5, 0.5, p12, 0.5, 0.5};
  };
  const std::vector<Case> cases = {
      {"lowest by one bit at lag 3: left out", fourPeaks(down, a, a, a), 6},
      {"equal heights: the earliest three", fourPeaks(a, a, a, a), 3},
      {"lag 12 one bit higher than three equal", fourPeaks(a, a, a, up), 3},
      {"lag 3 and lag 6 one bit low", fourPeaks(down, down, a, a), 3},
      {"a neighbour one bit below the top: still a peak",
       std::vector<double>{0.0, 0.5, down, a, 0.5, 0.5, 0.6, 0.5, 0.5}, 3},
      {"a neighbour equal to the top: a plateau, no peak", std::vector<double>{0.0, 0.5, a, a, 0.5, 0.5, 0.6, 0.5, 0.5},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(literalPeriod(c.means, static_cast<Index>(c.means.size()) - 1), c.period);
    for (const double width : {1e-6, 0.1}) {
      const Outcome out = periodFrom(c.means, std::vector<double>(c.means.size(), width));
      EXPECT_EQ(out.period, c.period);
      EXPECT_GT(out.work.exactLags, 0); // one bit apart: only the exact means tell
    }
  }
}

// Bounds that touch: an earlier peak whose bound ends where three later
// ones begin is not surely behind them, since equal heights rank by lag.
TEST(LagPeriod, TouchingBoundsKeepTheEarlierPeak) {
  const double a = 0.7, w = 1e-3;
  std::vector<double> means(15, 0.5);
  std::vector<LagBound> bounds(15);
  for (Index lag = 1; lag < 15; ++lag) bounds[lag] = LagBound::known(0.5);
  for (const Index lag : {3, 6, 9, 12}) means[lag] = a;
  bounds[3] = {a - w, a, false};
  for (const Index lag : {6, 9, 12}) bounds[lag] = {a, a + w, false};
  const Index period = repetitionPeriod(bounds, 14, [&](const std::vector<Index>& lags, std::vector<LagBound>& b) {
    for (const Index lag : lags) b[lag] = LagBound::known(means[lag]);
  });
  EXPECT_EQ(period, literalPeriod(means, 14));
  EXPECT_EQ(period, 3);
}

// The bound holds the mean the rule computes (terms 1 - d summed in order
// of i, then divided), whatever order the bracket's terms came in, for
// brackets that are a single float (the summation rounding alone) and for
// float-rounded ones, over long runs where rounding piles up.
TEST(LagPeriod, SumBracketHoldsTheDoubleMean) {
  std::mt19937 rng(3);
  for (const Index n : {1, 2, 7, 1000, 200000}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::uniform_real_distribution<double> value(kind == 2 ? 0.83 : 0.0, 0.8326);
      std::vector<double> d(static_cast<std::size_t>(n));
      for (double& x : d) x = value(rng);
      if (kind == 0) {
        for (double& x : d) x = static_cast<float>(x); // a point bracket
      }
      double sum = 0.0;
      for (const double x : d) sum += 1.0 - x;
      const double mean = sum / static_cast<double>(n);
      LagSumBracket bracket;
      for (Index k = n; k-- > 0;) { // the other way round
        const double x = d[static_cast<std::size_t>(k)];
        float lo = static_cast<float>(x), hi = lo;
        if (lo > x) lo = std::nextafter(lo, 0.0f);
        if (hi < x) hi = std::nextafter(hi, 1.0f);
        bracket.add(lo, hi);
      }
      const LagBound bound = bracket.mean(n);
      SCOPED_TRACE("n " + std::to_string(n) + " kind " + std::to_string(kind));
      EXPECT_FALSE(bound.exact);
      EXPECT_LE(bound.lo, mean);
      EXPECT_GE(bound.hi, mean);
      EXPECT_LT(bound.hi - bound.lo, 1e-6 * mean); // and no wider than the floats make it
    }
  }
  LagSumBracket withNaN;
  withNaN.add(0.1f, 0.2f);
  withNaN.add(std::nanf(""), std::nanf(""));
  const LagBound unknown = withNaN.mean(2);
  EXPECT_FALSE(unknown.exact);
  EXPECT_EQ(unknown.lo, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(unknown.hi, std::numeric_limits<double>::infinity());
}

} // namespace
} // namespace veltra::client::graphloop
