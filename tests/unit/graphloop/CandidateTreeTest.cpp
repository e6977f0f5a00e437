/*
 * Checks a tree over frame pairs against the general KDTree on the same points, and checks that
 * its stored node order can be taken back. Pairs are written into a Builder in scan order, at the
 * frame width the builder picks, and arranging them gives the tree. The same list, turned into a
 * point matrix, feeds the reference and gives the expected scan order. Nearest answers are then
 * compared exactly, distances included, for both widths and several thread counts. The last test
 * copies a finished node array into a fresh builder and expects any altered order to be refused.
 */
#include "clients/graphloop/CandidateTree.hpp"

#include "algorithm/Parallel.hpp"
#include "clients/graphloop/KDTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::graphloop {
namespace {

using algorithm::KDTree;
using algorithm::PlanePoints;
using Pair = std::pair<Index, Index>;

// Frame has to match the width the builder chose, which is why treeOf asks narrow() before it
// picks an instantiation.
template <class Frame>
void writePairs(CandidateTree::Builder& builder, const std::vector<Pair>& pairs) {
  FramePair<Frame>* out = builder.pairs<Frame>();
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    out[r] = {static_cast<Frame>(pairs[r].first), static_cast<Frame>(pairs[r].second)};
  }
}

// The tree over `pairs` (in scan order) of a source of `frames` frames.
CandidateTree treeOf(Index frames, const std::vector<Pair>& pairs) {
  CandidateTree::Builder builder(frames, static_cast<Index>(pairs.size()));
  if (builder.narrow()) {
    writePairs<std::uint16_t>(builder, pairs);
  } else {
    writePairs<std::uint32_t>(builder, pairs);
  }
  return builder.arrange();
}

// Row r holds pair r, so a row number returned by the KDTree leads straight back to its pair.
PlanePoints pointsOf(const std::vector<Pair>& pairs) {
  PlanePoints points(static_cast<Index>(pairs.size()), 2);
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    points.row(static_cast<Index>(r)) << static_cast<std::int32_t>(pairs[r].first),
        static_cast<std::int32_t>(pairs[r].second);
  }
  return points;
}

// `count` distinct pairs i < j < frames, in scan order.
std::vector<Pair> drawnPairs(std::mt19937& rng, Index frames, Index count) {
  std::uniform_int_distribution<Index> frame(0, frames - 1);
  // The set drops repeated draws and keeps pairs sorted by first frame, then second, which is the
  // scan order the builder is given.
  std::set<Pair> set;
  // Ends only if that many distinct pairs exist, so count must not exceed frames * (frames - 1) /
  // 2. For example, 50 frames give 1225 pairs, enough for the 1000 asked for below.
  while (static_cast<Index>(set.size()) < count) {
    const Index a = frame(rng), b = frame(rng);
    if (a != b) set.insert({std::min(a, b), std::max(a, b)});
  }
  return {set.begin(), set.end()};
}

// Keeps the pairs whose lag j - i is a multiple of step: with step 4, frame 0 pairs with 4, 8, 12
// and so on.
std::vector<Pair> everyPair(Index frames, Index step = 1) {
  std::vector<Pair> pairs;
  for (Index i = 0; i < frames; ++i)
    for (Index j = i + step; j < frames; j += step) pairs.emplace_back(i, j);
  return pairs;
}

// Every answer is KDTree's on the same points, ties included (KDTree itself
// answers as the literal tree does): the same point at the same distance.
void expectAnswersOfKDTree(const CandidateTree& tree, const std::vector<Pair>& pairs, Index frames,
                           std::mt19937& rng) {
  const PlanePoints points = pointsOf(pairs);
  const KDTree reference(points);
  ASSERT_EQ(tree.size(), reference.size());
  // The range runs three past either end, so some queries lie outside the span of the points.
  std::uniform_int_distribution<Index> frame(-3, frames + 3);
  for (int trial = 0; trial < 400; ++trial) {
    // Every third trial puts the first coordinate halfway between two frames: a query at 10.5 is
    // equally far from (10, j) and (11, j), which forces ties.
    const double half = trial % 3 == 0 ? 0.5 : 0.0;
    const double query[2] = {static_cast<double>(frame(rng)) + half, static_cast<double>(frame(rng))};
    const auto expected = reference.nearestOne(query);
    const auto found = tree.nearestOne(query);
    ASSERT_EQ(found.has_value(), expected.has_value());
    if (!expected) continue;
    EXPECT_EQ(*found, (CandidateTree::Neighbour{points(expected->row, 0), points(expected->row, 1),
                                                expected->distance}))
        << "query (" << query[0] << ", " << query[1] << ")";
    // The k nearest (the loops command), ties in the tree's order too.
    const std::size_t k = static_cast<std::size_t>(trial % 7) + 2;
    const auto expectedK = reference.nearest(query, k);
    const auto foundK = tree.nearest(query, k);
    ASSERT_EQ(foundK.size(), expectedK.size());
    for (std::size_t n = 0; n < foundK.size(); ++n) {
      EXPECT_EQ(foundK[n], (CandidateTree::Neighbour{points(expectedK[n].row, 0), points(expectedK[n].row, 1),
                                                     expectedK[n].distance}))
          << "query (" << query[0] << ", " << query[1] << "), neighbour " << n;
    }
  }
}

