#include "clients/graphloop/KDTree.hpp"

#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

namespace veltra::algorithm {

namespace {

// Values per node in the node array: x, y, row.
constexpr Index kNodeValues = 3;

// A field of bits within a 64-bit value.
struct BitField {
  int shift = 0;
  int width = 0;
  std::uint64_t of(std::uint64_t v) const { return width == 0 ? 0 : (v >> shift) & (~std::uint64_t(0) >> (64 - width)); }
};

// Bits needed for the values 0 .. spread.
int bitsFor(std::uint64_t spread) {
  int bits = 0;
  while (bits < 64 && (spread >> bits) != 0) ++bits;
  return bits;
}

// Values per block of the parallel passes below (0.5 MB): each block is
// counted, then written, by one thread, at places fixed by the counts of the
// blocks before it, so the result is the serial one for any thread count.
constexpr Index kBlock = Index{1} << 16;

Index blockCount(Index count) { return (count + kBlock - 1) / kBlock; }

// True when every value from 1 on is in order after the one before it:
// `inOrder(t)` compares values t - 1 and t. One reading pass, by blocks.
template <class InOrder>
bool everyStepInOrder(Index count, InOrder inOrder) {
  std::vector<unsigned char> blockSorted(static_cast<std::size_t>(blockCount(count)), 1);
  parallelFor(blockCount(count), 1, [&](Index block, Index) {
    const Index begin = std::max<Index>(block * kBlock, 1);
    const Index end = std::min(count, (block + 1) * kBlock);
    bool sorted = true;
    for (Index t = begin; t < end; ++t) sorted &= inOrder(t);
    blockSorted[static_cast<std::size_t>(block)] = sorted;
  });
  return std::all_of(blockSorted.begin(), blockSorted.end(), [](unsigned char b) { return b != 0; });
}

// The passes of radixSort, spread over the analysis threads: per pass, each
// block's digit counts, then every block's starting place for each digit
// (digits in order, blocks in order within a digit), then each block
// scattered in order. Stable, and the same result for any thread count.
std::uint64_t* parallelRadixSort(std::uint64_t* data, std::uint64_t* spare, Index count, BitField field) {
  constexpr int kDigitBits = 8;
  constexpr Index kDigits = Index(1) << kDigitBits;
  const int passes = (field.width + kDigitBits - 1) / kDigitBits;
  const Index blocks = blockCount(count);
  std::vector<Index> places(static_cast<std::size_t>(blocks * kDigits));
  std::uint64_t* from = data;
  std::uint64_t* to = spare;
  for (int d = 0; d < passes; ++d) {
    const auto digitOf = [&](std::uint64_t v) { return (field.of(v) >> (kDigitBits * d)) & (kDigits - 1); };
    parallelFor(blocks, 1, [&](Index block, Index) {
      Index* counts = places.data() + block * kDigits;
      std::fill(counts, counts + kDigits, 0);
      const Index end = std::min(count, (block + 1) * kBlock);
      for (Index t = block * kBlock; t < end; ++t) ++counts[digitOf(from[t])];
    });
    Index start = 0;
    for (Index digit = 0; digit < kDigits; ++digit) {
      for (Index block = 0; block < blocks; ++block) {
        Index& place = places[static_cast<std::size_t>(block * kDigits + digit)];
        const Index n = place;
        place = start;
        start += n;
      }
    }
    parallelFor(blocks, 1, [&](Index block, Index) {
      Index* cursor = places.data() + block * kDigits;
      const Index end = std::min(count, (block + 1) * kBlock);
      for (Index t = block * kBlock; t < end; ++t) to[cursor[digitOf(from[t])]++] = from[t];
    });
    std::swap(from, to);
  }
  return from;
}

// Sorts the `count` values at `data` on `field`, stably, by least
// significant digit first radix passes through `spare` (as many values).
// Returns where the sorted values are, `data` or `spare`; an input already
// in order costs one reading pass.
std::uint64_t* radixSort(std::uint64_t* data, std::uint64_t* spare, Index count, BitField field) {
  if (everyStepInOrder(count, [&](Index t) { return field.of(data[t - 1]) <= field.of(data[t]); })) return data;
  return parallelRadixSort(data, spare, count, field);
}

// The arrangement by presorting. Each point becomes one 64-bit value: its y
// less the least y in the high half and its rank in the order on x (x, then
// y, then row) in the low half; the points arrive in that order or are
// ranked first. The rank alone orders on x, and the whole value orders on y
// (y, then x, then row): one masked comparison per step, and no two values
// equal. Two lists of all points, one in the order on x and one in the order
// on y, are split range by range. At a depth that splits on x the median of
// a range is the x list's entry at floor(L/2); the x list is then already
// split, and the y list is split by a stable, branch-free pass that sends
// each entry left or right of that median, so that both sides stay in the
// order on y. A y depth is the same with the roles swapped. That is one
// sequential pass per level, without a selection's repeated, unpredictable
// partitions. A range of two or three needs no pass: the list in its depth's
// order is then the node order.
//
// The two lists and the target of a pass are three arrays of `count`
// 64-bit values, together exactly the node array; the node order is
// gathered in the last one and widened front to back.
class PlaneArranger {
public:
  PlaneArranger(const PlanePoints& points, double* nodes)
      : mPoints(points), mCount(points.rows()), mArrays(reinterpret_cast<std::uint64_t*>(nodes)) {}

