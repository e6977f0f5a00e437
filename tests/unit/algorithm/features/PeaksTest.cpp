/*
 * Checks peak picking on short hand-made curves, and the detection of frame changes from a matrix
 * of distances between frames. The novelty curve is the distance from each frame to the next minus
 * a running median of those distances, and the change frames are its peaks above a threshold. The
 * caller passes in the running median, which holds values between pushes, so a test that expects
 * exact results starts with a new one.
 */
#include "algorithm/Peaks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace veltra::algorithm {
namespace {

std::vector<double> positionsOf(const std::vector<Peak>& peaks) {
  std::vector<double> positions;
  for (const Peak& p : peaks) positions.push_back(p.position);
  return positions;
}

TEST(FindPeaks, TableOfCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> y;
    // Zero means no limit, as the cases that return all three peaks show; a limit above the number
    // of peaks does no harm.
    Index limit;
    // The comparison is strict: a peak of exactly this height is dropped.
    double minHeight;
    // Sorting is by falling height and happens before the limit is applied. Heights 1, 3, 2 at
    // positions 1, 3, 5 with a limit of 2 give {3, 5} when sorted, but the first two positions {1,
    // 3} when not.
    bool sorted;
    std::vector<double> positions;
  };
  const Case cases[] = {
      {"empty", {}, 0, -inf, false, {}},
      {"two values", {0, 5}, 0, -inf, false, {}},
      {"ends are never peaks", {5, 1, 5}, 0, -inf, false, {}},
      {"plateau of two", {0, 2, 2, 0}, 0, -inf, false, {}},
      {"plateau of three", {0, 2, 2, 2, 1}, 0, -inf, false, {}},
      {"limit above the count", {0, 1, 0}, 3, 0.0, false, {1}},
      {"equal to the minimum height", {0, 0.1, 0}, 0, 0.1, false, {}},
      {"just above the minimum height", {0, 0.1000001, 0}, 0, 0.1, false, {1}},
      {"negative values", {-3, -1, -2, -5, -4, -6}, 0, -inf, false, {1, 4}},
      {"increasing positions", {0, 1, 0, 3, 0, 2, 0}, 0, 0.0, false, {1, 3, 5}},
      {"sorted by height", {0, 1, 0, 3, 0, 2, 0}, 0, 0.0, true, {3, 5, 1}},
      {"limit after sorting", {0, 1, 0, 3, 0, 2, 0}, 2, 0.0, true, {3, 5}},
      {"limit without sorting", {0, 1, 0, 3, 0, 2, 0}, 2, 0.0, false, {1, 3}},
      {"equal heights keep their order", {0, 2, 0, 1, 0, 2, 0}, 0, 0.0, true, {1, 5, 3}},
      {"NaN neighbours", {0, std::numeric_limits<double>::quiet_NaN(), 1, 0}, 0, -inf, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Peak> peaks = findPeaks(c.y.data(), static_cast<Index>(c.y.size()), c.limit, c.minHeight, c.sorted);
    EXPECT_EQ(positionsOf(peaks), c.positions);
    // Positions are whole sample indices held as doubles, and the height is the sample itself,
    // with no interpolation between samples.
    for (const Peak& p : peaks) EXPECT_EQ(p.height, c.y[static_cast<std::size_t>(p.position)]);
  }
}

// A distance matrix whose successive-frame distances are `steps`; the other
// entries are set to values that must not be read.
RealMatrix withSteps(const std::vector<double>& steps) {
  // n steps lie between n + 1 frames.
  const Index T = static_cast<Index>(steps.size()) + 1;
  RealMatrix D = RealMatrix::Constant(T, T, 0.77);
  // Step t is the distance from frame t to frame t + 1, written on both sides of the diagonal to
  // keep the matrix symmetric.
  for (Index t = 0; t + 1 < T; ++t) D(t, t + 1) = D(t + 1, t) = steps[static_cast<std::size_t>(t)];
  D.diagonal().setZero();
  return D;
}

TEST(Novelty, DistanceMinusRunningMedianAndItsPeaks) {
  // Medians of the last five steps (zeros before the first): 0, 0, 0.2, 0.2, 0.2, ...
  const RealMatrix D = withSteps({0.2, 0.2, 0.2, 0.9, 0.2, 0.2, 0.2, 0.2});
  RunningMedian median(kNoveltyMedianLength);
  const std::vector<double> novelty = noveltyCurve(D, median);
  // The current step is part of its own median. At step 3 the window is {0, 0.2, 0.2, 0.2, 0.9},
  // its median 0.2 and the novelty 0.7.
  const std::vector<double> expected = {0.2, 0.2, 0.0, 0.7, 0.0, 0.0, 0.0, 0.0};
  ASSERT_EQ(novelty.size(), expected.size());
  for (std::size_t t = 0; t < expected.size(); ++t) EXPECT_NEAR(novelty[t], expected[t], 1e-15) << t;

  // The first median already holds the last five steps, and starting from those instead of zeros
  // could change the first values.
  RunningMedian fresh(kNoveltyMedianLength);
  EXPECT_EQ(changeFrames(D, fresh), std::vector<Index>({3}));
}

TEST(Novelty, PeaksMustStandAboveOneTenth) {
  // Novelty 0.08 at frame 2 is a local maximum but too low; 0.5 at 6 counts;
  // the end of the curve never does.
  RunningMedian a(kNoveltyMedianLength);
  // No window of five holds more than two non-zero steps, so each median is 0 and the novelty
  // equals the steps.
  EXPECT_EQ(changeFrames(withSteps({0.0, 0.0, 0.08, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0, 0.9}), a), std::vector<Index>({6}));
}

TEST(Novelty, ShortSourcesAndBadShapes) {
  RunningMedian median(kNoveltyMedianLength);
  // A single frame has no successor, so the curve is empty.
  EXPECT_TRUE(noveltyCurve(RealMatrix::Zero(1, 1), median).empty());
  EXPECT_TRUE(changeFrames(RealMatrix::Zero(1, 1), median).empty());
  EXPECT_EQ(noveltyCurve(withSteps({0.6}), median).size(), 1u);
  RunningMedian fresh(kNoveltyMedianLength);
  // Three frames give a curve of two values, and both are ends, which cannot be peaks.
  EXPECT_TRUE(changeFrames(withSteps({0.6, 0.0}), fresh).empty());
  EXPECT_THROW(noveltyCurve(RealMatrix::Zero(3, 2), median), std::invalid_argument);
}

} // namespace
} // namespace veltra::algorithm
