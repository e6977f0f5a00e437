#include "clients/graphloop/KDTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::algorithm {
namespace {

using Answer = std::vector<std::pair<std::string, double>>; // (id, distance), ascending

double distanceOf(const double* a, const double* b, Index dims) {
  double sum = 0.0;
  for (Index c = 0; c < dims; ++c) sum += (a[c] - b[c]) * (a[c] - b[c]);
  return std::sqrt(sum);
}

Answer answerOf(const DataSet& result) {
  EXPECT_EQ(result.dims(), 1);
  Answer answer;
  for (Index r = 0; r < result.size(); ++r) answer.emplace_back(result.id(r), result.row(r)(0));
  return answer;
}

// Brute force: every point, kept when inside the radius, sorted by distance.
Answer bruteForce(const DataSet& set, const double* q, std::size_t k, double radius) {
  Answer all;
  for (Index r = 0; r < set.size(); ++r) {
    const double d = distanceOf(set.row(r).data(), q, set.dims());
    if (radius <= 0.0 || d < radius) all.emplace_back(set.id(r), d);
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (k != 0 && all.size() > k) all.resize(k);
  return all;
}

std::vector<double> distancesOf(const Answer& answer) {
  std::vector<double> d;
  for (const auto& entry : answer) d.push_back(entry.second);
  return d;
}

// A literal tree of nodes built by sorting, and the visiting rules written out
// plainly. Points with equal split coordinates are ordered by DataSet row, as
// the tree orders them, so the two trees have the same shape on any set.
struct LiteralNode {
  std::string id;
  std::vector<double> point;
  std::shared_ptr<LiteralNode> left, right;
};

std::shared_ptr<LiteralNode> literalBuild(const DataSet& set, std::vector<Index> rows, Index depth) {
  if (rows.empty()) return nullptr;
  auto node = std::make_shared<LiteralNode>();
  const Index axis = depth % set.dims();
  std::sort(rows.begin(), rows.end(), [&](Index a, Index b) {
    const double u = set.row(a)(axis), v = set.row(b)(axis);
    return u < v || (u == v && a < b);
  });
  const std::size_t m = rows.size() / 2;
  node->id = set.id(rows[m]);
  const auto row = set.row(rows[m]);
  node->point.assign(row.data(), row.data() + set.dims());
  if (rows.size() > 1) {
    node->left = literalBuild(set, std::vector<Index>(rows.begin(), rows.begin() + m), depth + 1);
    node->right = literalBuild(set, std::vector<Index>(rows.begin() + m + 1, rows.end()), depth + 1);
  }
  return node;
}

using LiteralHeap = std::priority_queue<std::pair<double, const LiteralNode*>>;

void literalVisit(const LiteralNode* node, Index depth, const std::vector<double>& q, std::size_t k,
                  double radius, LiteralHeap& heap) {
  if (node == nullptr) return;
  const Index dims = static_cast<Index>(q.size());
  const double d = distanceOf(node->point.data(), q.data(), dims);
  if (radius <= 0.0 || d < radius) {
    if (k == 0 || heap.size() < k) {
      heap.push({d, node});
    } else if (d < heap.top().first) {
      heap.pop();
      heap.push({d, node});
    }
  }
  const Index s = depth % dims;
  const double delta = node->point[s] - q[s];
  const LiteralNode* nearChild = delta <= 0.0 ? node->right.get() : node->left.get();
  const LiteralNode* farChild = delta <= 0.0 ? node->left.get() : node->right.get();
  literalVisit(nearChild, depth + 1, q, k, radius, heap);
  if (k != 0 && heap.size() >= k && std::abs(delta) >= heap.top().first) return;
  literalVisit(farChild, depth + 1, q, k, radius, heap);
}

Answer literalNearest(const LiteralNode* root, const std::vector<double>& q, std::size_t k, double radius) {
  LiteralHeap heap;
  literalVisit(root, 0, q, k, radius, heap);
  Answer answer(heap.size());
  for (std::size_t i = heap.size(); i-- > 0;) {
    answer[i] = {heap.top().second->id, heap.top().first};
    heap.pop();
  }
  return answer;
}

// n points named "0", "1", ..., their coordinates drawn from `value` in order.
template <class Distribution>
DataSet drawnSet(std::mt19937& rng, Index n, Index dims, Distribution value) {
  DataSet set(dims);
  std::vector<double> p(static_cast<std::size_t>(dims));
  for (Index r = 0; r < n; ++r) {
    for (double& v : p) v = value(rng);
    set.add(std::to_string(r), p.data());
  }
  return set;
}

DataSet randomSet(std::mt19937& rng, Index n, Index dims) {
  return drawnSet(rng, n, dims, std::uniform_real_distribution<double>(-100.0, 100.0));
}

// Integer points with distinct coordinates on every axis (each axis a
// permutation of 0 .. n-1) but many equal distances from integer queries.
DataSet permutationSet(std::mt19937& rng, Index n, Index dims) {
  std::vector<std::vector<double>> axes(static_cast<std::size_t>(dims));
  for (auto& axis : axes) {
    axis.resize(static_cast<std::size_t>(n));
    std::iota(axis.begin(), axis.end(), 0.0);
    std::shuffle(axis.begin(), axis.end(), rng);
  }
  DataSet set(dims);
  std::vector<double> p(static_cast<std::size_t>(dims));
  for (Index r = 0; r < n; ++r) {
    for (Index c = 0; c < dims; ++c) p[c] = axes[c][r];
    set.add(std::to_string(r), p.data());
  }
  return set;
}

// Every pair (i, j), i < j < frames, in scan order, as the loop candidates
// come: sorted input with thousands of equal coordinates.
DataSet allPairs(Index frames) {
  DataSet set(2);
  for (Index i = 0; i < frames; ++i) {
    for (Index j = i + 1; j < frames; ++j) {
      const double p[2] = {static_cast<double>(i), static_cast<double>(j)};
      set.add(std::to_string(set.size()), p);
    }
  }
  return set;
}

// Points on a small grid: repeated points, equal split coordinates and equal
// distances everywhere.
DataSet gridSet(std::mt19937& rng, Index n, Index dims, int side) {
  return drawnSet(rng, n, dims, std::uniform_int_distribution<int>(0, side - 1));
}

TEST(KDTree, RandomSetsAgreeWithBruteForce) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> value(-120.0, 120.0);
  for (const Index dims : {1, 2, 3, 5}) {
    for (const Index n : {1, 2, 3, 10, 64, 257, 2000}) {
      const DataSet set = randomSet(rng, n, dims);
      const KDTree tree(set);
      ASSERT_EQ(tree.size(), n);
      ASSERT_EQ(tree.dims(), dims);
      const int trials = n > 500 ? 4 : 12;
      for (int trial = 0; trial < trials; ++trial) {
        RealVector q(dims);
        if (trial < 3) {
          q = set.row(trial % n); // exactly on a tree point
        } else {
          for (Index c = 0; c < dims; ++c) q(c) = value(rng);
        }
        const Answer all = bruteForce(set, q.data(), 0, 0.0);
        const double medianDistance = all[all.size() / 2].second;
        for (const std::size_t k : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(0),
                                    static_cast<std::size_t>(n + 3)}) {
          for (const double radius : {0.0, -1.0, medianDistance, 0.5 * medianDistance}) {
            SCOPED_TRACE("dims " + std::to_string(dims) + " n " + std::to_string(n) + " k " +
                         std::to_string(k) + " radius " + std::to_string(radius));
            EXPECT_EQ(answerOf(tree.nearest(q, k, radius)), bruteForce(set, q.data(), k, radius));
          }
        }
      }
    }
  }
}

