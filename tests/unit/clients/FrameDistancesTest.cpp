#include "clients/FrameDistances.hpp"

#include "algorithm/DistanceCodeTiles.hpp"
#include "algorithm/Distances.hpp"
#include "algorithm/JensenShannonBracket.hpp"
#include "algorithm/Parallel.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veltra::client {
namespace {

using algorithm::FloatMatrix;
using algorithm::CodeMatrix;
using algorithm::DistanceCodebook;
using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealRowMatrix;

// Band rows with what a source brings: a silent frame, a repeated frame, one
// that is a multiple of another, sparse rows.
RealRowMatrix bandRows(Index frames, Index bands, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  RealRowMatrix X(frames, bands);
  // The first draw decides whether a band is silent (about 3 in 10), the second gives its value,
  // so the values that stay still spread over the whole of [0, 1).
  for (Index t = 0; t < frames; ++t)
    for (Index b = 0; b < bands; ++b) X(t, b) = u(rng) < 0.3 ? 0.0 : u(rng);
  // These fixed rows need at least 7 frames; the tests ask for 20, 24 and 30. They are set after
  // the random fill, which would otherwise overwrite them.
  X.row(1).setZero();
  X.row(4) = X.row(2);
  X.row(6) = 3.0 * X.row(3);
  return X;
}

// Thresholds on and around every exact value and every boundary of the
// codebook: on a boundary the codes decide alone, just above or below it and
// on the values themselves the exact double decides.
std::vector<double> thresholdsAround(const RealMatrix& exact, const DistanceCodebook& codebook) {
  std::vector<double> t{0.0, -1.0, 10.0, std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (Index k = 0; k < exact.size(); k += 7) t.push_back(exact.data()[k]);
  for (int k = 1; k < DistanceCodebook::kCodes; ++k) {
    const double b = codebook.lower(k);
    if (std::isfinite(b)) t.push_back(b);
  }
  const std::size_t values = t.size();
  for (std::size_t k = 0; k < values; ++k)
    if (std::isfinite(t[k])) t.insert(t.end(), {std::nextafter(t[k], 2.0), std::nextafter(t[k], -2.0)});
  return t;
}

// Equal, or NaN both.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Codes of the exact values under the form's codebook, the exact values
// themselves, the floats rounded down from them, the strict test decided as
// the doubles decide it and the column minima as a plain search finds them.
void expectForm(const FrameDistances& distances, const RealMatrix& exact, const char* what) {
  const Index T = exact.rows();
  ASSERT_EQ(distances.frameCount(), T) << what;
  const DistanceCodebook& codebook = distances.codebook();
  const FloatMatrix rounded = distances.roundedMatrix();
  for (Index j = 0; j < T; ++j) {
    const algorithm::DistanceCode* column = distances.column(j);
    for (Index i = 0; i < T; ++i) {
      ASSERT_EQ(column[i], codebook.code(exact(i, j))) << what << " (" << i << ", " << j << ")";
      ASSERT_EQ(distances.code(i, j), column[i]) << what;
      ASSERT_TRUE(same(distances.exact(i, j), exact(i, j))) << what << " (" << i << ", " << j << ")";
      ASSERT_TRUE(same(rounded(i, j), algorithm::roundDownToFloat(exact(i, j)))) << what;
    }
  }
  for (double t : thresholdsAround(exact, codebook)) {
    const algorithm::CodeThreshold threshold = distances.threshold(t);
    for (Index j = 0; j < T; ++j)
      for (Index i = 0; i < T; ++i)
        ASSERT_EQ(distances.below(i, j, threshold), exact(i, j) < t)
            << what << " t " << t << " (" << i << ", " << j << ")";
  }
  for (Index c = 0; c < T; ++c) {
    double every = std::numeric_limits<double>::infinity();
    double odd = every;
    for (Index i = 0; i < T; ++i) {
      if (exact(i, c) < every) every = exact(i, c);
      if (i % 2 == 1 && exact(i, c) < odd) odd = exact(i, c);
    }
    ASSERT_EQ(distances.exactMinimum(c), every) << what << " column " << c;
    ASSERT_EQ(distances.exactMinimum(c, [](Index i) { return i % 2 == 1; }), odd) << what << " column " << c;
  }
}

// A bracket of the test's own: wide, straddling boundaries, or reaching past
// them (NaN or infinite ends), in a mix fixed by the pair, so that the code
// matrix must take its codes from the exact doubles nearly everywhere.
struct WideBracket {
  const algorithm::JensenShannonShapes& shapes;
  void column(Index j, Index first, Index last, float* lo, float* hi) const {
    double unused = 0.0;
    for (Index i = first; i < last; ++i) {
      const double d = shapes.distance(i, j, &unused);
      const float down = algorithm::roundDownToFloat(d);
      const float up = -algorithm::roundDownToFloat(-d);
      switch ((i * 7 + j * 3) % 5) {
      case 0: lo[i - first] = down, hi[i - first] = up; break;
      case 1: lo[i - first] = -1.0f, hi[i - first] = 2.0f; break;
      case 2: lo[i - first] = down, hi[i - first] = std::numeric_limits<float>::infinity(); break;
      case 3: lo[i - first] = -std::numeric_limits<float>::infinity(), hi[i - first] = up; break;
      default: lo[i - first] = down * 0.5f, hi[i - first] = std::nanf(""); break;
      }
    }
  }
};

TEST(FrameDistances, FromAnAnalysisTheShapesGiveTheExactMatrix) {
  for (const Index bands : {Index(5), Index(40)}) {
    RealRowMatrix X = bandRows(24, bands, static_cast<unsigned>(bands));
    X(9, 0) = std::nan(""); // a NaN row: NaN against every other frame
    algorithm::JensenShannonShapes shapes(X);
    RealMatrix exact = algorithm::jensenShannonDistances(shapes);
    exact.diagonal().setZero();
    // The plainly written distance agrees to rounding (magnified by the
    // square root for the proportional rows, whose divergence is about 0).
    const RealRowMatrix clean = X.bottomRows(10);
    const RealMatrix literal = algorithm::pairwiseDistancesLiteral(clean, algorithm::kJensenShannonDistance);
    ASSERT_LT((literal - exact.bottomRightCorner(10, 10)).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_EQ(exact(1, 1), 0.0);
    EXPECT_EQ(exact(2, 4), 0.0);
    EXPECT_TRUE(std::isnan(exact(9, 3)));

    FrameDistances distances{algorithm::JensenShannonShapes(shapes)};
    expectForm(distances, exact, "from shapes");
    EXPECT_EQ(distances.code(9, 3), DistanceCodebook::kTop);
    // A copy has scratch of its own and outlives the original.
    const FrameDistances copied = [&] {
      const FrameDistances original = distances;
      return FrameDistances(original);
    }();
    expectForm(copied, exact, "copy");
    FrameDistances swapped;
    swap(swapped, distances);
    expectForm(swapped, exact, "swapped");
    EXPECT_EQ(distances.frameCount(), 0);

    // Any bracket gives the codes of the doubles, and so the same matrix.
    const FrameDistances wide(
        algorithm::JensenShannonShapes(shapes), [](const auto& kept) { return WideBracket{kept}; }, nullptr);
    EXPECT_TRUE(wide.codebook() == swapped.codebook());
    EXPECT_TRUE(wide.codes() == swapped.codes());
  }
}

TEST(FrameDistances, TheCodesAreTheSameForAnyThreadCountAndTileCut) {
  // 150 frames: tiles cut at 64 and 128, the last tiles partial.
  const RealRowMatrix X = bandRows(150, 16, 3);
  const algorithm::JensenShannonShapes shapes(X);
  CodeMatrix first;
  DistanceCodebook firstBook;
  for (const Index threads : {Index(1), Index(3)}) {
    algorithm::setAnalysisThreadCount(threads);
    const FrameDistances distances{algorithm::JensenShannonShapes(shapes)};
    if (threads == 1) {
      first = distances.codes();
      firstBook = distances.codebook();
      double unused = 0.0;
      for (Index j = 0; j < 150; ++j)
        for (Index i = 0; i < 150; ++i)
          ASSERT_EQ(first(i, j), firstBook.code(shapes.distance(i, j, &unused))) << i << " " << j;
    } else {
      EXPECT_TRUE(distances.codebook() == firstBook);
      EXPECT_TRUE(distances.codes() == first);
    }
  }
  algorithm::setAnalysisThreadCount(0);
  EXPECT_EQ(algorithm::codeTileCount(150), 6);
}

TEST(FrameDistances, HandMadeDoublesAndFloatsAreTheirOwnExactValues) {
  const RealRowMatrix X = bandRows(20, 12, 7);
  RealMatrix doubles = algorithm::pairwiseDistancesLiteral(X, algorithm::kJensenShannonDistance);
  doubles.diagonal().setZero();
  expectForm(FrameDistances(doubles), doubles, "doubles");

  const FloatMatrix floats = doubles.cast<float>(); // nearest, not rounded down
  // Widening a float to double changes nothing, so rounding it down again gives the same float,
  // and expectForm holds although these floats were rounded to nearest.
  expectForm(FrameDistances::ofExactFloats(floats), floats.cast<double>(), "floats");

  EXPECT_THROW(FrameDistances(RealMatrix::Zero(3, 4)), std::invalid_argument);
  EXPECT_THROW(FrameDistances::ofExactFloats(FloatMatrix::Zero(4, 3)), std::invalid_argument);
}

TEST(FrameDistances, OneValueEverywhereHasAnIntervalOfItsOwn) {
  // Every pair at one distance (and a model of negative and infinite
  // entries): the recurring value is isolated, so no threshold leaves an
  // entry of it undecided.
  RealMatrix same = RealMatrix::Constant(12, 12, 0.25);
  same.diagonal().setZero();
  const FrameDistances distances(same);
  expectForm(distances, same, "all equal");
  const DistanceCodebook& codebook = distances.codebook();
  const int code = codebook.code(0.25);
  EXPECT_EQ(codebook.lower(code), 0.25);
  EXPECT_EQ(codebook.upper(code), std::nextafter(0.25, 1.0));
  for (double t : {0.25, std::nextafter(0.25, 1.0), 0.3, 0.2})
    EXPECT_FALSE(distances.threshold(t).undecided(static_cast<algorithm::DistanceCode>(code))) << t;

  RealMatrix odd = RealMatrix::Constant(6, 6, -0.5);
  odd(1, 2) = odd(2, 1) = std::numeric_limits<double>::infinity();
  odd(3, 4) = odd(4, 3) = std::nan("");
  odd(0, 5) = odd(5, 0) = 3.0;
  odd.diagonal().setZero();
  expectForm(FrameDistances(odd), odd, "negative, infinite, NaN");
}

TEST(FrameDistances, ReadingNeitherAllocatesNorFrees) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  const RealRowMatrix X = bandRows(30, 40, 11);
  algorithm::JensenShannonShapes shapes(X);
  const RealMatrix exact = algorithm::jensenShannonDistances(shapes);
  FrameDistances forms[] = {FrameDistances(std::move(shapes)), FrameDistances(exact),
                            FrameDistances::ofExactFloats(exact.cast<float>())};
  double sum = 0.0;
  Index below = 0;
  const test::AllocationWatch watch;
  for (const FrameDistances& distances : forms) {
    const algorithm::CodeThreshold threshold = distances.threshold(exact(3, 5));
    for (Index j = 0; j < 30; ++j) {
      sum += distances.column(j)[0];
      sum += distances.exactMinimum(j);
      for (Index i = 0; i < 30; ++i) {
        sum += distances.exact(i, j);
        below += distances.below(i, j, threshold);
      }
    }
  }
  EXPECT_EQ(watch.count(), 0);
  EXPECT_EQ(watch.releases(), 0);
  EXPECT_GT(sum, 0.0);
  EXPECT_GT(below, 0);
}

} // namespace
} // namespace veltra::client
