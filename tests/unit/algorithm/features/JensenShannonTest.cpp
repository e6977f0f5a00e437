/*
 * Checks that the ways of getting Jensen-Shannon distances agree: one pair at a time, the whole
 * double matrix, and the float matrix rounded down. Seeded matrices from makeRows go through
 * JensenShannonShapes, and the results are compared by bit pattern with pairwiseDistances under
 * the same kernel set; nothing is compared between one kernel set and another. The two
 * table-driven tests share kShapeCases, while the last one counts heap allocations during
 * single-pair calls.
 */
#include "algorithm/JensenShannon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/Distances.hpp"
#include "tests/unit/algorithm/features/EveryKernelSet.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

namespace veltra::algorithm {
namespace {

// Comparing bits is stricter than ==: 0.0 and -0.0 differ, and two NaNs of the same pattern count
// as equal, so the matrices can be compared without a special case for NaN.
std::uint64_t bitsOf(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

std::uint32_t bitsOf(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Rounding toward -inf written the slow, obvious way.
float plainRoundDown(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Must come before the cast, because converting a finite double beyond the float range is
  // undefined.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  // The cast rounds to nearest and may land above d: 0.1 becomes 0.10000000149, and one step down
  // gives 0.0999999940.
  float f = static_cast<float>(d);
  while (static_cast<double>(f) > d) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

enum class Rows { Random, EqualRows, ZeroRows, WithNaN, HugeRange };

RealRowMatrix makeRows(Index n, Index d, Rows style, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RealRowMatrix X(n, d);
  for (Index f = 0; f < n; ++f) {
    // The first draw makes about a fifth of the entries zero; the second supplies the value of the
    // others. The styles below draw nothing more, they only overwrite entries.
    for (Index i = 0; i < d; ++i) X(f, i) = uniform(rng) < 0.2 ? 0.0 : uniform(rng);
  }
  switch (style) {
  case Rows::Random: break;
  case Rows::EqualRows:
    // Rows 1, 4, 7 and so on become copies of row 0, which is why the test can expect exactly 0
    // for the pair (0, 4).
    for (Index f = 1; f < n; f += 3) X.row(f) = X.row(0);
    break;
  case Rows::ZeroRows:
    for (Index f = 0; f < n; f += 2) X.row(f).setZero();
    break;
  case Rows::WithNaN:
    // The writes below need rows 1 and 3 and column 1 to exist.
    if (n > 3 && d > 1) {
      X(1, 1) = std::numeric_limits<double>::quiet_NaN();
      X(3, 0) = std::numeric_limits<double>::infinity();
    }
    break;
  case Rows::HugeRange:
    // Needs at least one band, since f % d divides by d. With 12 rows and 16 bands each row gets
    // its huge value in a different band.
    for (Index f = 0; f < n; ++f) X(f, f % d) = 1e295;
    break;
  }
  return X;
}

struct ShapeCase {
  Index n, d;
  Rows style;
};

// Bands below, at and above one vector pass (8), more than one round of the
// kernel's 64-value passes (100), partial tiles (32), and the awkward inputs.
const ShapeCase kShapeCases[] = {
    {70, 64, Rows::Random},   {37, 13, Rows::Random},    {1, 5, Rows::Random},       {20, 0, Rows::Random},
    {41, 3, Rows::EqualRows}, {33, 64, Rows::ZeroRows},  {9, 8, Rows::WithNaN},      {12, 16, Rows::HugeRange},
    {35, 100, Rows::Random},  {10, 100, Rows::EqualRows}, {8, 100, Rows::WithNaN},
};

TEST(JensenShannonShapes, SinglePairsEqualTheMatrixBitForBit) {
  test::underEveryKernelSet([&](KernelSet) {
    for (const ShapeCase& c : kShapeCases) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " d " << c.d << " style " << static_cast<int>(c.style));
      // The seed depends on the case alone (70 rows and 64 bands give 554), so every kernel set
      // sees the same input.
      const RealRowMatrix X = makeRows(c.n, c.d, c.style, static_cast<unsigned>(7 * c.n + c.d));
      const RealMatrix D = pairwiseDistances(X, kJensenShannonDistance);
      const JensenShannonShapes shapes(X);
      ASSERT_EQ(shapes.frameCount(), c.n);
      ASSERT_EQ(shapes.bandCount(), c.d);
      // Whole groups of 8 that cover all bands: 13 bands need at least 16 values, 100 at least
      // 104.
      ASSERT_EQ(shapes.scratchSize() % 8, 0);
      ASSERT_GE(shapes.scratchSize(), c.d);
      const RealMatrix again = jensenShannonDistances(shapes);
      // Sentinels after the scratch catch a call that writes past it.
      std::vector<double> scratch(static_cast<std::size_t>(shapes.scratchSize() + 4), -7.0);
      for (Index f = 0; f < c.n; ++f) {
        for (Index g = 0; g < c.n; ++g) {
          ASSERT_EQ(bitsOf(again(f, g)), bitsOf(D(f, g))) << f << "," << g;
          const double single = shapes.distance(f, g, scratch.data());
          if (f == g) {
            // The diagonal must be +0.0 even for a row that holds a NaN or an infinity.
            ASSERT_EQ(bitsOf(single), bitsOf(0.0)) << f;
          } else {
            ASSERT_EQ(bitsOf(single), bitsOf(D(f, g))) << f << "," << g << ": " << single << " vs " << D(f, g);
          }
        }
      }
      for (std::size_t i = static_cast<std::size_t>(shapes.scratchSize()); i < scratch.size(); ++i) {
        ASSERT_EQ(scratch[i], -7.0);
      }
      if (c.style == Rows::Random) { // every band takes part, whatever the rounds of the kernel
        const RealMatrix literal = pairwiseDistancesLiteral(X, kJensenShannonDistance);
        // A tolerance rather than bits, because the literal form is a separate computation that
        // may round differently.
        EXPECT_LT((D - literal).cwiseAbs().maxCoeff(), 1e-13);
      }
      if (c.style == Rows::EqualRows) {
        EXPECT_EQ(shapes.distance(0, 4, scratch.data()), 0.0);
      }
      if (c.style == Rows::ZeroRows) {
        EXPECT_EQ(shapes.distance(0, 2, scratch.data()), 0.0);
      }
      if (c.style == Rows::WithNaN) {
        // Row 1 holds the NaN and row 2 is ordinary, so one bad row is enough to make the distance
        // NaN.
        EXPECT_TRUE(std::isnan(shapes.distance(1, 2, scratch.data())));
      }
    }
  });
}

TEST(JensenShannonShapes, FloatMatrixIsTheDoubleMatrixRoundedDown) {
  test::underEveryKernelSet([&](KernelSet) {
    for (const ShapeCase& c : kShapeCases) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " d " << c.d << " style " << static_cast<int>(c.style));
      const RealRowMatrix X = makeRows(c.n, c.d, c.style, static_cast<unsigned>(3 * c.n + c.d));
      const RealMatrix D = pairwiseDistances(X, kJensenShannonDistance);
      const FloatMatrix F = jensenShannonFloatDistances(JensenShannonShapes(X));
      ASSERT_EQ(F.rows(), c.n);
      ASSERT_EQ(F.cols(), c.n);
      if (c.n > 0) {
        EXPECT_TRUE(isAligned32(F.data()));
      }
      Index inexact = 0;
      for (Index f = 0; f < c.n; ++f) {
        for (Index g = 0; g < c.n; ++g) {
          // Only NaN-ness is required here, not a particular bit pattern. The diagonal is left out
          // because it must be 0 whatever the row holds.
          if (f != g && std::isnan(D(f, g))) {
            ASSERT_TRUE(std::isnan(F(f, g))) << f << "," << g;
            continue;
          }
          const float expected = f == g ? 0.0f : plainRoundDown(D(f, g));
          ASSERT_EQ(bitsOf(F(f, g)), bitsOf(expected)) << f << "," << g << ": " << D(f, g);
          if (f == g) continue;
          ASSERT_LE(static_cast<double>(F(f, g)), D(f, g));
          // Together with the line above, this pins the stored value as the largest float not
          // above the distance. Stepping toward 1.0 moves upward only while the stored float is
          // below 1.
          ASSERT_LT(D(f, g), static_cast<double>(std::nextafter(F(f, g), 1.0f)));
          inexact += static_cast<double>(F(f, g)) != D(f, g);
        }
      }
      // A single row has no off-diagonal pair to round, and without bands there is nothing to make
      // distances inexact, so both are excluded.
      if (c.style == Rows::Random && c.n > 1 && c.d > 0) { // the rounding is exercised
        EXPECT_GT(inexact, 0);
      }
    }
    EXPECT_EQ(jensenShannonFloatDistances(JensenShannonShapes()).size(), 0);
  });
}

TEST(JensenShannonShapes, SinglePairsDoNotAllocate) {
  // Without a working counter a count of 0 would prove nothing, so the test is skipped.
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  const JensenShannonShapes shapes(makeRows(16, 64, Rows::Random, 1));
  std::vector<double> scratch(static_cast<std::size_t>(shapes.scratchSize()));
  double sum = 0.0;
  // Starts after the shapes and the scratch have taken their memory, so that only the distance
  // calls are counted.
  const test::AllocationWatch watch;
  for (Index f = 0; f < 16; ++f) {
    for (Index g = 0; g < 16; ++g) sum += shapes.distance(f, g, scratch.data());
  }
  EXPECT_EQ(watch.count(), 0);
  // Uses the sum, and shows that the loop computed real distances rather than zeros or NaN.
  EXPECT_GT(sum, 0.0);
}

} // namespace
} // namespace veltra::algorithm