// The tree's shape is fixed on any set, ties included, so even among equally
// distant points the one returned for k = 1 is fixed: the first that the
// visiting order reaches. The sets cover every way of building: whole
// numbers in one, two (packed, and too wide to pack) and three dimensions,
// and fractional ones, with repeated points and equal coordinates throughout.
TEST(KDTree, MatchesALiteralTreeTiesIncluded) {
  std::mt19937 rng(99);
  struct Case {
    std::string name;
    DataSet set;
  };
  std::vector<Case> cases;
  for (const Index dims : {1, 2, 3}) {
    for (const Index n : {2, 5, 16, 31, 200, 1500}) {
      const std::string size = " dims " + std::to_string(dims) + " n " + std::to_string(n);
      cases.push_back({"permutation" + size, permutationSet(rng, n, dims)});
      cases.push_back({"grid with repeats" + size, gridSet(rng, n, dims, 4)});
      cases.push_back({"halved grid" + size, drawnSet(rng, n, dims, [](std::mt19937& g) {
                         return 0.5 * std::uniform_int_distribution<int>(0, 9)(g);
                       })});
    }
  }
  cases.push_back({"candidate pairs", allPairs(70)});
  cases.push_back({"full 32-bit range", drawnSet(rng, 1500, 2, [](std::mt19937& g) {
                     return static_cast<double>(static_cast<std::int32_t>(g()) / 8 * 8);
                   })});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Index dims = c.set.dims();
    const KDTree tree(c.set);
    std::vector<Index> rows(static_cast<std::size_t>(c.set.size()));
    std::iota(rows.begin(), rows.end(), Index(0));
    const auto literal = literalBuild(c.set, rows, 0);
    double low = c.set.points().minCoeff(), high = c.set.points().maxCoeff();
    std::uniform_real_distribution<double> where(low - 2.0, high + 2.0);
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<double> q(static_cast<std::size_t>(dims));
      for (Index k = 0; k < dims; ++k) {
        // On the grid half the time (equal distances), a tree point now and then.
        q[k] = trial % 4 == 0 ? c.set.row(trial % c.set.size())(k) : trial % 2 == 0 ? std::round(where(rng)) : where(rng);
      }
      const Answer one = literalNearest(literal.get(), q, 1, 0.0);
      EXPECT_EQ(answerOf(tree.nearest(q.data(), 1, 0.0)), one);
      const auto found = tree.nearestOne(q.data());
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(c.set.id(found->row), one.front().first);
      // More than one: the order among equal distances is free, the distances are not.
      const double radius = bruteForce(c.set, q.data(), 0, 0.0)[c.set.size() / 3].second;
      for (const auto& [k, r] : {std::pair<std::size_t, double>{3, 0.0}, {0, 0.0}, {0, radius}, {5, radius}}) {
        EXPECT_EQ(distancesOf(answerOf(tree.nearest(q.data(), k, r))), distancesOf(bruteForce(c.set, q.data(), k, r)));
      }
    }
  }
}

