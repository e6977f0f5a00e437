#include "clients/graphloop/KDTree.hpp"

#include "tests/unit/graphloop/LiteralKDTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace veltra::algorithm {
namespace {

using Answer = std::vector<KDTree::Neighbour>; // ascending distance

} // namespace

void PrintTo(const KDTree::Neighbour& n, std::ostream* out) { *out << "(row " << n.row << ", " << n.distance << ")"; }

namespace {
using Query = std::vector<double>;

// The square root of the sum of squares, as the tree computes it.
double distanceOf(const PlanePoints& points, Index row, const Query& q) {
  const double dx = points(row, 0) - q[0], dy = points(row, 1) - q[1];
  return std::sqrt(dx * dx + dy * dy);
}

// Brute force: every point, kept when inside the radius, sorted by distance.
Answer bruteForce(const PlanePoints& points, const Query& q, std::size_t k, double radius) {
  Answer all;
  for (Index r = 0; r < points.rows(); ++r) {
    const double d = distanceOf(points, r, q);
    if (radius <= 0.0 || d < radius) all.push_back({r, d});
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  if (k != 0 && all.size() > k) all.resize(k);
  return all;
}

std::vector<double> distancesOf(const Answer& answer) {
  std::vector<double> d;
  for (const auto& n : answer) d.push_back(n.distance);
  return d;
}

// The same points as the literal form takes them: a DataSet, "0", "1", ...
DataSet labelled(const PlanePoints& points) {
  DataSet set(2);
  for (Index r = 0; r < points.rows(); ++r) {
    const double p[2] = {static_cast<double>(points(r, 0)), static_cast<double>(points(r, 1))};
    set.add(std::to_string(r), p);
  }
  return set;
}

// The literal tree's answer with its identifiers read back as rows.
Answer literalAnswer(const test::LiteralKDTree& tree, const Query& q, std::size_t k, double radius) {
  const DataSet found = tree.nearest(q, k, radius);
  Answer answer;
  for (Index r = 0; r < found.size(); ++r) answer.push_back({std::stoll(found.id(r)), found.row(r)(0)});
  return answer;
}

PlanePoints pointsOf(const std::vector<std::array<int, 2>>& list) {
  PlanePoints points(static_cast<Index>(list.size()), 2);
  for (std::size_t r = 0; r < list.size(); ++r) points.row(static_cast<Index>(r)) << list[r][0], list[r][1];
  return points;
}

template <class Distribution>
PlanePoints drawnPoints(std::mt19937& rng, Index n, Distribution value) {
  PlanePoints points(n, 2);
  for (Index r = 0; r < n; ++r) {
    points(r, 0) = value(rng);
    points(r, 1) = value(rng);
  }
  return points;
}

// Points on a small grid: repeated points, equal split coordinates and equal
// distances everywhere.
PlanePoints gridPoints(std::mt19937& rng, Index n, int side) {
  return drawnPoints(rng, n, std::uniform_int_distribution<int>(0, side - 1));
}

// Distinct coordinates on each axis (each a permutation of 0 .. n-1) but many
// equal distances from whole-number queries.
PlanePoints permutationPoints(std::mt19937& rng, Index n) {
  PlanePoints points(n, 2);
  for (Index axis = 0; axis < 2; ++axis) {
    std::vector<int> values(static_cast<std::size_t>(n));
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), rng);
    for (Index r = 0; r < n; ++r) points(r, axis) = values[static_cast<std::size_t>(r)];
  }
  return points;
}

// Every pair (i, j), i < j < frames, in scan order, as the loop candidates
// come: in x order, with thousands of equal coordinates.
PlanePoints allPairs(Index frames) {
  PlanePoints points(frames * (frames - 1) / 2, 2);
  Index r = 0;
  for (Index i = 0; i < frames; ++i) {
    for (Index j = i + 1; j < frames; ++j) points.row(r++) << static_cast<int>(i), static_cast<int>(j);
  }
  return points;
}

PlanePoints shuffled(const PlanePoints& points, std::mt19937& rng) {
  std::vector<Index> order(static_cast<std::size_t>(points.rows()));
  std::iota(order.begin(), order.end(), Index(0));
  std::shuffle(order.begin(), order.end(), rng);
  PlanePoints out(points.rows(), 2);
  for (Index r = 0; r < points.rows(); ++r) out.row(r) = points.row(order[static_cast<std::size_t>(r)]);
  return out;
}

