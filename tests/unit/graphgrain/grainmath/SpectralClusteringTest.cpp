#include "clients/graphgrain/SpectralClustering.hpp"

#include "algorithm/Parallel.hpp"
#include "clients/graphgrain/GraphComponents.hpp"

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

// Frames in groups (listed by `group`, in any order): distances drawn from
// `inside` within a group, from `between` across groups; symmetric, zero
// diagonal. A negative group is a stray frame, far from every other frame.
RealMatrix distancesOfGroups(const std::vector<int>& group, unsigned seed, std::pair<double, double> inside,
                             std::pair<double, double> between) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> near(inside.first, inside.second), far(between.first, between.second);
  const Index T = static_cast<Index>(group.size());
  RealMatrix d = RealMatrix::Zero(T, T);
  for (Index i = 0; i < T; ++i)
    for (Index j = 0; j < i; ++j) d(i, j) = d(j, i) = group[i] == group[j] && group[i] >= 0 ? near(rng) : far(rng);
  return d;
}

// Below the affinity radius inside a group, above it between groups.
RealMatrix groupedDistances(const std::vector<int>& group, unsigned seed) {
  return distancesOfGroups(group, seed, {0.02, 0.22}, {0.3, 0.8});
}

// Frames of steady sounds, as held tones give them: nearly equal inside a
// group, far apart between groups. Such groups have near-complete affinity
// graphs, whose nonzero eigenvalues crowd around 1.
RealMatrix steadyGroupDistances(const std::vector<int>& group, unsigned seed) {
  return distancesOfGroups(group, seed, {0.001, 0.02}, {0.5, 0.8});
}