TEST(KDTree, CandidatePairsAgreeWithBruteForce) {
  const Index frames = 90; // 4005 pairs
  const DataSet set = allPairs(frames);
  const KDTree tree(set);
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> frame(-3, static_cast<int>(frames) + 3);
  for (int trial = 0; trial < 60; ++trial) {
    const double q[2] = {static_cast<double>(frame(rng)), static_cast<double>(frame(rng))};
    const auto one = tree.nearestOne(q);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->distance, bruteForce(set, q, 1, 0.0).front().second);
    EXPECT_EQ(set.id(one->row), tree.nearest(q, 1, 0.0).id(0));
    EXPECT_EQ(distancesOf(answerOf(tree.nearest(q, 7, 0.0))), distancesOf(bruteForce(set, q, 7, 0.0)));
    EXPECT_EQ(distancesOf(answerOf(tree.nearest(q, 0, 6.5))), distancesOf(bruteForce(set, q, 0, 6.5)));
  }
}

TEST(KDTree, NearestOneAgreesWithNearest) {
  std::mt19937 rng(5);
  for (const Index dims : {1, 2, 3}) {
    for (const Index n : {1, 2, 7, 100, 500, 3000}) {
      for (const int kind : {0, 1, 2}) {
        const DataSet set = kind == 0   ? gridSet(rng, n, dims, 4)
                            : kind == 1 ? permutationSet(rng, n, dims)
                                        : randomSet(rng, n, dims);
        const KDTree tree(set);
        std::uniform_real_distribution<double> value(-3.0, 8.0);
        for (int trial = 0; trial < (n > 500 ? 15 : 50); ++trial) {
          std::vector<double> q(static_cast<std::size_t>(dims));
          for (double& v : q) v = kind == 2 ? 30.0 * value(rng) : std::round(2.0 * value(rng)) / 2.0;
          const DataSet expected = tree.nearest(q.data(), 1, 0.0);
          const auto found = tree.nearestOne(q.data());
          ASSERT_TRUE(found.has_value());
          ASSERT_EQ(expected.size(), 1);
          EXPECT_EQ(set.id(found->row), expected.id(0));
          EXPECT_EQ(found->distance, expected.row(0)(0));
          for (Index c = 0; c < dims; ++c) EXPECT_EQ(found->point[c], set.row(found->row)(c));
          // Ties on the grid: the answer is one of the nearest, never a farther point.
          EXPECT_EQ(found->distance, bruteForce(set, q.data(), 1, 0.0).front().second);
        }
      }
    }
  }
}