TEST(KDTree, RandomPointsAgreeWithBruteForce) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> value(-1.2e6, 1.2e6);
  for (const Index n : {1, 2, 3, 10, 64, 257, 2000}) {
    const PlanePoints points = drawnPoints(rng, n, std::uniform_int_distribution<int>(-1000000, 1000000));
    const KDTree tree(points);
    ASSERT_EQ(tree.size(), n);
    const int trials = n > 500 ? 4 : 12;
    for (int trial = 0; trial < trials; ++trial) {
      Query q{value(rng), value(rng)};
      if (trial < 3) q = {double(points(trial % n, 0)), double(points(trial % n, 1))}; // on a tree point
      const Answer all = bruteForce(points, q, 0, 0.0);
      const double medianDistance = all[all.size() / 2].distance;
      for (const std::size_t k : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(0),
                                  static_cast<std::size_t>(n + 3)}) {
        for (const double radius : {0.0, -1.0, medianDistance, 0.5 * medianDistance}) {
          SCOPED_TRACE("n " + std::to_string(n) + " k " + std::to_string(k) + " radius " + std::to_string(radius));
          EXPECT_EQ(tree.nearest(q.data(), k, radius), bruteForce(points, q, k, radius));
        }
      }
    }
  }
}

// The tree's shape is fixed on any set, ties included, so even among equally
// distant points the one returned for k = 1 is fixed: the first that the
// visiting order reaches. Sets in x order (as candidates arrive) and in any
// order, with repeated points and equal coordinates throughout.
TEST(KDTree, MatchesTheLiteralTreeTiesIncluded) {
  std::mt19937 rng(99);
  struct Case {
    std::string name;
    PlanePoints points;
  };
  std::vector<Case> cases;
  for (const Index n : {2, 5, 16, 31, 200, 1500}) {
    const std::string size = " n " + std::to_string(n);
    cases.push_back({"permutation" + size, permutationPoints(rng, n)});
    cases.push_back({"grid with repeats" + size, gridPoints(rng, n, 4)});
    cases.push_back({"wide grid" + size, gridPoints(rng, n, 40)});
  }
  cases.push_back({"candidate pairs", allPairs(70)});
  cases.push_back({"shuffled candidate pairs", shuffled(allPairs(70), rng)});
  cases.push_back({"full 32-bit range", drawnPoints(rng, 1500, [](std::mt19937& g) {
                     return static_cast<std::int32_t>(g()) / 8 * 8;
                   })});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KDTree tree(c.points);
    const test::LiteralKDTree literal(labelled(c.points));
    std::uniform_real_distribution<double> where(c.points.minCoeff() - 2.0, c.points.maxCoeff() + 2.0);
    for (int trial = 0; trial < 12; ++trial) {
      Query q(2);
      for (Index k = 0; k < 2; ++k) {
        // On the grid half the time (equal distances), a tree point now and then.
        const Index onPoint = trial % c.points.rows();
        q[k] = trial % 4 == 0 ? c.points(onPoint, k) : trial % 2 == 0 ? std::round(where(rng)) : where(rng);
      }
      const Answer one = literalAnswer(literal, q, 1, 0.0);
      EXPECT_EQ(tree.nearest(q.data(), 1, 0.0), one);
      const auto found = tree.nearestOne(q.data());
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, one.front());
      // More than one: the order among equal distances is free, the distances are not.
      const double radius = bruteForce(c.points, q, 0, 0.0)[c.points.rows() / 3].distance;
      for (const auto& [k, r] : {std::pair<std::size_t, double>{3, 0.0}, {0, 0.0}, {0, radius}, {5, radius}}) {
        EXPECT_EQ(distancesOf(tree.nearest(q.data(), k, r)), distancesOf(bruteForce(c.points, q, k, r)));
      }
    }
  }
}

