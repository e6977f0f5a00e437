#include "clients/graphloop/CandidateTree.hpp"

#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::graphloop {

namespace {

template <class Frame>
bool beforeOnX(const FramePair<Frame>& a, const FramePair<Frame>& b) {
  return a.start < b.start || (a.start == b.start && a.end < b.end);
}
template <class Frame>
bool beforeOnY(const FramePair<Frame>& a, const FramePair<Frame>& b) {
  return a.end < b.end || (a.end == b.end && a.start < b.start);
}

// Puts the median of [lo, hi) on its depth's axis at the middle, the smaller
// ones before it and the greater ones after it. The range at depth 0 is the
// scan-ordered list, already in the order on x.
template <class Frame>
void splitRange(FramePair<Frame>* nodes, Index lo, Index hi, Index depth) {
  if (depth == 0) return;
  const Index mid = lo + (hi - lo) / 2;
  if (depth % 2 == 0) {
    std::nth_element(nodes + lo, nodes + mid, nodes + hi, beforeOnX<Frame>);
  } else {
    std::nth_element(nodes + lo, nodes + mid, nodes + hi, beforeOnY<Frame>);
  }
}

// The subtree of [lo, hi) at `depth`, depth first on one thread.
template <class Frame>
void arrangeRange(FramePair<Frame>* nodes, Index lo, Index hi, Index depth) {
  while (hi - lo > 1) {
    splitRange(nodes, lo, hi, depth);
    const Index mid = lo + (hi - lo) / 2;
    arrangeRange(nodes, lo, mid, depth + 1);
    lo = mid + 1;
    ++depth;
  }
}

// The first levels breadth first, the ranges of a level at once, until there
// are enough ranges to share out; then each range's subtree on one thread.
// Every range goes through the same selections in the same order whatever
// the thread count, so the array is the same.
template <class Frame>
void arrangeTree(FramePair<Frame>* nodes, Index count) {
  struct Range {
    Index lo = 0, hi = 0;
  };
  constexpr std::size_t kRangesToShare = 256;
  std::vector<Range> ranges{{0, count}};
  Index depth = 0;
  while (!ranges.empty() && ranges.size() < kRangesToShare) {
    algorithm::parallelFor(static_cast<Index>(ranges.size()), 1, [&](Index k, Index) {
      const Range& r = ranges[static_cast<std::size_t>(k)];
      if (r.hi - r.lo > 1) splitRange(nodes, r.lo, r.hi, depth);
    });
    std::vector<Range> next;
    next.reserve(2 * ranges.size());
    for (const Range& r : ranges) {
      if (r.hi - r.lo <= 1) continue;
      const Index mid = r.lo + (r.hi - r.lo) / 2;
      next.push_back({r.lo, mid});
      next.push_back({mid + 1, r.hi});
    }
    ranges.swap(next);
    ++depth;
    algorithm::throwIfCancelled();
  }
  algorithm::parallelFor(static_cast<Index>(ranges.size()), 1, [&](Index k, Index) {
    const Range& r = ranges[static_cast<std::size_t>(k)];
    arrangeRange(nodes, r.lo, r.hi, depth);
  });
}

// KDTree's visiting order (see KDTree.hpp), reduced to the one best pair: a
// node at exactly the best distance never displaces it.
// The tree's visiting order, the one KDTree's queries follow: the node, the
// near child (right when the node's split coordinate is at or below the
// query's), then the far child unless the keeper says nothing there can be
// kept. `keeper.offer(distance, node)`, `keeper.skipsFarSide(gap)`.
template <class Frame, class Keeper>
void visit(const FramePair<Frame>* nodes, const double* query, Index lo, Index hi, Index depth, Keeper& keeper) {
  if (lo >= hi) return;
  const Index node = lo + (hi - lo) / 2;
  const double dx = static_cast<double>(nodes[node].start) - query[0];
  const double dy = static_cast<double>(nodes[node].end) - query[1];
  keeper.offer(std::sqrt(dx * dx + dy * dy), node);
  const double delta = depth % 2 == 0 ? dx : dy;
  const bool nearIsRight = delta <= 0.0;
  if (nearIsRight) {
    visit(nodes, query, node + 1, hi, depth + 1, keeper);
  } else {
    visit(nodes, query, lo, node, depth + 1, keeper);
  }
  if (keeper.skipsFarSide(std::abs(delta))) return; // the far side lies at least |delta| away
  if (nearIsRight) {
    visit(nodes, query, lo, node, depth + 1, keeper);
  } else {
    visit(nodes, query, node + 1, hi, depth + 1, keeper);
  }
}

// The nearest one: allocates nothing (the audio thread's query).
struct NearestOne {
  Index best = -1;
  double bestDistance = 0.0;

