#include "algorithm/JensenShannonBracket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithm/FloatLog.hpp"
#include "tests/unit/algorithm/features/EveryKernelSet.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

namespace veltra::algorithm {
namespace {

constexpr double kUnit = 1.0 / 16777216.0; // 2^-24

// The float logarithm against the long-double one for every mantissa, at
// exponents from the smallest the kernel meets to the largest: as this test
// compiles it (no contraction, the baseline instruction set) and as each
// kernel set this processor has runs it (the wide one contracts
// multiply-adds). Near 1 (|k| <= 2, where k ln 2 is exact either way) the
// tighter figure of the table and the polynomial alone is checked too.
TEST(FloatLog, EveryMantissaWithinItsStatedError) {
  using namespace floatlanes;
  const Index count = Index{1} << 23;
  std::vector<float> x(static_cast<std::size_t>(count)), inline_(x.size()), kernels(x.size());
  for (const int exponent : {-126, -1, 0, 1, 20}) {
    SCOPED_TRACE(exponent);
    for (std::uint32_t mantissa = 0; mantissa < (1u << 23); ++mantissa) {
      const std::uint32_t bits = (static_cast<std::uint32_t>(exponent + 127) << 23) | mantissa;
      std::memcpy(&x[mantissa], &bits, sizeof bits);
    }
    for (Index i = 0; i < count; i += kLanes) {
      Floats v, r;
      load(x.data() + i, v);
      logOf(v, r);
      std::memcpy(inline_.data() + i, &r, sizeof r);
    }
    const auto withinBound = [&](const std::vector<float>& y) {
      double worst = -1e300, worstNearOne = -1e300;
      for (Index i = 0; i < count; ++i) {
        const long double exact = std::log(static_cast<long double>(x[static_cast<std::size_t>(i)]));
        const double error = static_cast<double>(
            std::fabs(static_cast<long double>(y[static_cast<std::size_t>(i)]) - exact) / kUnit);
        const double size = static_cast<double>(std::fabs(exact));
        worst = std::max(worst, error - kLogRelativeError * size);
        worstNearOne = std::max(worstNearOne, error - 1.05 * size);
      }
      EXPECT_LE(worst, kLogAbsoluteError); // the bound the bracket relies on
      if (exponent >= -1 && exponent <= 1) {
        // measured 0.99: a change to the table or the polynomial shows here first
        EXPECT_LE(worstNearOne, 1.2);
      }
    };
    withinBound(inline_);
    test::underEveryKernelSet([&](KernelSet) {
      detail::bracketLogarithms(x.data(), kernels.data(), count);
      withinBound(kernels);
    });
  }
  Floats one, logOfOne;
  broadcast(1.0f, one);
  logOf(one, logOfOne);
  for (int l = 0; l < kLanes; ++l) EXPECT_EQ(logOfOne[l], 0.0f);
  test::underEveryKernelSet([](KernelSet) {
    float ones[kLanes] = {1, 1, 1, 1, 1, 1, 1, 1}, logs[kLanes];
    detail::bracketLogarithms(ones, logs, kLanes);
    for (int l = 0; l < kLanes; ++l) EXPECT_EQ(logs[l], 0.0f);
  });
}

enum class Rows {
  Random,       // most bands carry something, a fifth are silent
  NearEqual,    // every row a tiny perturbation of one row
  Sparse,       // a few bands, the rest floored to kEpsilon
  Dominant,     // one band carries almost everything
  Silent,       // all-zero rows (uniform shapes) among random ones
  Repeated,     // equal rows: distance exactly 0
  NonFinite,    // a NaN and an infinity in some rows
  HugeSums,     // band sums above 2^74: shapes below the float range
};

RealRowMatrix makeRows(Index n, Index d, Rows style, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RealRowMatrix X(n, d);
  for (Index f = 0; f < n; ++f) {
    for (Index k = 0; k < d; ++k) X(f, k) = uniform(rng) < 0.2 ? 0.0 : uniform(rng);
  }
  switch (style) {
  case Rows::Random: break;
  case Rows::NearEqual:
    for (Index f = 1; f < n; ++f) {
      const double size = std::pow(10.0, -1.0 - 7.0 * uniform(rng)); // 1e-8 .. 1e-1
      for (Index k = 0; k < d; ++k) X(f, k) = X(0, k) * (1.0 + size * (2.0 * uniform(rng) - 1.0));
    }
    break;
  case Rows::Sparse:
    for (Index f = 0; f < n; ++f) {
      for (Index k = 0; k < d; ++k) X(f, k) = uniform(rng) < 0.9 ? 0.0 : 1e-12 + uniform(rng);
    }
    break;
  case Rows::Dominant:
    for (Index f = 0; f < n; ++f) {
      for (Index k = 0; k < d; ++k) X(f, k) *= 1e-9;
      X(f, f % d) = 1.0;
    }
    break;
  case Rows::Silent:
    for (Index f = 0; f < n; f += 3) X.row(f).setZero();
    break;
  case Rows::Repeated:
    for (Index f = 1; f < n; f += 2) X.row(f) = X.row(0);
    break;
  case Rows::NonFinite:
    if (d > 1) {
      X(1, 1) = std::numeric_limits<double>::quiet_NaN();
      X(n - 2, 0) = std::numeric_limits<double>::infinity();
    }
    break;
  case Rows::HugeSums:
    for (Index f = 0; f < n; f += 4) X(f, f % d) = 1e30;
    break;
  }
  return X;
}

struct BracketCase {
  Index n, d;
  Rows style;
  const char* name;
};

// Band counts: 1, below and across the group of four, the clients' 64, a
// large and the largest (8193 bins of a 16384-point transform); frame counts
// below, at and across the block of eight.
const BracketCase kBracketCases[] = {
    {300, 64, Rows::Random, "random 64"},        {37, 13, Rows::Random, "random 13"},
    {20, 1, Rows::Random, "one band"},           {19, 3, Rows::Random, "three bands"},
    {5, 2, Rows::Random, "five frames"},         {100, 64, Rows::NearEqual, "near-equal 64"},
    {40, 513, Rows::NearEqual, "near-equal 513"}, {120, 64, Rows::Sparse, "sparse 64"},
    {60, 40, Rows::Dominant, "dominant 40"},     {50, 64, Rows::Silent, "silent 64"},
    {33, 64, Rows::Repeated, "repeated 64"},     {26, 8, Rows::NonFinite, "non-finite 8"},
    {30, 16, Rows::HugeSums, "huge sums 16"},    {24, 8193, Rows::Random, "random 8193"},
    {18, 8193, Rows::NearEqual, "near-equal 8193"}, {17, 8193, Rows::Sparse, "sparse 8193"},
};

// How often the bracket leaves a code of a 256-code book undecided (codes of
// equal width over the thresholds' range [0, 1]).
bool straddles256(float lo, float hi) {
  const double width = 1.0 / 256.0;
  return std::floor(static_cast<double>(lo) / width) != std::floor(static_cast<double>(hi) / width);
}

TEST(JensenShannonBracket, AlwaysHoldsTheDoubleKernelAndIsNarrow) {
  test::underEveryKernelSet([&](KernelSet) {
    for (const BracketCase& c : kBracketCases) {
      SCOPED_TRACE(c.name);
      const RealRowMatrix X = makeRows(c.n, c.d, c.style, static_cast<unsigned>(11 * c.n + c.d));
      const JensenShannonShapes shapes(X);
      const JensenShannonBracket bracket(shapes);
      ASSERT_EQ(bracket.frameCount(), c.n);
      std::vector<float> lo(static_cast<std::size_t>(c.n)), hi(static_cast<std::size_t>(c.n));
      std::vector<double> widths;
      Index undecided = 0, decidable = 0;
      for (Index j = 0; j < c.n; ++j) {
        bracket.column(j, 0, c.n, lo.data(), hi.data());
        for (Index i = 0; i < c.n; ++i) {
          const double d = shapes.distance(i, j, nullptr);
          const float l = lo[static_cast<std::size_t>(i)], h = hi[static_cast<std::size_t>(i)];
          if (std::isnan(d)) {
            ASSERT_TRUE(std::isnan(l) && std::isnan(h)) << i << "," << j;
            continue;
          }
          if (i == j) {
            ASSERT_EQ(l, 0.0f);
            ASSERT_EQ(h, 0.0f);
            ASSERT_FALSE(std::signbit(l));
            continue;
          }
          ASSERT_LE(static_cast<double>(l), d) << i << "," << j << ": " << l << " " << d << " " << h;
          ASSERT_GE(static_cast<double>(h), d) << i << "," << j << ": " << l << " " << d << " " << h;
          ASSERT_GE(l, 0.0f);
          if (d > 0.05) widths.push_back((static_cast<double>(h) - static_cast<double>(l)) / d);
          ++decidable;
          undecided += straddles256(l, h);
        }
      }
      if (c.d > 1 && (c.style == Rows::Random || c.style == Rows::Sparse || c.style == Rows::Dominant)) {
        ASSERT_FALSE(widths.empty());
        std::sort(widths.begin(), widths.end());
        const double median = widths[widths.size() / 2];
        std::printf("[ bracket  ] %-16s relative width median %.2g, max %.2g; 256 codes undecided %.3f %%\n", c.name,
                    median, widths.back(), 100.0 * static_cast<double>(undecided) / static_cast<double>(decidable));
        // The bound is worst-case, yet far narrower than a code: a regression
        // to a loose bound (or a lost centring) shows here.
        EXPECT_LT(median, 1e-4);
        EXPECT_LT(static_cast<double>(undecided), 0.01 * static_cast<double>(decidable));
      }
    }
  });
}

// A part of a column is the same part of the whole column, bit for bit, and
// nothing is written outside it; the bracket takes no heap.
TEST(JensenShannonBracket, PartsOfAColumnAreTheWholeColumnsParts) {
  test::underEveryKernelSet([&](KernelSet) {
    const Index n = 45;
    const JensenShannonShapes shapes(makeRows(n, 21, Rows::NonFinite, 5));
    const JensenShannonBracket bracket(shapes);
    std::vector<float> wholeLo(n), wholeHi(n);
    std::vector<float> lo(n + 2), hi(n + 2);
    const float sentinel = -3.0f;
    for (const Index j : {Index{0}, Index{1}, Index{9}, Index{44}}) {
      bracket.column(j, 0, n, wholeLo.data(), wholeHi.data());
      for (const auto& [first, last] : {std::pair<Index, Index>{3, 4}, {7, 17}, {8, 16}, {0, 45}, {44, 45}, {20, 20}}) {
        std::fill(lo.begin(), lo.end(), sentinel);
        std::fill(hi.begin(), hi.end(), sentinel);
        const bool counted = test::allocationsCounted();
        const test::AllocationWatch watch;
        bracket.column(j, first, last, lo.data() + 1, hi.data() + 1);
        if (counted) {
          EXPECT_EQ(watch.count(), 0);
        }
        EXPECT_EQ(lo[0], sentinel);
        EXPECT_EQ(hi[0], sentinel);
        for (Index i = first; i < last; ++i) {
          const std::size_t at = static_cast<std::size_t>(i - first + 1);
          EXPECT_EQ(std::memcmp(&lo[at], &wholeLo[static_cast<std::size_t>(i)], sizeof(float)), 0) << j << " " << i;
          EXPECT_EQ(std::memcmp(&hi[at], &wholeHi[static_cast<std::size_t>(i)], sizeof(float)), 0) << j << " " << i;
        }
        EXPECT_EQ(lo[static_cast<std::size_t>(last - first + 1)], sentinel);
        EXPECT_EQ(hi[static_cast<std::size_t>(last - first + 1)], sentinel);
      }
    }
  });
}

// No bands (every distance 0) and no frames.
TEST(JensenShannonBracket, EmptyShapes) {
  const JensenShannonShapes noBands(RealRowMatrix(3, 0));
  const JensenShannonBracket bracket(noBands);
  float lo[3] = {1, 1, 1}, hi[3] = {1, 1, 1};
  bracket.column(1, 0, 3, lo, hi);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lo[i] == 0.0f && hi[i] == 0.0f);
  EXPECT_EQ(JensenShannonBracket().frameCount(), 0);
  EXPECT_EQ(JensenShannonBracket(JensenShannonShapes()).frameCount(), 0);
}

// The bracket's derivation takes the double kernel's logarithm to be within
// 2^-51 (|ln p| + 1) of ln p; its stored logarithms are checked against the
// long-double logarithm over shapes spanning the whole floored range.
TEST(JensenShannonBracket, DoubleKernelLogarithmWithinTheAssumedError) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RealRowMatrix X(64, 512);
  for (Index i = 0; i < X.size(); ++i) X.data()[i] = std::pow(10.0, -20.0 * uniform(rng)) * (uniform(rng) < 0.05 ? 0.0 : 1.0);
  const JensenShannonShapes shapes(X);
  double worst = 0.0;
  for (Index f = 0; f < shapes.frameCount(); ++f) {
    for (Index k = 0; k < shapes.bandCount(); ++k) {
      const long double p = shapes.shape(f)[k];
      const long double error = std::fabs(static_cast<long double>(shapes.logShape(f)[k]) - std::log(p));
      worst = std::max(worst, static_cast<double>(error / (std::fabs(std::log(p)) + 1.0L)) / 0x1p-52);
    }
  }
  EXPECT_LE(worst, 2.0) << "in units of 2^-52 (|ln p| + 1)";
}

} // namespace
} // namespace veltra::algorithm