TEST(CandidateTree, AnswersAsTheKDTreeInBothWidths) {
  // One generator feeds both the drawn pairs and the queries, so adding or reordering cases
  // changes the queries of the later ones.
  std::mt19937 rng(7);
  struct Case {
    std::string name;
    Index frames;
    std::vector<Pair> pairs;
  };
  // The width cases sit around 65536 frames, where the highest index, 65535, is the largest a
  // 16-bit frame can hold.
  const std::vector<Case> cases = {
      {"one pair", 10, {{3, 7}}},
      {"every pair, ties everywhere", 60, everyPair(60)},
      {"every fourth lag", 90, everyPair(90, 4)},
      {"sparse", 5000, drawnPairs(rng, 5000, 3000)},
      {"the last narrow frame", 65536, {{0, 65535}, {100, 200}, {65534, 65535}}},
      {"wide frames, sparse", 70001, drawnPairs(rng, 70001, 4000)},
      {"wide frames near the end", 70001, {{0, 70000}, {65535, 65536}, {65536, 69999}, {69990, 70000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateTree tree = treeOf(c.frames, c.pairs);
    EXPECT_EQ(CandidateTree::bytesPerCandidate(c.frames), c.frames <= 65536 ? 4 : 8);
    // Arranging reorders the nodes, yet scanOrder must still give the pairs in the order they were
    // written.
    EXPECT_EQ(tree.scanOrder(), pointsOf(c.pairs));
    expectAnswersOfKDTree(tree, c.pairs, c.frames, rng);
  }
}

// Large enough for the threads to share out the ranges: the same tree, so
// the same answers and the same scan order, for any thread count.
TEST(CandidateTree, SameTreeForAnyThreadCount) {
  std::mt19937 rng(3);
  const std::vector<Pair> pairs = everyPair(900); // 404550 pairs
  const PlanePoints expected = pointsOf(pairs);
  std::vector<CandidateTree::Neighbour> first;
  for (const Index threads : {1, 2, 7}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    algorithm::setAnalysisThreadCount(threads);
    const CandidateTree tree = treeOf(900, pairs);
    EXPECT_EQ(tree.scanOrder(), expected);
    // Seeded afresh on each pass, so every thread count gets the same 200 queries and the answers
    // can be compared by position.
    std::mt19937 queries(11);
    std::uniform_real_distribution<double> frame(-5.0, 905.0);
    std::vector<CandidateTree::Neighbour> answers;
    for (int q = 0; q < 200; ++q) {
      // Rounding puts queries on whole frames, where several pairs are often equally near, so a
      // different tie order would show.
      const double query[2] = {std::round(frame(queries)), std::round(frame(queries))};
      answers.push_back(*tree.nearestOne(query));
    }
    // Only the first pass is checked against the KDTree; later passes need only equal its answers.
    if (first.empty()) {
      first = answers;
      expectAnswersOfKDTree(tree, pairs, 900, rng);
    } else {
      EXPECT_EQ(answers, first);
    }
  }
  // Keeps the 7 of the last pass from staying set for the tests that follow.
  algorithm::setAnalysisThreadCount(0);
}

TEST(CandidateTree, NoCandidates) {
  const double query[2] = {1.0, 2.0};
  // Covers a default-constructed tree and an empty built one in each width.
  for (const CandidateTree& tree : {CandidateTree(), treeOf(100, {}), treeOf(70000, {})}) {
    EXPECT_EQ(tree.size(), 0);
    EXPECT_FALSE(tree.nearestOne(query).has_value());
    EXPECT_EQ(tree.scanOrder().rows(), 0);
  }
  // The pair sizes must equal the 4 and 8 bytes that bytesPerCandidate reports, with no padding.
  static_assert(sizeof(FramePair<std::uint16_t>) == 4 && sizeof(FramePair<std::uint32_t>) == 8);
}

} // namespace
} // namespace veltra::client::graphloop

namespace veltra::client::graphloop {
namespace {

// The node array of `tree` put back into a builder, with two nodes swapped
// when asked.
template <class Frame>
CandidateTree adopted(const CandidateTree& tree, Index swapA = -1, Index swapB = -1) {
  // Taking the frame count from the tree makes the builder choose the same width, so nodes can be
  // copied across unconverted.
  CandidateTree::Builder builder(tree.frames(), tree.size());
  std::copy_n(tree.nodes<Frame>(), tree.size(), builder.pairs<Frame>());
  if (swapA >= 0) std::swap(builder.pairs<Frame>()[swapA], builder.pairs<Frame>()[swapB]);
  // Unlike arrange(), this leaves the order as given and throws std::invalid_argument when it is
  // not the tree's own.
  return builder.adoptArranged();
}

// A tree's own node array is taken as it stands; any other order of the same
// pairs is not, since a set has one arrangement.
TEST(CandidateTree, AdoptsItsOwnNodeArrayAndNoOtherOrder) {
  std::mt19937 rng(11);
  for (const Index frames : {Index(50), Index(70000)}) {
    for (const Index count : {Index(1), Index(2), Index(7), Index(300), Index(1000)}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(count) + " candidates");
      const CandidateTree tree = treeOf(frames, drawnPairs(rng, frames, count));
      const bool narrow = CandidateTree::bytesPerCandidate(frames) == 4;
      const CandidateTree back = narrow ? adopted<std::uint16_t>(tree) : adopted<std::uint32_t>(tree);
      EXPECT_EQ(back.size(), tree.size());
      EXPECT_EQ(back.scanOrder(), tree.scanOrder());
      std::uniform_int_distribution<Index> node(0, count - 1);
      // With a single candidate both draws would always be node 0, so there is nothing to swap.
      for (int k = 0; k < 20 && count > 1; ++k) {
        const Index a = node(rng), b = node(rng);
        // Swapping a node with itself changes nothing and would be accepted. Since the pairs are
        // distinct, any other swap does alter the array.
        if (a == b) continue;
        EXPECT_THROW(narrow ? adopted<std::uint16_t>(tree, a, b) : adopted<std::uint32_t>(tree, a, b),
                     std::invalid_argument)
            << "nodes " << a << " and " << b << " swapped";
      }
    }
  }
}

} // namespace
} // namespace veltra::client::graphloop
