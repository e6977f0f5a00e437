/*
 * Checks single distances against hand-computed values and scalar loops, and whole pairwise
 * matrices against a second, literal way of computing them. A distance kind is a plain integer
 * that also indexes the tables of expected values. Between the two matrix forms Jensen-Shannon
 * gets a small tolerance, while the other kinds must agree exactly. Generated rows with repeats,
 * zeros, huge values and non-finite entries drive the matrix comparison, and each matrix must also
 * be symmetric.
 */
#include "algorithm/Distances.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace veltra::algorithm {
namespace {

RealVector vec(std::initializer_list<double> values) {
  RealVector v(static_cast<Index>(values.size()));
  Index i = 0;
  for (double x : values) v(i++) = x;
  return v;
}

// NaN is unequal to itself, so a plain == would reject two matrices that agree on a NaN entry.
bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Jensen-Shannon distance written out with scalar loops and std::log.
double plainJensenShannon(const RealVector& a0, const RealVector& b0) {
  const Index n = a0.size();
  std::vector<double> a(n), b(n);
  double sa = 0.0, sb = 0.0;
  for (Index i = 0; i < n; ++i) {
    // Flooring comes before summing, so the raised entries count in the divisor and no zero
    // reaches the logarithm. A vector of zeros becomes the uniform shape, 1/n in each place.
    a[i] = std::max(a0(i), kEpsilon);
    b[i] = std::max(b0(i), kEpsilon);
    sa += a[i];
    sb += b[i];
  }
  double divergence = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double p = a[i] / sa;
    const double q = b[i] / sb;
    // The mean is at least half of p and half of q, so neither ratio exceeds 2 and the distance is
    // bounded by sqrt(ln 2).
    const double m = 0.5 * (p + q);
    divergence += p * std::log(p / m) + q * std::log(q / m);
  }
  // Rounding can bring the sum for nearly equal shapes just under 0, where the square root would
  // give NaN.
  return std::sqrt(std::max(0.0, 0.5 * divergence));
}

TEST(Distance, EveryKindOnHandComputedPairs) {
  const double ln2 = std::log(2.0);
  struct Case {
    RealVector a, b;
    // Entry k belongs to kind k, so the initialisers below must follow the numbering of the kinds.
    double expected[kDistanceKindCount];
  };
  // The first pair differs by 3, 2 and 0: sum 5, sum of squares 13, largest 3, smallest 0. Its
  // sixth value adds (a - b)(ln a - ln b) over the places, with the zero in b raised to kEpsilon:
  // 3 ln 4 from the first place and 2 (ln 2 - ln kEpsilon) from the second.
  const Case cases[] = {
      {vec({1, 2, 3}),
       vec({4, 0, 3}),
       {5.0, std::sqrt(13.0), 13.0, 3.0, 0.0, 3.0 * std::log(4.0) + 2.0 * (ln2 - std::log(kEpsilon)),
        1.0 - 13.0 / (5.0 * std::sqrt(14.0)),
        // shapes (1/6, 1/3, 1/2) and (4/7, eps', 3/7)
        plainJensenShannon(vec({1, 2, 3}), vec({4, 0, 3}))}},
      {vec({0.5, 0.25}),
       vec({0.25, 0.5}),
       {0.5, std::sqrt(0.125), 0.125, 0.25, 0.25, 0.5 * ln2, 0.2,
        std::sqrt(2.0 / 3.0 * std::log(4.0 / 3.0) + 1.0 / 3.0 * std::log(2.0 / 3.0))}},
  };
  for (const Case& c : cases) {
    for (int kind = 0; kind < kDistanceKindCount; ++kind) {
      SCOPED_TRACE(kind);
      // The tolerance is relative for expected values above 1 and absolute below, so an expected 0
      // still has some room.
      EXPECT_NEAR(distance(kind, c.a, c.b), c.expected[kind], 1e-14 * std::max(1.0, c.expected[kind]));
      EXPECT_EQ(distance(kind, c.a, c.b), distance(kind, c.b, c.a)); // bit for bit
    }
  }
}