  void arrange() {
    rankOnX();
    measureY();
    std::uint64_t* a = mArrays;
    std::uint64_t* b = mArrays + mCount;
    std::uint64_t* c = mArrays + 2 * mCount;
    pack(b);
    std::uint64_t* byY = radixSort(b, c, mCount, mY);
    std::uint64_t* byX = a; // packed at its rank: in the order on x already
    pack(byX);
    std::uint64_t* spare = byY == b ? c : b;

    mOut = c;
    buildInParallel(byX, byY, spare);
    widen();
  }

private:
  static constexpr std::uint64_t kRankMask = 0xFFFFFFFFu;

  Index rowOf(Index rank) const { return mRowOfRank.empty() ? rank : mRowOfRank[static_cast<std::size_t>(rank)]; }

  // Candidates arrive in the order on x: then a point's rank is its row, and
  // one reading pass shows it. Any other set is ranked by a sort.
  void rankOnX() {
    const auto before = [&](Index a, Index b) {
      const auto pa = mPoints.row(a), pb = mPoints.row(b);
      return pa(0) < pb(0) || (pa(0) == pb(0) && (pa(1) < pb(1) || (pa(1) == pb(1) && a < b)));
    };
    if (everyStepInOrder(mCount, [&](Index t) { return before(t - 1, t); })) return;
    mRowOfRank.resize(static_cast<std::size_t>(mCount));
    std::iota(mRowOfRank.begin(), mRowOfRank.end(), std::uint32_t{0});
    std::sort(mRowOfRank.begin(), mRowOfRank.end(), [&](std::uint32_t a, std::uint32_t b) { return before(a, b); });
  }

  // The least y and the bits of the spread above it: the width of the sort
  // on y.
  void measureY() {
    std::vector<std::pair<std::int32_t, std::int32_t>> extents(static_cast<std::size_t>(blockCount(mCount)));
    parallelFor(blockCount(mCount), 1, [&](Index block, Index) {
      const Index begin = block * kBlock;
      const Index end = std::min(mCount, begin + kBlock);
      const auto ys = mPoints.col(1).segment(begin, end - begin);
      extents[static_cast<std::size_t>(block)] = {ys.minCoeff(), ys.maxCoeff()};
    });
    std::int32_t low = extents.front().first, high = extents.front().second;
    for (const auto& [l, h] : extents) {
      low = std::min(low, l);
      high = std::max(high, h);
    }
    mLowY = low;
    mY = {32, bitsFor(static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low))};
  }

  void pack(std::uint64_t* to) const {
    parallelFor(mCount, kBlock, [&](Index begin, Index end) {
      for (Index rank = begin; rank < end; ++rank) {
        const auto y = static_cast<std::uint64_t>(static_cast<std::int64_t>(mPoints(rowOf(rank), 1)) - mLowY);
        to[rank] = (y << 32) | static_cast<std::uint64_t>(rank);
      }
    });
  }
  // The place in the order on one axis: the rank on x, the whole value on y.
  std::uint64_t keyMask(bool onX) const { return onX ? kRankMask : ~std::uint64_t(0); }