// Ties by construction. Whatever the case, the answer is at the brute-force
// distance, is one of the points there, and is the literal tree's; where the
// visiting rule alone decides, the row is given.
TEST(KDTree, TiesAgainstBruteForce) {
  struct TieCase {
    const char* name;
    std::vector<std::array<int, 2>> points;
    Query query;
    Index expectedRow; // -1: fixed by the literal tree only
  };
  const std::vector<TieCase> cases = {
      // Root (0, 10), left (-1, 0), right (1, 0): a zero split difference
      // sends the search right first, and (-1, 0) at the same distance does
      // not displace (1, 0).
      {"near side of a zero difference wins", {{-1, 0}, {0, 10}, {1, 0}}, {0, 0}, 2},
      // 0 .. 5 on a line: the root is the element at position 3, which is
      // reached before the equally near 2.
      {"the median at floor(L/2) is reached first", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, {2.5, 0}, 3},
      // The root (0, 1) is at distance 1 and no other point is nearer.
      {"four around the query: the root", {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, {0, 0}, 2},
      {"one point three times", {{4, 4}, {9, 9}, {4, 4}, {0, 9}, {4, 4}}, {4, 4}, -1},
      {"a circle of whole-number points", {{3, 4}, {4, 3}, {5, 0}, {0, 5}, {-3, -4}, {-5, 0}, {0, -5}, {4, -3}},
       {0, 0}, -1},
      {"candidate pairs between frames", {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}}, {1.5, 2.5}, -1},
      {"query on a split line", {{2, 0}, {2, 4}, {2, 2}, {0, 2}, {4, 2}}, {2, 1}, -1},
  };
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanePoints points = pointsOf(c.points);
    const KDTree tree(points);
    const Answer all = bruteForce(points, c.query, 0, 0.0);
    const auto found = tree.nearestOne(c.query.data());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->distance, all.front().distance);
    EXPECT_EQ(distanceOf(points, found->row, c.query), all.front().distance);
    EXPECT_EQ(*found, literalAnswer(test::LiteralKDTree(labelled(points)), c.query, 1, 0.0).front());
    if (c.expectedRow >= 0) {
      EXPECT_EQ(found->row, c.expectedRow);
    }
    EXPECT_EQ(tree.nearest(c.query.data(), 1, 0.0), Answer{*found});
    EXPECT_EQ(distancesOf(tree.nearest(c.query.data(), 0, 0.0)), distancesOf(all));
  }
}

TEST(KDTree, CandidatePairsAgreeWithBruteForce) {
  const Index frames = 90; // 4005 pairs
  const PlanePoints points = allPairs(frames);
  const KDTree tree(points);
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> frame(-3, static_cast<int>(frames) + 3);
  for (int trial = 0; trial < 60; ++trial) {
    const Query q{static_cast<double>(frame(rng)), static_cast<double>(frame(rng))};
    const auto one = tree.nearestOne(q.data());
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->distance, bruteForce(points, q, 1, 0.0).front().distance);
    EXPECT_EQ(tree.nearest(q.data(), 1, 0.0), Answer{*one});
    EXPECT_EQ(distancesOf(tree.nearest(q.data(), 7, 0.0)), distancesOf(bruteForce(points, q, 7, 0.0)));
    EXPECT_EQ(distancesOf(tree.nearest(q.data(), 0, 6.5)), distancesOf(bruteForce(points, q, 0, 6.5)));
  }
}

TEST(KDTree, NearestOneAgreesWithNearest) {
  std::mt19937 rng(5);
  for (const Index n : {1, 2, 7, 100, 500, 3000}) {
    for (const int kind : {0, 1, 2}) {
      const PlanePoints points = kind == 0   ? gridPoints(rng, n, 4)
                                 : kind == 1 ? permutationPoints(rng, n)
                                             : drawnPoints(rng, n, std::uniform_int_distribution<int>(-90, 240));
      const KDTree tree(points);
      std::uniform_real_distribution<double> value(-3.0, 8.0);
      for (int trial = 0; trial < (n > 500 ? 15 : 50); ++trial) {
        Query q(2);
        for (double& v : q) v = kind == 2 ? 30.0 * value(rng) : std::round(2.0 * value(rng)) / 2.0;
        const Answer expected = tree.nearest(q.data(), 1, 0.0);
        const auto found = tree.nearestOne(q.data());
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(Answer{*found}, expected);
        // Ties on the grid: the answer is one of the nearest, never a farther point.
        EXPECT_EQ(found->distance, bruteForce(points, q, 1, 0.0).front().distance);
      }
    }
  }
}