  void offer(double distance, Index node) noexcept {
    if (best < 0 || distance < bestDistance) {
      best = node;
      bestDistance = distance;
    }
  }
  // Called only after the node above was offered, so `best` is set.
  bool skipsFarSide(double gap) const noexcept { return gap >= bestDistance; }
};

// The k nearest (all for k = 0): a max-heap of (distance, node) in which an
// equally near node never displaces a kept one, as KDTree's.
struct NearestK {
  std::size_t k = 0;
  std::vector<std::pair<double, Index>> heap;

  bool full() const { return k != 0 && heap.size() >= k; }
  void offer(double distance, Index node) {
    if (!full()) {
      heap.emplace_back(distance, node);
      std::push_heap(heap.begin(), heap.end());
    } else if (distance < heap.front().first) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {distance, node};
      std::push_heap(heap.begin(), heap.end());
    }
  }
  bool skipsFarSide(double gap) const { return full() && gap >= heap.front().first; }
};

template <class Frame>
std::optional<CandidateTree::Neighbour> nearestIn(const FramePair<Frame>* nodes, Index count,
                                                  const double* query) noexcept {
  NearestOne search;
  visit(nodes, query, 0, count, 0, search);
  const FramePair<Frame>& found = nodes[search.best];
  return CandidateTree::Neighbour{static_cast<Index>(found.start), static_cast<Index>(found.end),
                                  search.bestDistance};
}

template <class Frame>
std::vector<CandidateTree::Neighbour> nearestKIn(const FramePair<Frame>* nodes, Index count, const double* query,
                                                 std::size_t k) {
  NearestK search{k, {}};
  search.heap.reserve(k == 0 ? static_cast<std::size_t>(count) : std::min<std::size_t>(k, count));
  visit(nodes, query, 0, count, 0, search);
  std::sort_heap(search.heap.begin(), search.heap.end());
  std::vector<CandidateTree::Neighbour> found;
  found.reserve(search.heap.size());
  for (const auto& [distance, node] : search.heap) {
    found.push_back({static_cast<Index>(nodes[node].start), static_cast<Index>(nodes[node].end), distance});
  }
  return found;
}

template <class Frame>
algorithm::PlanePoints sortedCopy(const FramePair<Frame>* nodes, Index count) {
  std::vector<FramePair<Frame>> sorted(nodes, nodes + count);
  std::sort(sorted.begin(), sorted.end(), beforeOnX<Frame>);
  algorithm::PlanePoints points(count, 2);
  for (Index r = 0; r < count; ++r) {
    points(r, 0) = static_cast<std::int32_t>(sorted[static_cast<std::size_t>(r)].start);
    points(r, 1) = static_cast<std::int32_t>(sorted[static_cast<std::size_t>(r)].end);
  }
  return points;
}

// The first node whose pair is not 0 <= start < end < frames, or -1.
template <class Frame>
Index firstOutside(const FramePair<Frame>* nodes, Index count, Index frames) {
  for (Index n = 0; n < count; ++n) {
    if (!(nodes[n].start < nodes[n].end && static_cast<Index>(nodes[n].end) < frames)) return n;
  }
  return -1;
}

// Whether nodes [lo, hi) at `depth` are the subtree `arrange` makes of
// them: each node's pair strictly between the nearest ancestors it lies
// after and before on each axis (an ancestor at an x depth bounds its
// subtrees on x, one at a y depth on y; the nearest one on each side is the
// tightest, since it lies within the bounds above it). With the median at a
// fixed place in every range, that makes each node the median of its range
// and the pairs distinct: the arrangement is the one of their set.
// Returns the first node out of place (in visiting order), or -1.
template <class Frame>
struct ArrangementCheck {
  const FramePair<Frame>* nodes;

