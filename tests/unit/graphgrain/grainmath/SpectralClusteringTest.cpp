#include "clients/graphgrain/SpectralClustering.hpp"

#include "tests/unit/support/CoutCapture.hpp"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace veltra::client::graphgrain {
namespace {

// Frames in groups (listed by `group`, in any order): distances below the
// affinity radius inside a group, above it between groups; symmetric, zero
// diagonal.
RealMatrix groupedDistances(const std::vector<int>& group, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> inside(0.02, 0.22), between(0.3, 0.8);
  const Index T = static_cast<Index>(group.size());
  RealMatrix d = RealMatrix::Zero(T, T);
  for (Index i = 0; i < T; ++i)
    for (Index j = 0; j < i; ++j) d(i, j) = d(j, i) = group[i] == group[j] ? inside(rng) : between(rng);
  return d;
}

std::vector<int> shuffledGroups(const std::vector<int>& sizes, unsigned seed) {
  std::vector<int> group;
  for (std::size_t g = 0; g < sizes.size(); ++g) group.insert(group.end(), sizes[g], static_cast<int>(g));
  std::mt19937 rng(seed);
  std::shuffle(group.begin(), group.end(), rng);
  return group;
}

// Random distances in [0, 0.83] (about a third within the radius).
RealMatrix randomDistances(Index T, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 0.83);
  RealMatrix d = RealMatrix::Zero(T, T);
  for (Index i = 0; i < T; ++i)
    for (Index j = 0; j < i; ++j) d(i, j) = d(j, i) = u(rng);
  return d;
}

// The normalised Laplacian written out densely, step by step.
Eigen::MatrixXd denseLaplacian(const RealMatrix& distances) {
  const Index T = distances.rows();
  Eigen::MatrixXd V = (distances.array() < 0.25).cast<double>().matrix();
  Eigen::MatrixXd W = ((1.0 - distances.array()) * V.array()).matrix();
  Eigen::VectorXd s = W.rowwise().sum().cwiseSqrt().cwiseInverse();
  return Eigen::MatrixXd::Identity(T, T) - s.asDiagonal() * W * s.asDiagonal();
}

// The float distances of a model, with pairs right on the radius and on
// values just beside it, give the Laplacian of the doubles bit for bit: the
// same pattern, the same values, so the same eigenpairs and labels.
TEST(SpectralClusteringLaplacian, FromFloatsWithExactPairsEqualsTheOneFromDoublesBitForBit) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    RealMatrix d = randomDistances(60, seed);
    d(7, 3) = d(3, 7) = kAffinityRadius;                          // not linked
    d(8, 3) = d(3, 8) = std::nextafter(kAffinityRadius, 0.0);     // linked
    d(9, 3) = d(3, 9) = 0.1;                                      // not a float
    d(10, 4) = d(4, 10) = d(11, 4) = d(4, 11) = 0.2;              // equal pairs
    const SparseMatrix fromDoubles = normalisedLaplacianLower(d);
    const SparseMatrix fromFloats = normalisedLaplacianLower(FrameDistances(d));
    ASSERT_EQ(fromFloats.nonZeros(), fromDoubles.nonZeros()) << "seed " << seed;
    for (Index j = 0; j < d.cols(); ++j) {
      SparseMatrix::InnerIterator a(fromDoubles, j), b(fromFloats, j);
      for (; a && b; ++a, ++b) {
        ASSERT_EQ(a.row(), b.row()) << "column " << j;
        ASSERT_EQ(std::memcmp(&a.valueRef(), &b.valueRef(), sizeof(double)), 0) << a.row() << ", " << j;
      }
      ASSERT_FALSE(a || b) << "column " << j;
    }
  }
  // The refusals are the same too.
  KMeans kmeans;
  EXPECT_THROW(spectralClustering(FrameDistances(randomDistances(22, 1)), 10, kmeans), std::invalid_argument);
  EXPECT_THROW(spectralClustering(FrameDistances(randomDistances(30, 1)), -1, kmeans), std::invalid_argument);
}

// Each group carries one label, and no label is shared by two groups.
void expectGroupsSeparated(const std::vector<std::int64_t>& labels, const std::vector<int>& group) {
  std::map<std::int64_t, std::set<int>> groupsOfLabel;
  std::map<int, std::set<std::int64_t>> labelsOfGroup;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    groupsOfLabel[labels[i]].insert(group[i]);
    labelsOfGroup[group[i]].insert(labels[i]);
  }
  for (const auto& [label, groups] : groupsOfLabel) EXPECT_EQ(groups.size(), 1u) << "label " << label;
  for (const auto& [g, ls] : labelsOfGroup) EXPECT_EQ(ls.size(), 1u) << "group " << g;
}

