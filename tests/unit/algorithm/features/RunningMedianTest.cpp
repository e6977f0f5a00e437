#include "algorithm/RunningMedian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace veltra::algorithm {
namespace {

// Brute force: keep the last N values (N zeros to begin with), sort a copy
// with every NaN last, take index (N - 1) / 2.
class WindowMedian {
public:
  explicit WindowMedian(std::size_t n) : mWindow(n, 0.0) {}
  double push(double v) {
    mWindow.pop_front();
    mWindow.push_back(v);
    std::vector<double> sorted(mWindow.begin(), mWindow.end());
    std::stable_partition(sorted.begin(), sorted.end(), [](double x) { return !std::isnan(x); });
    const auto numbers = std::find_if(sorted.begin(), sorted.end(), [](double x) { return std::isnan(x); });
    std::sort(sorted.begin(), numbers);
    return sorted[(sorted.size() - 1) / 2];
  }

private:
  std::deque<double> mWindow;
};

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(RunningMedian, MatchesTheMedianOfTheLastValues) {
  std::mt19937 rng(17);
  // Few distinct values, so that ties and repeated removals are common.
  std::uniform_int_distribution<int> small(-3, 3);
  for (Index length : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE(length);
    RunningMedian median(length);
    WindowMedian reference(static_cast<std::size_t>(length));
    for (int i = 0; i < 400; ++i) {
      const double v = (i % 50 == 7) ? std::numeric_limits<double>::quiet_NaN() : 0.5 * small(rng);
      const double expected = reference.push(v);
      ASSERT_TRUE(sameValue(median.push(v), expected)) << "push " << i;
    }
  }
}

TEST(RunningMedian, StartsFromZeros) {
  RunningMedian median; // length 5
  EXPECT_EQ(median.length(), 5);
  EXPECT_EQ(median.push(4.0), 0.0);
  EXPECT_EQ(median.push(2.0), 0.0);
  EXPECT_EQ(median.push(3.0), 2.0); // the smallest of the three so far
  EXPECT_EQ(median.push(5.0), 3.0);
  EXPECT_EQ(median.push(1.0), 3.0);
  median.reset();
  EXPECT_EQ(median.push(4.0), 0.0);
  EXPECT_EQ(median.push(-1.0), 0.0);
  EXPECT_EQ(median.push(-2.0), 0.0);
  EXPECT_EQ(median.push(-3.0), -1.0);
  EXPECT_THROW(RunningMedian(0), std::invalid_argument);
}

} // namespace
} // namespace veltra::algorithm