// Points in x order are packed at their row; any other order is ranked
// first. The same points in any row order make the same tree, so every query
// finds the same point at the same distance. The large sets take the
// block-wise passes (sort, splits, widening) on the worker threads.
TEST(KDTree, RowOrderDoesNotChangeTheAnswers) {
  std::mt19937 rng(41);
  struct Case {
    const char* name;
    PlanePoints points;
  };
  std::vector<Case> cases;
  cases.push_back({"candidate pairs", allPairs(64)});
  cases.push_back({"grid with repeats", gridPoints(rng, 2500, 10)});
  cases.push_back({"permutation", permutationPoints(rng, 900)});
  cases.push_back({"32-bit extremes", pointsOf({{-2147483647 - 1, 3}, {2147483647, -1}, {0, 2147483647},
                                                {5, -2147483647 - 1}, {5, 5}})});
  cases.push_back({"many candidate pairs", allPairs(760)});
  cases.push_back({"many points with repeats", drawnPoints(rng, 450000, std::uniform_int_distribution<int>(-4, 70))});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanePoints other = shuffled(c.points, rng);
    const KDTree inOrder(c.points), reordered(other);
    const int top = static_cast<int>(std::min<std::int64_t>(c.points.maxCoeff(), 100000));
    std::uniform_int_distribution<int> coordinate(-6, std::max(70, top + 2));
    for (int trial = 0; trial < 120; ++trial) {
      const Query q{coordinate(rng) + (trial % 3 == 0 ? 0.5 : 0.0), static_cast<double>(coordinate(rng))};
      const auto a = inOrder.nearestOne(q.data());
      const auto b = reordered.nearestOne(q.data());
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ(a->distance, b->distance);
      EXPECT_EQ(c.points.row(a->row), other.row(b->row));
      EXPECT_EQ(a->distance, distanceOf(c.points, a->row, q));
      if (c.points.rows() > 10000) continue; // the k-nearest paths are the same for any size
      const Answer fromA = inOrder.nearest(q.data(), 4, 0.0), fromB = reordered.nearest(q.data(), 4, 0.0);
      ASSERT_EQ(fromA.size(), fromB.size());
      for (std::size_t k = 0; k < fromA.size(); ++k) {
        EXPECT_EQ(fromA[k].distance, fromB[k].distance);
        EXPECT_EQ(c.points.row(fromA[k].row), other.row(fromB[k].row));
      }
    }
  }
}

struct SmallCase {
  const char* name;
  std::vector<std::array<int, 2>> points;
  Query query;
  std::size_t k;
  double radius;
  Answer expected;
};

TEST(KDTree, SmallCases) {
  const std::vector<SmallCase> cases = {
      {"single point, far query", {{4, -2}}, {100.0, 100.0}, 1, 0.0, {{0, std::hypot(96.0, 102.0)}}},
      {"k 0, radius 0: all, ascending", {{3, 0}, {1, 0}, {0, 2}, {-4, 0}}, {0, 0}, 0, 0.0,
       {{1, 1.0}, {2, 2.0}, {0, 3.0}, {3, 4.0}}},
      {"k above the count", {{3, 0}, {1, 0}}, {0, 0}, 10, 0.0, {{1, 1.0}, {0, 3.0}}},
      {"a point exactly at the radius is left out", {{3, 4}, {1, 1}, {0, 4}}, {0, 0}, 0, 5.0,
       {{1, std::sqrt(2.0)}, {2, 4.0}}},
      {"radius with k", {{3, 4}, {1, 1}, {0, 4}, {0, 0}}, {0, 0.5}, 2, 5.0,
       {{3, 0.5}, {1, std::hypot(1.0, 0.5)}}},
      {"nothing inside the radius", {{3, 4}}, {0, 0}, 0, 1.0, {}},
      {"request between candidates", {{18, 61}, {25, 60}}, {20, 60}, 1, 0.0, {{0, std::sqrt(5.0)}}},
  };
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KDTree tree(pointsOf(c.points));
    EXPECT_EQ(tree.nearest(c.query.data(), c.k, c.radius), c.expected);
  }
}

TEST(KDTree, TreesWithoutNodes) {
  const double q[2] = {0.0, 0.0};
  for (const KDTree& tree : {KDTree(), KDTree(PlanePoints(0, 2))}) {
    EXPECT_EQ(tree.size(), 0);
    EXPECT_TRUE(tree.nearest(q, 0, 0.0).empty());
    EXPECT_FALSE(tree.nearestOne(q).has_value());
  }
}

TEST(KDTree, CopiesOutliveTheOriginal) {
  KDTree copy;
  {
    auto original = std::make_unique<KDTree>(pointsOf({{-5, 0}, {5, 0}, {0, 5}, {0, -5}}));
    copy = *original;
  }
  const double q[2] = {4.0, 1.0};
  EXPECT_EQ(copy.nearest(q, 2, 0.0), (Answer{{1, std::hypot(1.0, 1.0)}, {2, std::hypot(4.0, 4.0)}}));
  KDTree moved(std::move(copy));
  EXPECT_EQ(moved.size(), 4);
  EXPECT_EQ(moved.nearestOne(q)->row, 1);
}

} // namespace
} // namespace veltra::algorithm