TEST(SpectralClustering, LaplacianLowerTriangleMatchesTheDenseConstruction) {
  for (Index T : {1, 2, 17, 60}) {
    RealMatrix d = randomDistances(T, static_cast<unsigned>(T));
    if (T > 3) d(3, 1) = d(1, 3) = 0.25;  // exactly on the radius: not linked
    const SparseMatrix lower = normalisedLaplacianLower(d);
    const Eigen::MatrixXd reference = denseLaplacian(d);
    const Eigen::MatrixXd got(lower);
    EXPECT_TRUE(got.isApprox(Eigen::MatrixXd(reference.triangularView<Eigen::Lower>()), 1e-14)) << "T " << T;
    for (int j = 0; j < lower.outerSize(); ++j)
      for (SparseMatrix::InnerIterator it(lower, j); it; ++it) {
        EXPECT_GE(it.row(), j);  // nothing stored above the diagonal
        if (it.row() != j) {
          EXPECT_NE(it.value(), 0.0);  // only linked frames are stored
        }
      }
  }
}

TEST(SpectralClustering, EigenpairsAgreeWithADenseSolver) {
  const RealMatrix d = groupedDistances(shuffledGroups({15, 20, 25}, 3), 4);
  const Index T = d.rows();
  const Index nev = 6, ncv = 13;
  const Eigenpairs pairs = smallestEigenpairs(normalisedLaplacianLower(d), nev, ncv);
  ASSERT_EQ(pairs.values.size(), nev);
  ASSERT_EQ(pairs.vectors.rows(), T);
  ASSERT_EQ(pairs.vectors.cols(), nev);

  const Eigen::MatrixXd L = denseLaplacian(d);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(L);  // ascending
  for (Index i = 0; i < nev; ++i) {
    EXPECT_NEAR(pairs.values[i], dense.eigenvalues()[i], 1e-6) << i;
    const Eigen::VectorXd v = pairs.vectors.col(i);
    EXPECT_NEAR(v.norm(), 1.0, 1e-9);
    EXPECT_LT((L * v - pairs.values[i] * v).norm(), 1e-3) << i;
  }
  // Three components: three eigenvalues at zero.
  EXPECT_NEAR(pairs.values[2], 0.0, 1e-8);
  EXPECT_GT(pairs.values[3], 0.1);
}

// Two connected components of realistic size. Each case runs three times, so
// from three different points of the rand sequence (the k-means start).
TEST(SpectralClustering, SeparatedGroupsGetOneLabelEach) {
  const std::vector<std::vector<int>> cases = {{45, 70}, {60, 41}, {33, 52}};
  unsigned seed = 10;
  for (const std::vector<int>& sizes : cases) {
    const std::vector<int> group = shuffledGroups(sizes, ++seed);
    const RealMatrix d = groupedDistances(group, ++seed);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(testing::Message() << "groups " << sizes[0] << "/" << sizes[1] << " run " << run);
      KMeans kmeans;
      veltra::test::CoutCapture quiet;
      const std::vector<std::int64_t> labels = spectralClustering(d, 2, kmeans);
      ASSERT_EQ(labels.size(), group.size());
      EXPECT_EQ(kmeans.k(), 2);
      EXPECT_EQ(kmeans.dims(), 2);
      EXPECT_TRUE(kmeans.trained());
      for (std::int64_t l : labels) {
        EXPECT_GE(l, 0);
        EXPECT_LT(l, 2);
      }
      expectGroupsSeparated(labels, group);
    }
  }
}

TEST(SpectralClustering, AutomaticCountFollowsTheLargestEigenvalueGap) {
  const std::vector<int> group = shuffledGroups({35, 40, 45}, 21);
  const RealMatrix d = groupedDistances(group, 22);
  KMeans kmeans;
  veltra::test::CoutCapture quiet;
  const std::vector<std::int64_t> labels = spectralClustering(d, 0, kmeans);

  // Reference count from the dense spectrum: gaps among the 51 smallest
  // eigenvalues, the last one left out.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(denseLaplacian(d));
  Index J = 0;
  for (Index j = 1; j <= 48; ++j)
    if (dense.eigenvalues()[j + 1] - dense.eigenvalues()[j] > dense.eigenvalues()[J + 1] - dense.eigenvalues()[J]) J = j;
  ASSERT_EQ(J, 2);  // three components
  EXPECT_EQ(kmeans.k(), std::min<Index>(50, 2 * J + 2));
  EXPECT_EQ(kmeans.dims(), kmeans.k());
  ASSERT_EQ(labels.size(), group.size());
  for (std::int64_t l : labels) {
    EXPECT_GE(l, 0);
    EXPECT_LT(l, kmeans.k());
  }
}

