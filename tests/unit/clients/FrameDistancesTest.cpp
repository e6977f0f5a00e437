/*
 * Checks that a FrameDistances gives the same answers whichever way it was built: from rounded
 * floats plus the shapes of an analysis, from a matrix of doubles, or from floats taken as exact.
 * The tests of values first make a reference matrix of doubles, then hand it with the object to
 * expectForm, which compares float columns, exact values and threshold tests entry by entry. The
 * input comes from bandRows, whose seeded rows bring distances of zero and close to zero. The last
 * test reads all three forms while heap use is being counted.
 */
#include "clients/FrameDistances.hpp"

#include "algorithm/Distances.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veltra::client {
namespace {

using algorithm::FloatMatrix;
using algorithm::FloatThreshold;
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

// Thresholds on and around every exact value and its float: exactly where
// the floats alone cannot decide.
std::vector<double> thresholdsAround(const RealMatrix& exact) {
  // The test is strict, so a distance of 0 is not below 0. Nothing is below -1 or NaN, and 10 lies
  // above every distance.
  std::vector<double> t{0.0, -1.0, 10.0, std::nan("")};
  // One entry in seven keeps the work bounded: 24 frames have 576 entries, so 83 are taken, which
  // gives 4 + 83 * 6 = 502 thresholds, each tried on all 576 pairs.
  for (Index k = 0; k < exact.size(); k += 7) {
    const double d = exact.data()[k];
    const double f = static_cast<double>(algorithm::roundDownToFloat(d));
    // Each value brings itself and the doubles next to it on either side. With t = d and f < d,
    // the float is below t while the exact distance is not.
    for (double v : {d, f}) t.insert(t.end(), {v, std::nextafter(v, 1.0), std::nextafter(v, -1.0)});
  }
  return t;
}

// Floats rounded down from `exact`, the exact values themselves, and the
// strict test decided as the doubles decide it.
void expectForm(const FrameDistances& distances, const RealMatrix& exact, const char* what) {
  const Index T = exact.rows();
  ASSERT_EQ(distances.frameCount(), T) << what;
  for (Index j = 0; j < T; ++j) {
    const float* column = distances.column(j);
    for (Index i = 0; i < T; ++i) {
      ASSERT_EQ(column[i], algorithm::roundDownToFloat(exact(i, j))) << what << " (" << i << ", " << j << ")";
      ASSERT_EQ(distances.rounded()(i, j), column[i]) << what;
      ASSERT_EQ(distances.exact(i, j), exact(i, j)) << what << " (" << i << ", " << j << ")";
    }
  }
  for (double t : thresholdsAround(exact)) {
    // For the NaN threshold exact(i, j) < t is false, so below must answer false for every pair
    // too.
    const FloatThreshold threshold(t);
    for (Index j = 0; j < T; ++j)
      for (Index i = 0; i < T; ++i)
        ASSERT_EQ(distances.below(i, j, threshold), exact(i, j) < t)
            << what << " t " << t << " (" << i << ", " << j << ")";
  }
}

TEST(FrameDistances, FromAnAnalysisTheShapesGiveTheExactMatrix) {
  for (const Index bands : {Index(5), Index(40)}) {
    const RealRowMatrix X = bandRows(24, bands, static_cast<unsigned>(bands));
    algorithm::JensenShannonShapes shapes(X);
    RealMatrix exact = algorithm::jensenShannonDistances(shapes);
    exact.diagonal().setZero();
    // The plainly written distance agrees to rounding (magnified by the
    // square root for the proportional rows, whose divergence is about 0).
    const RealMatrix literal = algorithm::pairwiseDistancesLiteral(X, algorithm::kJensenShannonDistance);
    // A residue of 1e-16 in a divergence that should be 0 becomes a distance of 1e-8, hence a
    // bound far wider than double rounding.
    ASSERT_LT((literal - exact).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_EQ(exact(1, 1), 0.0);
    // Row 4 is a copy of row 2, so the distance must be exactly 0 and not merely small.
    EXPECT_EQ(exact(2, 4), 0.0);

    FloatMatrix rounded = algorithm::jensenShannonFloatDistances(shapes);
    // The floats have to be computed before this line, because the shapes they come from are moved
    // away here.
    FrameDistances distances(std::move(rounded), std::move(shapes));
    expectForm(distances, exact, "from shapes");
    // A copy has scratch of its own and outlives the original.
    const FrameDistances copied = [&] {
      const FrameDistances original = distances;
      return FrameDistances(original);
    }();
    expectForm(copied, exact, "copy");
    FrameDistances swapped;
    // Swapping with an empty object checks both sides: one takes over all the distances, the other
    // is left with no frames.
    swap(swapped, distances);
    expectForm(swapped, exact, "swapped");
    EXPECT_EQ(distances.frameCount(), 0);
  }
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

TEST(FrameDistances, ReadingNeitherAllocatesNorFrees) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  const RealRowMatrix X = bandRows(30, 40, 11);
  algorithm::JensenShannonShapes shapes(X);
  const RealMatrix exact = algorithm::jensenShannonDistances(shapes);
  FloatMatrix rounded = algorithm::jensenShannonFloatDistances(shapes);
  FrameDistances forms[] = {FrameDistances(std::move(rounded), std::move(shapes)),
                            FrameDistances(exact), FrameDistances::ofExactFloats(exact.cast<float>())};
  // A threshold equal to one of the distances puts a tie at (3, 5), so the strict test is also
  // timed where it is hardest to decide.
  const FloatThreshold threshold(exact(3, 5));
  double sum = 0.0;
  Index below = 0;
  // The watch starts only after all three forms are built, so it counts the reads alone.
  const test::AllocationWatch watch;
  for (const FrameDistances& distances : forms) {
    for (Index j = 0; j < 30; ++j) {
      sum += distances.column(j)[0];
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
