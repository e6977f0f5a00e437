#include "clients/graphgrain/KMeans.hpp"

#include "algorithm/DataSet.hpp"
#include "tests/unit/support/CoutCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace veltra::client::graphgrain {
namespace {

const std::string kWarning = "Warning: empty cluster";

// k-means exactly as the procedure reads, with plain containers: each cluster
// collects its own points, distances are computed coordinate by coordinate.
struct ReferenceKMeans {
  std::vector<std::vector<double>> means;
  std::vector<bool> empty;
  std::vector<int> assignments;
  int warnings = 0;
  int passes = 0;

  void train(const std::vector<std::vector<double>>& points, int k, int maxIterations, std::vector<int> start) {
    const std::size_t d = points.empty() ? 0 : points[0].size();
    means.assign(k, std::vector<double>(d, 0.0));
    empty.assign(k, false);
    assignments = start;
    for (int pass = 0; pass < maxIterations; ++pass) {
      ++passes;
      for (int c = 0; c < k; ++c) {
        if (empty[c]) continue;
        std::vector<const std::vector<double>*> members;
        for (std::size_t p = 0; p < points.size(); ++p)
          if (assignments[p] == c) members.push_back(&points[p]);
        if (members.empty()) {
          ++warnings;
          empty[c] = true;
          continue;
        }
        for (std::size_t j = 0; j < d; ++j) {
          double sum = 0.0;
          for (const auto* m : members) sum += (*m)[j];
          means[c][j] = sum / static_cast<double>(members.size());
        }
      }
      std::vector<int> next(points.size());
      long change = 0;
      for (std::size_t p = 0; p < points.size(); ++p) {
        int best = 0;
        double bestDistance = 0.0;
        for (int c = 0; c < k; ++c) {
          double sum = 0.0;
          for (std::size_t j = 0; j < d; ++j) sum += (points[p][j] - means[c][j]) * (points[p][j] - means[c][j]);
          const double distance = std::sqrt(sum);
          if (c == 0 || distance < bestDistance) {
            best = c;
            bestDistance = distance;
          }
        }
        next[p] = best;
        change += std::abs(best - assignments[p]);
      }
      if (change == 0) break;
      assignments = next;
    }
  }
};

RealRowMatrix toMatrix(const std::vector<std::vector<double>>& points) {
  RealRowMatrix m(static_cast<Index>(points.size()), points.empty() ? 0 : static_cast<Index>(points[0].size()));
  for (Index i = 0; i < m.rows(); ++i)
    for (Index j = 0; j < m.cols(); ++j) m(i, j) = points[i][j];
  return m;
}

void expectSameAsReference(const KMeans& km, const ReferenceKMeans& ref, int warnings) {
  ASSERT_EQ(km.assignments().size(), ref.assignments.size());
  for (std::size_t p = 0; p < ref.assignments.size(); ++p) EXPECT_EQ(km.assignments()[p], ref.assignments[p]) << p;
  for (Index c = 0; c < km.k(); ++c) {
    EXPECT_EQ(km.emptyFlags()[c], ref.empty[c]) << "cluster " << c;
    for (Index j = 0; j < km.dims(); ++j) EXPECT_NEAR(km.means()(c, j), ref.means[c][j], 1e-12);
  }
  EXPECT_EQ(warnings, ref.warnings);
  EXPECT_TRUE(km.trained());
}

// Random clouds around a few centres, with random start assignments that leave
// some clusters empty when k is large for the number of points.
TEST(KMeans, MatchesAPlainReferenceFromTheSameStart) {
  struct Case {
    int points, dims, k, centres, iterations;
    unsigned seed;
  };
  const Case cases[] = {
      {40, 2, 3, 3, 100, 1}, {60, 5, 6, 4, 100, 2}, {7, 3, 6, 2, 100, 3},
      {25, 1, 4, 2, 3, 4},   {30, 4, 10, 3, 100, 5}, {1, 2, 3, 1, 100, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    std::mt19937 rng(c.seed);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::uniform_real_distribution<double> place(-5.0, 5.0);
    std::vector<std::vector<double>> centres(c.centres, std::vector<double>(c.dims));
    for (auto& centre : centres)
      for (double& v : centre) v = place(rng);
    std::vector<std::vector<double>> points(c.points, std::vector<double>(c.dims));
    for (int p = 0; p < c.points; ++p)
      for (int j = 0; j < c.dims; ++j) points[p][j] = centres[p % c.centres][j] + noise(rng);
    std::uniform_int_distribution<int> cluster(0, c.k - 1);
    std::vector<std::int32_t> start(c.points);
    for (auto& s : start) s = cluster(rng);

    ReferenceKMeans ref;
    ref.train(points, c.k, c.iterations, std::vector<int>(start.begin(), start.end()));
    KMeans km;
    veltra::test::CoutCapture capture;
    km.train(toMatrix(points), c.k, c.iterations, start);
    expectSameAsReference(km, ref, capture.countLines(kWarning));
  }
}

TEST(KMeans, EmptyClusterIsReportedOnceFrozenAtZeroAndNeitherStallsTheOthersNorRefusesPoints) {
  // Cluster 1 is empty from the start: it is reported and frozen at zero, and
  // cluster 2 after it still takes its mean in the same pass (a stale zero
  // mean there would tie with cluster 1's and hand cluster 1 the lower
  // points, emptying cluster 2 in turn). The point near the origin joins the
  // frozen cluster, whose mean is nearest.
  const std::vector<std::vector<double>> points = {{10, 10}, {10, 10}, {10, 10}, {-10, -10},
                                                   {-10, -10}, {-10, -10}, {0.1, 0}};
  const std::vector<std::int32_t> start = {0, 0, 0, 2, 2, 2, 0};
  KMeans km;
  veltra::test::CoutCapture capture;
  km.train(toMatrix(points), 3, 100, start);
  EXPECT_EQ(capture.text(), kWarning + "\n");
  EXPECT_EQ(km.assignments(), (std::vector<std::int32_t>{0, 0, 0, 2, 2, 2, 1}));
  EXPECT_EQ(km.emptyFlags(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(km.means().row(0), (Eigen::RowVector2d(10, 10)));
  EXPECT_TRUE(km.means().row(1).isZero(0.0));
  EXPECT_EQ(km.means().row(2), (Eigen::RowVector2d(-10, -10)));
}

TEST(KMeans, ClusterThatStaysEmptyOverManyPassesIsReportedOnce) {
  // Two clusters settle over several passes while the last one, far from every
  // point, never gets a member.
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 10; ++i) points.push_back({100.0 + i});
  const std::vector<std::int32_t> start = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
  ReferenceKMeans ref;
  ref.train(points, 3, 100, std::vector<int>(start.begin(), start.end()));
  ASSERT_GE(ref.passes, 3);
  KMeans km;
  veltra::test::CoutCapture capture;
  km.train(toMatrix(points), 3, 100, start);
  EXPECT_EQ(capture.countLines(kWarning), 1);
  EXPECT_EQ(km.assignments(), (std::vector<std::int32_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(km.emptyFlags(), (std::vector<bool>{false, false, true}));
}

TEST(KMeans, SeededStartGivesEveryGroupItsOwnCluster) {
  // Groups of coinciding points, far apart and of very different sizes: once a
  // group holds a seed its points weigh nothing, so every group gets exactly
  // one seed whatever the draws; a random start by point would leave the tiny
  // groups without a cluster of their own most of the time.
  const std::vector<int> sizes = {1, 60, 3, 200, 12};
  std::vector<std::vector<double>> points;
  std::vector<int> group;
  for (std::size_t g = 0; g < sizes.size(); ++g)
    for (int i = 0; i < sizes[g]; ++i) {
      points.push_back({10.0 * static_cast<double>(g), g % 2 ? 5.0 : -5.0, 1.0});
      group.push_back(static_cast<int>(g));
    }
  const RealRowMatrix m = toMatrix(points);
  const Index k = static_cast<Index>(sizes.size());
  for (int draw = 0; draw < 20; ++draw) {
    SCOPED_TRACE(testing::Message() << "draw " << draw);
    const std::vector<std::int32_t> start = seededStart(m, k);
    std::vector<int> clusterOfGroup(sizes.size(), -1), groupOfCluster(static_cast<std::size_t>(k), -1);
    for (std::size_t p = 0; p < start.size(); ++p) {
      ASSERT_GE(start[p], 0);
      ASSERT_LT(start[p], k);
      int& c = clusterOfGroup[static_cast<std::size_t>(group[p])];
      if (c < 0) c = start[p];
      ASSERT_EQ(c, start[p]) << "a group split at the start";
      int& g = groupOfCluster[static_cast<std::size_t>(start[p])];
      if (g < 0) g = group[p];
      ASSERT_EQ(g, group[p]) << "two groups share a start cluster";
    }
  }
  // Training from it finds the groups and never meets an empty cluster.
  KMeans km;
  veltra::test::CoutCapture capture;
  km.train(m, k, 100);
  EXPECT_EQ(capture.countLines(kWarning), 0);
  for (std::size_t p = 1; p < group.size(); ++p)
    EXPECT_EQ(km.assignments()[p] == km.assignments()[p - 1], group[p] == group[p - 1]) << p;

  // More clusters than distinct points: the seeds repeat, and the clusters
  // left without points are reported and frozen.
  const RealRowMatrix two = toMatrix({{0.0, 1.0}, {0.0, 1.0}, {3.0, 1.0}});
  km.train(two, 3, 100);
  EXPECT_EQ(km.assignments()[0], km.assignments()[1]);
  EXPECT_NE(km.assignments()[0], km.assignments()[2]);
  EXPECT_EQ(capture.countLines(kWarning), 1);
}

TEST(KMeans, RefusesBadSizes) {
  KMeans km;
  const RealRowMatrix points = RealRowMatrix::Zero(3, 2);
  EXPECT_THROW(km.train(points, 0, 10), std::invalid_argument);
  EXPECT_THROW(km.train(points, 2, -1), std::invalid_argument);
  EXPECT_THROW(km.train(points, 2, 10, {0, 1}), std::invalid_argument);
  EXPECT_THROW(km.train(points, 2, 10, {0, 2, 1}), std::invalid_argument);
}

} // namespace
} // namespace veltra::client::graphgrain