  // Arranges the subtree of [lo, hi) at `depth`: `byX` and `byY` hold its
  // points there in the orders on x and y, `spare` is free there, and its
  // entries of the node order go to mOut (which is one of the three: a range
  // writes it only once its own entries are no longer needed). Depth first,
  // so that once a range fits the cache all the levels below it run there.
  void build(Index lo, Index hi, Index depth, std::uint64_t* byX, std::uint64_t* byY, std::uint64_t* spare) {
    while (true) {
      const bool onX = depth % 2 == 0;
      const std::uint64_t* sorted = onX ? byX : byY;
      if (hi - lo <= 3) {
        // Two or three: the order on this level's axis is the node order.
        if (sorted != mOut) std::copy(sorted + lo, sorted + hi, mOut + lo);
        return;
      }
      const Index mid = lo + (hi - lo) / 2;
      std::uint64_t*& split = onX ? byY : byX;
      splitRange(split, spare, lo, hi, mid, sorted[mid], onX);
      std::swap(split, spare);
      mOut[mid] = sorted[mid];
      build(lo, mid, depth + 1, byX, byY, spare);
      lo = mid + 1; // the right side, without another frame on the stack
      ++depth;
    }
  }

  // The levels of `build` over the whole array, spread over the analysis
  // threads. The ranges of one depth are disjoint in every array and all
  // use the arrays in the same roles, so they may be split at the same
  // time; the first levels are taken breadth first, range by range (a large
  // range's split itself spread out by blocks), until there are enough
  // ranges to share out, and then each range's subtree is built by `build`
  // on one thread. Every range sees exactly the steps of the serial build,
  // so the tree is the same.
  void buildInParallel(std::uint64_t* byX, std::uint64_t* byY, std::uint64_t* spare) {
    struct Range {
      Index lo = 0, hi = 0;
    };
    constexpr std::size_t kRangesToShare = 256;
    std::vector<Range> ranges{{0, mCount}};
    Index depth = 0;
    while (!ranges.empty() && ranges.size() < kRangesToShare) {
      const bool onX = depth % 2 == 0;
      const std::uint64_t* sorted = onX ? byX : byY;
      std::uint64_t*& split = onX ? byY : byX;
      std::vector<Range> next;
      next.reserve(2 * ranges.size());
      for (const Range& r : ranges) {
        if (r.hi - r.lo <= 3) {
          if (sorted != mOut) std::copy(sorted + r.lo, sorted + r.hi, mOut + r.lo);
          continue;
        }
        const Index mid = r.lo + (r.hi - r.lo) / 2;
        if (r.hi - r.lo >= 4 * kBlock) {
          splitRangeByBlocks(split, spare, r.lo, r.hi, mid, sorted[mid], onX);
        } else {
          splitRange(split, spare, r.lo, r.hi, mid, sorted[mid], onX);
        }
        next.push_back({r.lo, mid});
        next.push_back({mid + 1, r.hi});
      }
      // The median of each range goes out once every range of this depth is
      // split (mOut may be the array just split from).
      std::swap(split, spare);
      for (const Range& r : ranges) {
        if (r.hi - r.lo > 3) {
          const Index mid = r.lo + (r.hi - r.lo) / 2;
          mOut[mid] = sorted[mid];
        }
      }
      ranges.swap(next);
      ++depth;
      throwIfCancelled();
    }
    parallelFor(static_cast<Index>(ranges.size()), 1, [&](Index k, Index) {
      const Range& r = ranges[static_cast<std::size_t>(k)];
      build(r.lo, r.hi, depth, byX, byY, spare);
    });
  }