TEST(SpectralClustering, AutomaticCountFromGivenEigenvalues) {
  struct Case {
    std::vector<double> values;
    Index maxCount, expected;
  };
  const Case cases[] = {
      {{0.0, 0.1, 0.5, 0.6, 0.65}, 50, 4},   // largest gap after the second value
      {{0.0, 0.25, 0.5, 0.75, 0.875}, 50, 2},  // equal gaps: the first
      {{0.0, 0.125, 0.5, 2.0}, 50, 4},         // the last gap is not considered
      {{0.0, 0.7}, 50, 2},                   // two values: no gap to read
      {{0.0, 0.0, 0.0, 0.0, 0.9, 1.0}, 5, 5},  // capped by the working count
  };
  for (const Case& c : cases) {
    const RealVector v = Eigen::Map<const RealVector>(c.values.data(), static_cast<Index>(c.values.size()));
    EXPECT_EQ(automaticClusterCount(v, c.maxCount), c.expected) << v.transpose();
  }
}

TEST(SpectralClustering, SolverAcceptsOnlyLargeEnoughSources) {
  struct Case {
    Index clusters, frames;
    bool accepted;
  };
  const Case cases[] = {{10, 23, true}, {10, 22, false}, {0, 103, true}, {0, 102, false},
                        {2, 7, true},   {2, 6, false},   {50, 103, true}, {50, 102, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "c " << c.clusters << " T " << c.frames);
    const RealMatrix d = randomDistances(c.frames, static_cast<unsigned>(c.frames));
    const Index nev = (c.clusters >= 1 ? c.clusters : std::min<Index>(c.frames, 50)) + 1;
    const Index ncv = std::max<Index>(2 * nev + 1, std::lround(std::sqrt(double(c.frames))));
    KMeans kmeans;
    veltra::test::CoutCapture quiet;
    if (c.accepted) {
      EXPECT_EQ(minimumFramesForClustering(c.clusters), c.frames);
      EXPECT_NO_THROW(smallestEigenpairs(normalisedLaplacianLower(d), nev, ncv));
      const std::vector<std::int64_t> labels = spectralClustering(d, c.clusters, kmeans);
      ASSERT_EQ(static_cast<Index>(labels.size()), c.frames);
      for (std::int64_t l : labels) {
        EXPECT_GE(l, 0);
        EXPECT_LT(l, kmeans.k());
      }
    } else {
      // The solver itself refuses these sizes, and so does the clustering, with a
      // message that says what to do.
      EXPECT_THROW(smallestEigenpairs(normalisedLaplacianLower(d), nev, ncv), std::invalid_argument);
      try {
        spectralClustering(d, c.clusters, kmeans);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(std::to_string(c.frames + 1)), std::string::npos) << message;
        EXPECT_NE(message.find("fewer clusters"), std::string::npos) << message;
        EXPECT_NE(message.find("longer source"), std::string::npos) << message;
      }
    }
  }
  KMeans kmeans;
  EXPECT_THROW(spectralClustering(RealMatrix::Zero(0, 0), 2, kmeans), std::invalid_argument);
  EXPECT_THROW(spectralClustering(RealMatrix::Zero(30, 29), 2, kmeans), std::invalid_argument);
  EXPECT_THROW(spectralClustering(randomDistances(30, 1), -1, kmeans), std::invalid_argument);
}

TEST(SpectralClustering, SmallClustersJoinTheNearestMean) {
  // Means on a line: cluster c at position x[c]. Labels start as the assignments.
  struct Case {
    const char* what;
    std::vector<int> members;  // per cluster, from the k-means assignments
    std::vector<double> x;
    std::vector<std::int64_t> expected;  // final label per cluster's members
  };
  const Case cases[] = {
      {"5 members join the nearest, 10 stay", {5, 10, 12}, {0.0, 1.0, 3.0}, {1, 1, 2}},
      {"a tie goes to the lowest index", {12, 3, 11}, {0.0, 1.0, 2.0}, {0, 0, 2}},
      {"an empty cluster is left alone but can receive", {0, 4, 20}, {1.1, 1.0, 5.0}, {0, 0, 2}},
      {"merged members follow their receiver", {4, 4, 30}, {0.0, 0.2, 9.0}, {0, 0, 2}},
      {"counts come from the assignments, not the labels", {9, 1, 30}, {0.0, 0.1, 0.15}, {2, 2, 2}},
      {"a single cluster has nowhere to go", {3}, {0.0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Index k = static_cast<Index>(c.members.size());
    RealMatrix means = RealMatrix::Zero(k, 2);
    for (Index j = 0; j < k; ++j) means(j, 0) = c.x[j];
    std::vector<std::int32_t> assignments;
    for (Index j = 0; j < k; ++j) assignments.insert(assignments.end(), c.members[j], static_cast<std::int32_t>(j));
    std::vector<std::int64_t> labels(assignments.begin(), assignments.end());
    mergeSmallClusters(labels, assignments, means);
    for (std::size_t p = 0; p < labels.size(); ++p) ASSERT_EQ(labels[p], c.expected[assignments[p]]) << "point " << p;
  }
}

} // namespace
} // namespace veltra::client::graphgrain