TEST(Distance, JensenShannonDependsOnShapeOnly) {
  std::mt19937 rng(5);
  // Entries keep clear of 0, because a floored entry would not scale with the others and the shape
  // would change.
  std::uniform_real_distribution<double> uniform(0.01, 2.0);
  std::uniform_real_distribution<double> level(0.3, 30.0);
  for (int trial = 0; trial < 200; ++trial) {
    RealVector a(17);
    RealVector b(17);
    for (Index i = 0; i < 17; ++i) {
      a(i) = uniform(rng);
      b(i) = uniform(rng);
    }
    ASSERT_NEAR(distance(kJensenShannonDistance, a, b), plainJensenShannon(a, b), 1e-14);
    // A power-of-two level leaves the shape bit for bit: exactly 0.
    ASSERT_EQ(distance(kJensenShannonDistance, a, 4.0 * a), 0.0);
    // Any other level only changes the rounding; the divergence can then
    // come out a hair below 0, which must not turn into NaN.
    const double scaled = distance(kJensenShannonDistance, a, level(rng) * a);
    // The square root magnifies rounding: a divergence of 1e-16 already gives a distance of 1e-8.
    // NaN fails the first comparison.
    ASSERT_TRUE(scaled >= 0.0 && scaled < 1e-7) << scaled;
  }
}

TEST(Distance, JensenShannonBoundsAndSilence) {
  // Shapes without a common band would be sqrt(ln 2) apart, about 0.8326. The floor leaves a trace
  // of each shape in the other's empty bands, so the result stays just under that.
  const double disjoint = distance(kJensenShannonDistance, vec({1, 0, 2, 0}), vec({0, 3, 0, 1}));
  EXPECT_LT(disjoint, std::sqrt(std::log(2.0)));
  EXPECT_GT(disjoint, std::sqrt(std::log(2.0)) - 1e-6);
  // Silent frames are floored to a uniform shape: alike, and equal to any flat frame.
  EXPECT_EQ(distance(kJensenShannonDistance, vec({0, 0, 0}), vec({0, 0, 0})), 0.0);
  EXPECT_EQ(distance(kJensenShannonDistance, vec({0, 0, 0}), vec({2, 2, 2})), 0.0);
}

TEST(Distance, EmptyAndZeroVectors) {
  const RealVector empty;
  for (int kind : {0, 1, 2, 5, 7}) EXPECT_EQ(distance(kind, empty, empty), 0.0) << kind;
  // Kinds 3 and 4 are the largest and the smallest difference, which an empty vector does not
  // have; the sums in the loop above simply come to 0.
  EXPECT_THROW(distance(3, empty, empty), std::invalid_argument);
  EXPECT_THROW(distance(4, empty, empty), std::invalid_argument);
  // Kind 6 divides by the lengths of both vectors, here 0 / 0.
  EXPECT_TRUE(std::isnan(distance(6, vec({0, 0}), vec({0, 0}))));
}

TEST(Distance, RefusesUnknownKindsAndMismatchedLengths) {
  EXPECT_THROW(distance(-1, vec({1}), vec({1})), std::invalid_argument);
  EXPECT_THROW(distance(kDistanceKindCount, vec({1}), vec({1})), std::invalid_argument);
  EXPECT_THROW(distance(0, vec({1, 2}), vec({1})), std::invalid_argument);
  // Kind 7 is the last valid one, so 8 is the first number out of range.
  EXPECT_THROW(pairwiseDistances(RealRowMatrix::Ones(2, 2), 8), std::invalid_argument);
  EXPECT_THROW(pairwiseDistancesLiteral(RealRowMatrix::Ones(2, 2), 8), std::invalid_argument);
}

// Row sets that exercise the production form's paths: the vector kernel with
// and without padding lanes and partial tiles, repeated and silent rows, and
// rows whose shapes leave the vector logarithm's domain.
enum class Rows { Dense, SparseWithRepeats, HugeRange, NonFinite };

RealRowMatrix makeRows(Index n, Index d, Rows style, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RealRowMatrix X(n, d);
  for (Index f = 0; f < n; ++f) {
    for (Index i = 0; i < d; ++i) {
      const double u = uniform(rng);
      switch (style) {
      case Rows::Dense: X(f, i) = 0.01 + u; break;
      case Rows::SparseWithRepeats: X(f, i) = uniform(rng) < 0.5 ? 0.0 : u; break;
      // Column f mod d gets the huge value. Once the row is divided by its sum, that band holds
      // nearly the whole shape and the others shrink to about 1e-295 or to the floor.
      case Rows::HugeRange: X(f, i) = (i == f % std::max<Index>(d, 1)) ? 1e295 : (f % 2 ? 0.0 : u); break;
      case Rows::NonFinite: X(f, i) = u; break;
      }
    }
  }
  // More than 6 rows keep the copy in row n - 1 clear of rows 3 to 5. Rows 4 and 5 form a pair of
  // silent frames.
  if (style == Rows::SparseWithRepeats && n > 6) {
    X.row(3) = X.row(0);
    X.row(n - 1) = X.row(1);
    X.row(4).setZero();
    X.row(5).setZero();
  }
  // A quarter of row 1 only changes exponents, so rows 1 and 2 have the same shape bit for bit but
  // unequal values.
  if (style == Rows::Dense && n > 2) X.row(2) = 0.25 * X.row(1);
  // NaN and infinity sit in different rows. An infinite entry makes the row sum infinite, and
  // infinity divided by infinity is NaN in the shape.
  if (style == Rows::NonFinite && n > 3 && d > 2) {
    X(1, 2) = std::numeric_limits<double>::quiet_NaN();
    X(3, 0) = std::numeric_limits<double>::infinity();
  }
  return X;
}