// `set` with every coordinate multiplied by `factor`, the identifiers kept.
DataSet scaledSet(const DataSet& set, double factor) {
  DataSet scaled(set.dims());
  for (Index r = 0; r < set.size(); ++r) {
    const RealVector p = factor * set.row(r);
    scaled.add(set.id(r), p);
  }
  return scaled;
}

// Points whose coordinates are all whole numbers are arranged through 32-bit
// integer records, any other set as doubles. Halving every coordinate is exact
// and keeps every comparison of the build and of a query, but an odd
// coordinate then sends the set down the double path: both trees must answer
// every query alike, ties included, at exactly half the distance.
TEST(KDTree, WholeNumberPointsGiveTheSameTreeAsTheDoublePath) {
  std::mt19937 rng(41);
  struct Case {
    const char* name;
    DataSet set;
  };
  std::vector<Case> cases;
  cases.push_back({"candidate pairs", allPairs(64)});
  for (const Index dims : {1, 2, 3}) {
    cases.push_back({"grid with repeats", drawnSet(rng, 2500, dims, std::uniform_int_distribution<int>(-4, 5))});
    cases.push_back({"permutation", permutationSet(rng, 900, dims)});
  }
  DataSet extremes(2); // the ends of the 32-bit range still take the integer path
  const double corners[4][2] = {{-2147483648.0, 3.0}, {2147483647.0, -1.0}, {0.0, 2147483647.0}, {5.0, 5.0}};
  for (const auto& p : corners) extremes.add(std::to_string(extremes.size()), p);
  cases.push_back({"32-bit extremes", extremes});
  // Large enough for the presorted build's block-wise passes (radix sort,
  // splits, widening), which run on the worker threads.
  cases.push_back({"many candidate pairs", allPairs(760)});
  cases.push_back({"many points with repeats", drawnSet(rng, 450000, 2, std::uniform_int_distribution<int>(-4, 70))});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", dims " + std::to_string(c.set.dims()));
    const Index dims = c.set.dims();
    const DataSet halved = scaledSet(c.set, 0.5);
    bool fractional = false;
    for (Index v = 0; v < halved.size() * dims; ++v) fractional |= std::floor(halved.points().data()[v]) != halved.points().data()[v];
    ASSERT_TRUE(fractional) << "the halved set would take the integer path too";
    const KDTree whole(c.set), half(halved);
    // Queries over the small sets' corner, or over the whole of a large set.
    const int top = static_cast<int>(std::min(c.set.points().maxCoeff(), 100000.0));
    std::uniform_int_distribution<int> coordinate(-6, std::max(70, top + 2));
    for (int trial = 0; trial < 120; ++trial) {
      std::vector<double> q(static_cast<std::size_t>(dims)), h(static_cast<std::size_t>(dims));
      for (Index k = 0; k < dims; ++k) {
        q[k] = coordinate(rng) + (trial % 3 == 0 ? 0.5 : 0.0);
        h[k] = 0.5 * q[k];
      }
      const auto a = whole.nearestOne(q.data());
      const auto b = half.nearestOne(h.data());
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ(a->row, b->row);
      EXPECT_EQ(a->distance, 2.0 * b->distance);
      for (Index k = 0; k < dims; ++k) EXPECT_EQ(a->point[k], c.set.row(a->row)(k));
      for (const auto& [k, radius] : {std::pair<std::size_t, double>{4, 0.0}, {0, 9.0}}) {
        if (radius > 0.0 && c.set.size() > 10000) continue; // thousands of points inside: slow, and no new path
        const Answer fromWhole = answerOf(whole.nearest(q.data(), k, radius));
        Answer fromHalf = answerOf(half.nearest(h.data(), k, 0.5 * radius));
        for (auto& entry : fromHalf) entry.second *= 2.0;
        EXPECT_EQ(fromWhole, fromHalf);
      }
    }
  }
}

struct SmallCase {
  const char* name;
  std::vector<std::vector<double>> points; // ids "0", "1", ... in order
  std::vector<double> query;
  std::size_t k;
  double radius;
  Answer expected;
};