  // splitRange of a large range in blocks: each block's count of smaller
  // entries (and whether it holds the median), then each block's entries
  // written from its places.
  void splitRangeByBlocks(const std::uint64_t* from, std::uint64_t* to, Index lo, Index hi, Index mid,
                          std::uint64_t median, bool onX) const {
    const std::uint64_t mask = keyMask(onX);
    const std::uint64_t medianKey = median & mask;
    const Index blocks = blockCount(hi - lo);
    // Per block: entries before it that are smaller, and that are the median.
    std::vector<Index> smaller(static_cast<std::size_t>(blocks + 1), 0);
    std::vector<Index> medians(static_cast<std::size_t>(blocks + 1), 0);
    parallelFor(blocks, 1, [&](Index block, Index) {
      const Index begin = lo + block * kBlock;
      const Index end = std::min(hi, begin + kBlock);
      Index less = 0, same = 0;
      for (Index t = begin; t < end; ++t) {
        const std::uint64_t key = from[t] & mask;
        less += key < medianKey ? 1 : 0;
        same += key == medianKey ? 1 : 0;
      }
      smaller[static_cast<std::size_t>(block + 1)] = less;
      medians[static_cast<std::size_t>(block + 1)] = same;
    });
    for (std::size_t block = 0; block < static_cast<std::size_t>(blocks); ++block) {
      smaller[block + 1] += smaller[block];
      medians[block + 1] += medians[block];
    }
    parallelFor(blocks, 1, [&](Index block, Index) {
      const Index begin = lo + block * kBlock;
      const Index end = std::min(hi, begin + kBlock);
      const Index smallerBefore = smaller[static_cast<std::size_t>(block)];
      const Index greaterBefore = (begin - lo) - smallerBefore - medians[static_cast<std::size_t>(block)];
      Index left = lo + smallerBefore;
      Index right = mid + 1 + greaterBefore;
      for (Index t = begin; t < end; ++t) {
        const std::uint64_t v = from[t];
        const std::uint64_t key = v & mask;
        if (key < medianKey) {
          to[left++] = v;
        } else if (medianKey < key) {
          to[right++] = v;
        }
      }
    });
    to[mid] = median;
  }

  // The stable split of from[lo, hi) into to[lo, hi) around `median` on one
  // axis: smaller entries before mid, the median at mid, greater ones after.
  // Without branches: each entry goes to one of two cursors chosen by a mask.
  void splitRange(const std::uint64_t* from, std::uint64_t* to, Index lo, Index hi, Index mid,
                  std::uint64_t median, bool onX) const {
    const std::uint64_t mask = keyMask(onX);
    const std::uint64_t medianKey = median & mask;
    Index left = lo, right = mid + 1;
    for (Index t = lo; t < hi; ++t) {
      const std::uint64_t v = from[t];
      const std::uint64_t key = v & mask;
      const Index greater = medianKey < key ? 1 : 0;
      to[left + ((right - left) & -greater)] = v; // the median lands where the next smaller goes
      left += key < medianKey ? 1 : 0;
      right += greater;
    }
    to[mid] = median;
  }

  // Node k (24 bytes) covers values 3k to 3k + 2 of the arrays; mOut is the
  // last array, so writing front to back only overwrites values already read.
  // In phases spread over the analysis threads: the nodes of a phase write
  // only values that earlier phases have read (node k writes values up to
  // 3k + 2, the entry of node 3k + 2 - 2 count in mOut), so within a phase
  // the order does not matter. About log3(count) phases.
  void widen() {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(mArrays);
    constexpr Index kAhead = 16;
    const auto widenNodes = [&](Index begin, Index end) {
      for (Index node = begin; node < end; ++node) {
        // The points are read in node order, all over the array: ask for
        // one a few nodes ahead (its entry in mOut is not yet overwritten).
        if (node + kAhead < mCount) {
          __builtin_prefetch(mPoints.data() + 2 * rowOf(static_cast<Index>(mOut[node + kAhead] & kRankMask)));
        }
        const std::uint64_t v = mOut[node];
        const Index row = rowOf(static_cast<Index>(v & kRankMask));
        const double values[kNodeValues] = {static_cast<double>(mPoints(row, 0)),
                                            static_cast<double>(static_cast<std::int64_t>(mY.of(v)) + mLowY),
                                            static_cast<double>(row)};
        std::memcpy(bytes + node * static_cast<Index>(sizeof values), values, sizeof values);
      }
    };
    Index read = 0; // the entries of mOut before this are read
    while (read < mCount) {
      // Nodes k < end write values below 2 count + read: 3 k + 2 < 2 count + read.
      const Index end = std::clamp<Index>((2 * mCount + read) / 3, read + 1, mCount);
      if (end - read < 4 * kBlock) {
        widenNodes(read, mCount); // in order, as the serial form: each node reads before it writes
        return;
      }
      parallelFor(end - read, kBlock, [&](Index begin, Index stop) { widenNodes(read + begin, read + stop); });
      read = end;
    }
  }