TEST(PairwiseDistances, ProductionFormEqualsTheLiteralForm) {
  struct Case {
    Index n, d;
    Rows style;
  };
  const Case cases[] = {
      {1, 5, Rows::Dense},        {70, 64, Rows::Dense},           {37, 13, Rows::Dense},
      {20, 0, Rows::Dense},       {41, 3, Rows::SparseWithRepeats}, {33, 64, Rows::SparseWithRepeats},
      {12, 16, Rows::HugeRange},  {9, 8, Rows::NonFinite},
  };
  double worst = 0.0;
  for (const Case& c : cases) {
    const RealRowMatrix X = makeRows(c.n, c.d, c.style, static_cast<unsigned>(c.n * 131 + c.d));
    for (int kind = 0; kind < kDistanceKindCount; ++kind) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " d " << c.d << " style " << static_cast<int>(c.style)
                                      << " kind " << kind);
      // Without columns there is no largest or smallest difference to take; the remaining kinds
      // still give a matrix.
      if (c.d == 0 && (kind == 3 || kind == 4)) {
        EXPECT_THROW(pairwiseDistances(X, kind), std::invalid_argument);
        continue;
      }
      const RealMatrix fast = pairwiseDistances(X, kind);
      const RealMatrix literal = pairwiseDistancesLiteral(X, kind);
      ASSERT_EQ(fast.rows(), c.n);
      ASSERT_EQ(fast.cols(), c.n);
      for (Index f = 0; f < c.n; ++f) {
        for (Index g = 0; g < c.n; ++g) {
          ASSERT_TRUE(sameValue(fast(f, g), fast(g, f)));
          ASSERT_TRUE(sameValue(literal(f, g), literal(g, f)));
          if (kind != kJensenShannonDistance) {
            ASSERT_TRUE(sameValue(fast(f, g), literal(f, g))) << f << "," << g;
          } else {
            // ASSERT_NEAR fails on NaN, so this case is settled first. The opposite mismatch, NaN
            // only in the fast form, fails at ASSERT_NEAR below.
            if (std::isnan(literal(f, g))) {
              ASSERT_TRUE(std::isnan(fast(f, g))) << f << "," << g;
              continue;
            }
            ASSERT_NEAR(fast(f, g), literal(f, g), 1e-12) << f << "," << g;
            worst = std::max(worst, std::abs(fast(f, g) - literal(f, g)));
            // Equal rows, the diagonal among them, must give exactly 0, which the tolerance of
            // 1e-12 alone would not enforce.
            if ((X.row(f).array() == X.row(g).array()).all()) {
              ASSERT_EQ(fast(f, g), 0.0) << f << "," << g;
            }
          }
        }
      }
    }
  }
  RecordProperty("worstJensenShannonDifference", testing::PrintToString(worst));
}

TEST(PairwiseDistances, LiteralFormAgainstScalarLoops) {
  // This style has zeros, copied rows and two silent rows, so the floor is covered as well as
  // ordinary values.
  const RealRowMatrix X = makeRows(9, 10, Rows::SparseWithRepeats, 99);
  const RealMatrix D = pairwiseDistancesLiteral(X, kJensenShannonDistance);
  for (Index f = 0; f < 9; ++f) {
    for (Index g = 0; g < 9; ++g) {
      EXPECT_NEAR(D(f, g), plainJensenShannon(X.row(f).transpose(), X.row(g).transpose()), 1e-14);
    }
  }
  // Zero rows give an empty matrix, whatever the number of columns.
  EXPECT_EQ(pairwiseDistances(RealRowMatrix(0, 4), kJensenShannonDistance).size(), 0);
}

} // namespace
} // namespace veltra::algorithm