TEST(KDTree, SmallCases) {
  const double r5 = std::sqrt(5.0);
  const std::vector<SmallCase> cases = {
      {"single point, far query", {{4.0, -2.0}}, {100.0, 100.0}, 1, 0.0,
       {{"0", std::hypot(96.0, 102.0)}}},
      {"k 0, radius 0: all, ascending", {{3, 0}, {1, 0}, {0, 2}, {-4, 0}}, {0, 0}, 0, 0.0,
       {{"1", 1.0}, {"2", 2.0}, {"0", 3.0}, {"3", 4.0}}},
      {"k above the count", {{3, 0}, {1, 0}}, {0, 0}, 10, 0.0, {{"1", 1.0}, {"0", 3.0}}},
      {"a point exactly at the radius is left out", {{3, 4}, {1, 1}, {0, 4.9}}, {0, 0}, 0, 5.0,
       {{"1", std::sqrt(2.0)}, {"2", 4.9}}},
      {"radius with k", {{3, 4}, {1, 1}, {0, 4.9}, {0, 0.5}}, {0, 0}, 2, 5.0,
       {{"3", 0.5}, {"1", std::sqrt(2.0)}}},
      {"nothing inside the radius", {{3, 4}}, {0, 0}, 0, 1.0, {}},
      // Root (0, 10), left (-1, 0), right (1, 0): a zero split difference
      // sends the search right first, and (-1, 0) at the same distance does
      // not displace (1, 0).
      {"tie: near side of a zero difference wins", {{-1, 0}, {0, 10}, {1, 0}}, {0, 0}, 1, 0.0, {{"2", 1.0}}},
      // 0 .. 5 on a line: the root is the element at position 3, which is
      // reached before the equally near 2.
      {"tie: the median at floor(L/2) is reached first", {{0}, {1}, {2}, {3}, {4}, {5}}, {2.5}, 1, 0.0,
       {{"3", 0.5}}},
      {"request between candidates", {{18, 61}, {25, 60}}, {20, 60}, 1, 0.0, {{"0", r5}}},
  };
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Index dims = static_cast<Index>(c.query.size());
    DataSet set(dims);
    for (std::size_t r = 0; r < c.points.size(); ++r) set.add(std::to_string(r), c.points[r].data());
    const KDTree tree(set);
    EXPECT_EQ(answerOf(tree.nearest(c.query.data(), c.k, c.radius)), c.expected);
    if (c.k == 1 && c.radius <= 0.0) {
      const auto one = tree.nearestOne(c.query.data());
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(set.id(one->row), c.expected.front().first);
    }
  }
}

TEST(KDTree, TreesWithoutNodes) {
  const KDTree defaulted;
  EXPECT_EQ(defaulted.size(), 0);
  const double q[2] = {0.0, 0.0};
  EXPECT_EQ(defaulted.nearest(q, 1, 0.0).size(), 0);
  EXPECT_FALSE(defaulted.nearestOne(q).has_value());

  const KDTree empty{DataSet(2)};
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.dims(), 2);
  EXPECT_EQ(empty.nearest(q, 0, 0.0).size(), 0);
  EXPECT_FALSE(empty.nearestOne(q).has_value());

  DataSet flat(0);
  for (int r = 0; r < 5; ++r) flat.add(std::to_string(r), nullptr);
  const KDTree noDims(flat);
  EXPECT_EQ(noDims.size(), 5);
  EXPECT_EQ(noDims.dims(), 0);
  EXPECT_EQ(noDims.nearest(q, 0, 0.0).size(), 0);
  EXPECT_FALSE(noDims.nearestOne(q).has_value());

  EXPECT_THROW(empty.nearest(RealVector::Zero(3), 1, 0.0), std::invalid_argument);
}

TEST(KDTree, KeepsNamesAndCopiesOutliveTheOriginal) {
  DataSet set(2);
  const std::vector<std::pair<std::string, std::vector<double>>> named = {
      {"left", {-5, 0}}, {"right", {5, 0}}, {"top", {0, 5}}, {"7", {0, -5}}};
  for (const auto& [id, p] : named) set.add(id, p.data());
  KDTree copy;
  {
    auto original = std::make_unique<KDTree>(set);
    copy = *original;
    EXPECT_EQ(original->id(2), "top");
  }
  const double q[2] = {4.0, 1.0};
  EXPECT_EQ(answerOf(copy.nearest(q, 2, 0.0)), (Answer{{"right", std::hypot(1.0, 1.0)}, {"top", std::hypot(4.0, 4.0)}}));
  const auto one = copy.nearestOne(q);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(copy.id(one->row), "right");
  EXPECT_EQ(copy.id(3), "7");

  KDTree moved(std::move(copy));
  EXPECT_EQ(moved.size(), 4);
  EXPECT_EQ(answerOf(moved.nearest(q, 1, 0.0)).front().first, "right");
}

} // namespace
} // namespace veltra::algorithm