  const PlanePoints& mPoints;
  Index mCount = 0;
  std::uint64_t* mArrays = nullptr;
  std::uint64_t* mOut = nullptr;       // the node order, in the last array
  std::vector<std::uint32_t> mRowOfRank; // empty when the rank is the row
  std::int64_t mLowY = 0;
  BitField mY;
};

} // namespace

KDTree::KDTree(const PlanePoints& points) : mSize(points.rows()) {
  if (mSize == 0) return;
  if (mSize > static_cast<Index>(std::numeric_limits<std::uint32_t>::max())) {
    throw std::length_error("a k-d tree holds at most 2^32 - 1 points");
  }
  // Uninitialised: every node is written by the arrangement.
  std::shared_ptr<double[]> nodes(new double[static_cast<std::size_t>(mSize * kNodeValues)]);
  PlaneArranger(points, nodes.get()).arrange();
  mNodes = std::move(nodes);
}

namespace {

double distanceTo(const double* query, const double* node) noexcept {
  const double dx = node[0] - query[0];
  const double dy = node[1] - query[1];
  return std::sqrt(dx * dx + dy * dy);
}

// Visits the nodes of [lo, hi) at `depth` in the order of the queries: the
// node, offered to `keeper` with its distance, then the near child, then the
// far child unless `keeper` says nothing at least the split's gap away can
// still count.
template <class Keeper>
void visit(const double* nodes, const double* query, Index lo, Index hi, Index depth, Keeper& keeper) {
  if (lo >= hi) return;
  const Index node = lo + (hi - lo) / 2;
  const double* p = nodes + node * kNodeValues;
  keeper.offer(distanceTo(query, p), node);
  const Index axis = depth % KDTree::kDims;
  const double delta = p[axis] - query[axis];
  const bool nearIsRight = delta <= 0.0;
  if (nearIsRight) {
    visit(nodes, query, node + 1, hi, depth + 1, keeper);
  } else {
    visit(nodes, query, lo, node, depth + 1, keeper);
  }
  // Every point on the far side lies at least |delta| away.
  if (keeper.skipsFarSide(std::abs(delta))) return;
  if (nearIsRight) {
    visit(nodes, query, lo, node, depth + 1, keeper);
  } else {
    visit(nodes, query, node + 1, hi, depth + 1, keeper);
  }
}

// The k nearest within the radius: a max-heap of (distance, node) pairs;
// pairs of equal distance are ordered by node position.
struct NearestK {
  std::size_t k = 0;
  double radius = 0.0;
  std::vector<std::pair<double, Index>> heap;

  void offer(double distance, Index node) {
    if (!(radius <= 0.0 || distance < radius)) return;
    if (k == 0 || heap.size() < k) {
      heap.emplace_back(distance, node);
      std::push_heap(heap.begin(), heap.end());
    } else if (distance < heap.front().first) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {distance, node};
      std::push_heap(heap.begin(), heap.end());
    }
  }
  bool skipsFarSide(double gap) const {
    const bool full = k != 0 && heap.size() >= k;
    return (full && gap >= heap.front().first) || (radius > 0.0 && gap >= radius);
  }
};

// k = 1 without a radius: the heap reduced to the best pair held so far.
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

} // namespace

std::vector<KDTree::Neighbour> KDTree::nearest(const double* point, std::size_t k, double radius) const {
  if (!mNodes) return {};
  NearestK search{k, radius, {}};
  search.heap.reserve(k == 0 ? static_cast<std::size_t>(mSize) : std::min<std::size_t>(k, mSize));
  visit(mNodes.get(), point, 0, mSize, 0, search);

  // Ascending (distance, node): what emptying the heap from its top into an
  // array filled from the back gives.
  std::sort_heap(search.heap.begin(), search.heap.end());
  std::vector<Neighbour> found;
  found.reserve(search.heap.size());
  for (const auto& [distance, node] : search.heap) {
    found.push_back({static_cast<Index>(mNodes[node * kNodeValues + 2]), distance});
  }
  return found;
}

std::optional<KDTree::Neighbour> KDTree::nearestOne(const double* point) const noexcept {
  if (!mNodes) return std::nullopt;
  NearestOne search;
  visit(mNodes.get(), point, 0, mSize, 0, search);
  return Neighbour{static_cast<Index>(mNodes[search.best * kNodeValues + 2]), search.bestDistance};
}

} // namespace veltra::algorithm