std::vector<int> runsOf(const std::vector<int>& sizes) {
  std::vector<int> group;
  for (std::size_t g = 0; g < sizes.size(); ++g) group.insert(group.end(), sizes[g], static_cast<int>(g));
  return group;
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
    const SparseMatrix fromDoubles = normalisedLaplacian(d).lower;
    const SparseMatrix fromFloats = normalisedLaplacian(FrameDistances(d)).lower;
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
    if (group[i] < 0) continue;  // a stray frame may join any cluster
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
    const SparseMatrix lower = normalisedLaplacian(d).lower;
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
  const Eigenpairs pairs = smallestEigenpairs(normalisedLaplacian(d).lower, nev, ncv);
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

// Separate groups of steady frames: the eigenvalue 0 is repeated once per
// group, and the solver started from all ones alone returns a single vector
// of that space, so the next column followed small differences inside the
// groups and cut them into stripes. Every group must come out whole, from
// many k-means starts, with stray frames beside them.
TEST(SpectralClustering, SeparateSteadyGroupsComeOutWhole) {
  struct Case {
    std::vector<int> sizes;
    Index clusters;
  };
  const Case cases[] = {{{30, 30}, 2}, {{10, 30}, 2}, {{45, 70}, 2}, {{40, 40, 40}, 3}, {{25, 12, 30, 20}, 4}};
  unsigned seed = 40;
  for (const Case& c : cases) {
    std::vector<int> group = runsOf(c.sizes);
    group.insert(group.begin() + c.sizes[0] / 2, -1);  // a frame that matches none
    group.insert(group.end(), {-1, -1});
    const RealMatrix d = steadyGroupDistances(group, ++seed);
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(testing::Message() << "groups " << testing::PrintToString(c.sizes) << " run " << run);
      KMeans kmeans;
      veltra::test::CoutCapture capture;
      const std::vector<std::int64_t> labels = spectralClustering(d, c.clusters, kmeans);
      expectGroupsSeparated(labels, group);
      EXPECT_EQ(capture.countLines("Warning: empty cluster"), 0);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// The spectrum the embedding is made of: the parts of at least ten frames
// contribute their exact eigenvalue-0 vectors, largest first; stray frames
// contribute none; the solver's pairs after them are eigenpairs of
// L orthogonal to every part's vector, and agree with a dense solver.
TEST(SpectralClustering, EigenpairsHoldEveryLargePartsExactVectorFirst) {
  std::vector<int> group = runsOf({15, 40, 25});
  group.insert(group.end(), {-1, -2});
  RealMatrix d = groupedDistances(group, 7);
  const Index T = d.rows();
  d(T - 1, 3) = d(3, T - 1) = 0.1;  // the last stray frame joins group 0, the other stays alone

  const NormalisedLaplacian laplacian = normalisedLaplacian(d);
  const GraphComponents parts = connectedComponents(laplacian.lower);
  ASSERT_EQ(parts.count(), 4);
  const Index nev = 6, ncv = 13;
  const Eigenpairs pairs = laplacianEigenpairs(laplacian, nev, ncv);
  ASSERT_EQ(pairs.values.size(), nev);
  EXPECT_EQ(pairs.values.head(3), RealVector::Zero(3));

  // Columns 0, 1, 2: the groups of 40, 25 and 16 frames (group 0 and its
  // stray frame), each sqrt(degree) on its part scaled to unit length.
  const Eigen::MatrixXd L = denseLaplacian(d);
  const int order[3] = {1, 2, 0};
  for (int c = 0; c < 3; ++c) {
    const auto member = std::find(group.begin(), group.end(), order[c]) - group.begin();
    RealVector expected = RealVector::Zero(T);
    for (Index i = 0; i < T; ++i)
      if (parts.componentOf[i] == parts.componentOf[static_cast<std::size_t>(member)])
        expected[i] = std::sqrt(laplacian.degrees[i]);
    expected.normalize();
    EXPECT_LT((pairs.vectors.col(c) - expected).norm(), 1e-14) << "column " << c;
    EXPECT_LT((L * pairs.vectors.col(c)).norm(), 1e-12) << "column " << c;
  }
  // The rest: the smallest eigenvalues of L once the four zeros are gone.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(L);
  for (Index i = 3; i < nev; ++i) {
    EXPECT_NEAR(pairs.values[i], dense.eigenvalues()[i + 1], 1e-6) << i;
    const Eigen::VectorXd v = pairs.vectors.col(i);
    EXPECT_LT((L * v - pairs.values[i] * v).norm(), 1e-3) << i;
    EXPECT_LT((pairs.vectors.leftCols(3).transpose() * v).norm(), 1e-4) << i;  // as converged
  }
  EXPECT_TRUE((pairs.vectors.transpose() * pairs.vectors).isIdentity(1e-4));
}

// Frames that are all far apart: every part is a single frame, no vector is
// known, and the solver sees only the shift; the clustering still labels
// every frame.
TEST(SpectralClustering, AGraphOfLoneFramesStillGetsLabels) {
  const std::vector<int> group(40, -1);
  const RealMatrix d = steadyGroupDistances(group, 3);
  KMeans kmeans;
  veltra::test::CoutCapture quiet;
  const std::vector<std::int64_t> labels = spectralClustering(d, 3, kmeans);
  ASSERT_EQ(labels.size(), group.size());
  for (std::int64_t l : labels) {
    EXPECT_GE(l, 0);
    EXPECT_LT(l, 3);
  }
}

TEST(GraphComponents, PartsOfThePatternNumberedByTheirLowestFrame) {
  struct Case {
    const char* what;
    Index frames;
    std::vector<std::pair<int, int>> links;  // (row, column), row >= column
    std::vector<std::int32_t> componentOf;
    std::vector<std::int32_t> largestFirst;
  };
  const Case cases[] = {
      {"no links", 3, {}, {0, 1, 2}, {0, 1, 2}},
      {"a chain", 4, {{1, 0}, {2, 1}, {3, 2}}, {0, 0, 0, 0}, {0}},
      {"joined late through a high frame", 5, {{4, 0}, {3, 1}, {4, 3}}, {0, 0, 1, 0, 0}, {0, 1}},
      {"equal sizes keep their order", 6, {{5, 1}, {3, 2}, {4, 0}}, {0, 1, 2, 2, 0, 1}, {0, 1, 2}},
      {"the diagonal links nothing", 2, {{0, 0}, {1, 1}}, {0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparseMatrix lower(c.frames, c.frames);
    std::vector<Eigen::Triplet<double, std::int32_t>> entries;
    for (const auto& [i, j] : c.links) entries.emplace_back(i, j, 1.0);
    lower.setFromTriplets(entries.begin(), entries.end());
    const GraphComponents parts = connectedComponents(lower);
    EXPECT_EQ(parts.componentOf, c.componentOf);
    EXPECT_EQ(parts.largestFirst(), c.largestFirst);
    Index total = 0;
    for (Index size : parts.sizes) total += size;
    EXPECT_EQ(total, c.frames);
  }
}

TEST(SpectralClustering, AutomaticCountFindsTheSeparateParts) {
  // Three separate groups, random inside (eigenvalues spread) or steady
  // (eigenvalues crowded near 1): the first largest gap among the 51 smallest
  // eigenvalues of the dense spectrum (the last one left out) follows the
  // three zeros, and three clusters carry the groups.
  struct Case {
    const char* what;
    std::vector<int> group;
    RealMatrix distances;
  };
  const std::vector<int> shuffled = shuffledGroups({35, 40, 45}, 21);
  const std::vector<int> runs = runsOf({40, 30, 50});
  const Case cases[] = {{"random inside", shuffled, groupedDistances(shuffled, 22)},
                        {"steady inside", runs, steadyGroupDistances(runs, 23)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(denseLaplacian(c.distances));
    Index J = 0;
    for (Index j = 1; j <= 48; ++j)
      if (dense.eigenvalues()[j + 1] - dense.eigenvalues()[j] > dense.eigenvalues()[J + 1] - dense.eigenvalues()[J])
        J = j;
    ASSERT_EQ(J, 2);
    for (int run = 0; run < 3; ++run) {
      KMeans kmeans;
      veltra::test::CoutCapture quiet;
      const std::vector<std::int64_t> labels = spectralClustering(c.distances, 0, kmeans);
      EXPECT_EQ(kmeans.k(), 3);
      EXPECT_EQ(kmeans.dims(), 3);
      expectGroupsSeparated(labels, c.group);
    }
  }
}

// More separate parts than the automatic count can hold: every eigenvalue is
// 0, the count is the most allowed, and the largest parts (the first ones,
// sizes being equal) keep a cluster each.
TEST(SpectralClustering, MorePartsThanTheAutomaticCountHolds) {
  const std::vector<int> group = runsOf(std::vector<int>(60, 12));
  const RealMatrix d = steadyGroupDistances(group, 31);
  KMeans kmeans;
  veltra::test::CoutCapture quiet;
  const std::vector<std::int64_t> labels = spectralClustering(d, 0, kmeans);
  EXPECT_EQ(kmeans.k(), kMaxAutomaticClusters);
  std::vector<int> first50(group.begin(), group.begin() + 50 * 12);
  expectGroupsSeparated(std::vector<std::int64_t>(labels.begin(), labels.begin() + 50 * 12), first50);
}

TEST(SpectralClustering, AutomaticCountFromGivenEigenvalues) {
  struct Case {
    std::vector<double> values;
    Index maxCount, expected;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0, 0.9, 1.0, 1.05}, 50, 3},       // three parts: the values below the gap
      {{0.0, 0.1, 0.5, 0.6, 0.65}, 50, 2},            // largest gap after the second value
      {{0.0, 0.01, 0.02, 0.5, 0.51, 2.0}, 50, 3},     // the last gap is not considered
      {{0.0, 0.25, 0.5, 0.75, 0.875}, 50, 2},         // equal gaps: the first; never below 2
      {{0.0, 0.7}, 50, 2},                            // two values: no gap to read
      {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.9, 1.0}, 5, 5},  // capped by the working count
      {{0.0, 0.0, 0.0, 0.0, 0.0}, 4, 4},               // no gap: more parts than values
      {{0.0, 0.0, 0.0, 0.0, 0.0}, 50, 5},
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
      EXPECT_NO_THROW(smallestEigenpairs(normalisedLaplacian(d).lower, nev, ncv));
      const std::vector<std::int64_t> labels = spectralClustering(d, c.clusters, kmeans);
      ASSERT_EQ(static_cast<Index>(labels.size()), c.frames);
      for (std::int64_t l : labels) {
        EXPECT_GE(l, 0);
        EXPECT_LT(l, kmeans.k());
      }
    } else {
      // The solver itself refuses these sizes, and so does the clustering, with a
      // message that says what to do.
      EXPECT_THROW(smallestEigenpairs(normalisedLaplacian(d).lower, nev, ncv), std::invalid_argument);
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

// Every step, and the labels, are the same bits whatever the number of
// threads: on separate groups (the solver on the shifted operator) and on
// one graph whose distances are full of ties. The sizes give every step
// several chunks.
TEST(SpectralClusteringThreads, TheSameBitsForOneTwoAndSevenThreads) {
  struct Case {
    const char* what;
    RealMatrix distances;
  };
  RealMatrix ties = randomDistances(2100, 5);
  ties = (ties.array() * 50.0).floor() / 50.0;  // about 40 distinct values
  ties.diagonal().setZero();
  const Case cases[] = {{"separate groups", groupedDistances(shuffledGroups({700, 500, 450, 300, 150}, 4), 5)},
                        {"ties", ties}};
  struct Run {
    SparseMatrix lower;
    RealVector degrees;
    Eigenpairs pairs;
    RealMatrix means;
    std::vector<std::int32_t> assignments;
  };
  const auto same = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(*a.data()) * a.size()) == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameDistances distances(c.distances);
    std::vector<std::int32_t> start;
    std::vector<Run> runs;
    for (const Index threads : {1, 2, 7}) {
      algorithm::setAnalysisThreadCount(threads);
      Run run;
      NormalisedLaplacian laplacian = normalisedLaplacian(distances);
      run.pairs = laplacianEigenpairs(laplacian, 11, 23);
      const RealRowMatrix embedding = unitRowEmbedding(run.pairs.vectors, 10);
      if (start.empty()) start = seededStart(embedding, 10);
      KMeans kmeans;
      veltra::test::CoutCapture quiet;
      kmeans.train(embedding, 10, kClusteringIterations, start);
      run.lower = std::move(laplacian.lower);
      run.degrees = std::move(laplacian.degrees);
      run.means = kmeans.means();
      run.assignments = kmeans.assignments();
      runs.push_back(std::move(run));
    }
    algorithm::setAnalysisThreadCount(0);
    ASSERT_EQ(runs[0].pairs.values.size(), 11);
    for (std::size_t r = 1; r < runs.size(); ++r) {
      SCOPED_TRACE(testing::Message() << "run " << r);
      const SparseMatrix &a = runs[0].lower, &b = runs[r].lower;
      EXPECT_TRUE(a.nonZeros() == b.nonZeros() &&
                  std::memcmp(a.outerIndexPtr(), b.outerIndexPtr(), sizeof(std::int32_t) * (a.cols() + 1)) == 0 &&
                  std::memcmp(a.innerIndexPtr(), b.innerIndexPtr(), sizeof(std::int32_t) * a.nonZeros()) == 0 &&
                  std::memcmp(a.valuePtr(), b.valuePtr(), sizeof(double) * a.nonZeros()) == 0);
      EXPECT_TRUE(same(runs[0].degrees, runs[r].degrees));
      EXPECT_TRUE(same(runs[0].pairs.values, runs[r].pairs.values));
      EXPECT_TRUE(same(runs[0].pairs.vectors, runs[r].pairs.vectors));
      EXPECT_TRUE(same(runs[0].means, runs[r].means));
      EXPECT_EQ(runs[0].assignments, runs[r].assignments);
    }
  }
}

TEST(SpectralClusteringThreads, ReportsProgressWithinItsRangeAndStopsWhenCancelled) {
  const RealMatrix d = groupedDistances(shuffledGroups({300, 200}, 8), 9);
  const FrameDistances distances(d);
  {
    algorithm::AnalysisControl control;
    const algorithm::AnalysisControlScope scope(control);
    KMeans kmeans;
    veltra::test::CoutCapture quiet;
    spectralClustering(distances, 2, kmeans, {0.25f, 0.75f});
    EXPECT_FLOAT_EQ(control.progress(), 0.75f);
  }
  {
    algorithm::AnalysisControl control;
    control.cancel();
    const algorithm::AnalysisControlScope scope(control);
    KMeans kmeans;
    EXPECT_THROW(spectralClustering(distances, 2, kmeans, {0.25f, 0.75f}), algorithm::AnalysisCancelled);
    EXPECT_LT(control.progress(), 0.75f);
  }
}

} // namespace
} // namespace veltra::client::graphgrain