  // Bounds: nodes the subtree lies strictly after (low) and before (high), -1 for none.
  Index firstMisplaced(Index lo, Index hi, Index depth, Index xLow, Index xHigh, Index yLow, Index yHigh) const {
    while (lo < hi) {
      const Index node = lo + (hi - lo) / 2;
      const FramePair<Frame>& p = nodes[node];
      const bool withinX = (xLow < 0 || beforeOnX(nodes[xLow], p)) && (xHigh < 0 || beforeOnX(p, nodes[xHigh]));
      const bool withinY = (yLow < 0 || beforeOnY(nodes[yLow], p)) && (yHigh < 0 || beforeOnY(p, nodes[yHigh]));
      if (!withinX || !withinY) return node;
      const bool onX = depth % 2 == 0;
      const Index left = firstMisplaced(lo, node, depth + 1, xLow, onX ? node : xHigh, yLow, onX ? yHigh : node);
      if (left >= 0) return left;
      (onX ? xLow : yLow) = node;
      lo = node + 1;
      ++depth;
    }
    return -1;
  }
};

template <class Frame>
void checkArranged(const FramePair<Frame>* nodes, Index count, Index frames) {
  const Index outside = firstOutside(nodes, count, frames);
  if (outside >= 0) {
    throw std::invalid_argument("node " + std::to_string(outside) + " holds (" +
                                std::to_string(nodes[outside].start) + ", " + std::to_string(nodes[outside].end) +
                                "), not a pair start < end below " + std::to_string(frames) + " frames");
  }
  const Index misplaced = ArrangementCheck<Frame>{nodes}.firstMisplaced(0, count, 0, -1, -1, -1, -1);
  if (misplaced >= 0) {
    throw std::invalid_argument("node " + std::to_string(misplaced) + " of " + std::to_string(count) +
                                " is not where the tree of these pairs holds it");
  }
}

} // namespace

CandidateTree::Builder::Builder(Index frames, Index count) : mFrames(frames), mCount(count) {
  if (count < 0 || frames < 0) throw std::invalid_argument("negative candidate or frame count");
  if (frames > static_cast<Index>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("too many frames");
  }
  // As KDTree: the rows of the scan-ordered list stay below 2^32.
  if (count > static_cast<Index>(std::numeric_limits<std::uint32_t>::max())) {
    throw std::length_error("at most 2^32 - 1 candidates");
  }
  // Uninitialised: the caller writes every pair.
  if (frames <= kNarrowFrames) {
    mNarrow.reset(new FramePair<std::uint16_t>[static_cast<std::size_t>(count)]);
  } else {
    mWide.reset(new FramePair<std::uint32_t>[static_cast<std::size_t>(count)]);
  }
}

CandidateTree CandidateTree::Builder::arrange() {
  CandidateTree tree;
  tree.mSize = mCount;
  tree.mFrames = mFrames;
  if (mCount == 0) return tree;
  if (mNarrow) {
    arrangeTree(mNarrow.get(), mCount);
    tree.mNarrow = std::move(mNarrow);
  } else {
    arrangeTree(mWide.get(), mCount);
    tree.mWide = std::move(mWide);
  }
  mCount = 0;
  return tree;
}

CandidateTree CandidateTree::Builder::adoptArranged() {
  if (mNarrow) {
    checkArranged(mNarrow.get(), mCount, mFrames);
  } else {
    checkArranged(mWide.get(), mCount, mFrames);
  }
  CandidateTree tree;
  tree.mSize = mCount;
  tree.mFrames = mFrames;
  if (mCount == 0) return tree;
  tree.mNarrow = std::move(mNarrow);
  tree.mWide = std::move(mWide);
  mCount = 0;
  return tree;
}

std::optional<CandidateTree::Neighbour> CandidateTree::nearestOne(const double* point) const noexcept {
  if (mSize == 0) return std::nullopt;
  return mNarrow ? nearestIn(mNarrow.get(), mSize, point) : nearestIn(mWide.get(), mSize, point);
}

std::vector<CandidateTree::Neighbour> CandidateTree::nearest(const double* point, std::size_t k) const {
  if (mSize == 0) return {};
  return mNarrow ? nearestKIn(mNarrow.get(), mSize, point, k) : nearestKIn(mWide.get(), mSize, point, k);
}

algorithm::PlanePoints CandidateTree::scanOrder() const {
  if (mSize == 0) return algorithm::PlanePoints(0, 2);
  return mNarrow ? sortedCopy(mNarrow.get(), mSize) : sortedCopy(mWide.get(), mSize);
}

} // namespace veltra::client::graphloop
