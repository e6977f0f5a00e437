#include "clients/graphloop/KDTree.hpp"

#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace veltra::algorithm {

namespace {

double euclidean(const double* a, const double* b, Index dims) noexcept {
  double sum = 0.0;
  for (Index c = 0; c < dims; ++c) {
    const double d = a[c] - b[c];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Construction orders the points of a range on one coordinate, ties broken
// by DataSet row: (coordinate, row) is a total order in which no two points
// are equal, so the median of every range, and with it the whole tree, is a
// function of the set alone, whatever the selection does, and equal
// coordinates need no special care (candidate pairs share start and end
// frames in thousands).

// The records of a flat node array as they are arranged in place: `Dims`
// coordinates, then the DataSet row, all doubles. `Dims` is the dimension
// when known at compile time (the common small ones), 0 for any other, read
// from `dims`.
template <int Dims>
class DoubleRecords {
public:
  // A point's place in the order on one axis.
  struct Key {
    double value = 0.0;
    double row = 0.0;
  };

  DoubleRecords(double* nodes, Index dims) : mNodes(nodes), mDims(Dims > 0 ? Dims : dims) {}

  Key key(Index node, Index axis) const {
    const double* p = mNodes + node * stride();
    return {p[axis], p[stride() - 1]};
  }
  // Evaluated without branches (the outcome is a coin toss in a partition);
  // a NaN coordinate compares as nothing, which leaves the tree valid but
  // its shape unspecified.
  static bool less(const Key& a, const Key& b) {
    return (a.value < b.value) | ((a.value == b.value) & (a.row < b.row));
  }
  void swap(Index a, Index b) {
    double* x = mNodes + a * stride();
    double* y = mNodes + b * stride();
    if constexpr (Dims > 0) {
      for (int c = 0; c <= Dims; ++c) std::swap(x[c], y[c]);
    } else {
      std::swap_ranges(x, x + stride(), y);
    }
  }

private:
  Index stride() const { return (Dims > 0 ? Dims : mDims) + 1; }

  double* mNodes = nullptr;
  Index mDims = 0;
};

// A node record with whole-number coordinates held as 32-bit integers: half
// the size of the double record, so the arrangement moves half the memory.
template <int Dims>
struct IntegerRecord {
  std::int32_t key[Dims] = {};
  std::uint32_t row = 0;
};

// Integers order exactly as the doubles they came from, so these records
// give the same tree as the double ones. The key packs the coordinate (sign
// flipped, so that unsigned order is signed order) above the row: one 64-bit
// comparison per point.
template <int Dims>
class IntegerRecords {
public:
  using Key = std::uint64_t;

  explicit IntegerRecords(IntegerRecord<Dims>* records) : mRecords(records) {}

  Key key(Index node, Index axis) const {
    const IntegerRecord<Dims>& r = mRecords[node];
    return (static_cast<Key>(static_cast<std::uint32_t>(r.key[axis]) ^ 0x80000000u) << 32) | r.row;
  }
  static bool less(Key a, Key b) { return a < b; }
  void swap(Index a, Index b) { std::swap(mRecords[a], mRecords[b]); }

private:
  IntegerRecord<Dims>* mRecords = nullptr;
};

// Arranges the records of [0, count) into the implicit tree, in place.
template <class Records>
class NodeArranger {
public:
  explicit NodeArranger(Records records) : mRecords(records) {}

  // Median split of [lo, hi) at depth `depth`, then each side one level deeper.
  void arrange(Index lo, Index hi, Index depth, Index dims) {
    while (hi - lo > 1) {
      const Index mid = lo + (hi - lo) / 2;
      select(lo, hi, mid, depth % dims);
      arrange(lo, mid, depth + 1, dims);
      lo = mid + 1; // the right side, without another frame on the stack
      ++depth;
    }
  }

private:
  using Key = typename Records::Key;

  Key key(Index node, Index axis) const { return mRecords.key(node, axis); }
  static bool less(const Key& a, const Key& b) { return Records::less(a, b); }
  void swapNodes(Index a, Index b) { mRecords.swap(a, b); }

  // Moves the records of [lo, hi) so that record k is the one the order on
  // `axis` puts there, all smaller ones before it and all greater ones after:
  // Floyd and Rivest's selection. On a large range the pivot is first
  // selected from a sample, spread evenly over the range (the input may be
  // sorted on another axis, and a contiguous stretch of it no fair sample),
  // which brackets k so closely that about 1.5 passes over the range
  // suffice. Each pass is a partition without data-dependent branches.
  void select(Index lo, Index hi, Index k, Index axis) {
    while (hi - lo > kSmallRange) {
      const Index n = hi - lo;
      if (n > 600) {
        const double nd = static_cast<double>(n);
        const double i = static_cast<double>(k - lo + 1);
        const double z = std::log(nd);
        const double s = 0.5 * std::exp(2.0 * z / 3.0);
        const double sd = 0.5 * std::sqrt(z * s * (nd - s) / nd) * (i - nd / 2.0 < 0.0 ? -1.0 : 1.0);
        const Index sampleLo = std::max(lo, static_cast<Index>(std::floor(static_cast<double>(k) - i * s / nd + sd)));
        const Index sampleHi = std::min(
            hi, static_cast<Index>(std::floor(static_cast<double>(k) + (nd - i) * s / nd + sd)) + 1);
        const Index samples = sampleHi - sampleLo;
        for (Index t = 0; t < samples; ++t) swapNodes(sampleLo + t, lo + t * n / samples);
        select(sampleLo, sampleHi, k, axis);
      } else {
        medianOfThree(lo, k, hi - 1, axis);
      }
      // Pivot to the end, partition the rest, pivot between the sides.
      const Key pivot = key(k, axis);
      swapNodes(k, hi - 1);
      Index j = lo;
      for (Index t = lo; t < hi - 1; ++t) {
        const bool smaller = less(key(t, axis), pivot);
        swapNodes(t, j);
        j += smaller ? 1 : 0;
      }
      swapNodes(j, hi - 1);
      if (j == k) return;
      if (k < j) {
        hi = j;
      } else {
        lo = j + 1;
      }
    }
    // Insertion sort of the few left.
    for (Index t = lo + 1; t < hi; ++t) {
      for (Index u = t; u > lo && less(key(u, axis), key(u - 1, axis)); --u) swapNodes(u, u - 1);
    }
  }

  // The median of records a, b and c moved to b.
  void medianOfThree(Index a, Index b, Index c, Index axis) {
    if (less(key(b, axis), key(a, axis))) swapNodes(a, b);
    if (less(key(c, axis), key(b, axis))) {
      swapNodes(b, c);
      if (less(key(b, axis), key(a, axis))) swapNodes(a, b);
    }
  }

  static constexpr Index kSmallRange = 16;

  Records mRecords;
};

template <int Dims>
void arrangeDoubles(double* nodes, Index dims, Index count) {
  NodeArranger<DoubleRecords<Dims>>(DoubleRecords<Dims>(nodes, dims)).arrange(0, count, 0, dims);
}

// True when v is a whole number that a 32-bit integer holds exactly (the
// round trip keeps every bit, so -0 and NaN stay on the double path).
bool holdsAsInteger(double v) {
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
  const double back = static_cast<double>(static_cast<std::int32_t>(v));
  return std::memcmp(&back, &v, sizeof v) == 0;
}

// True when every coordinate of `set` is a 32-bit whole number and its rows
// fit 32 bits (loop candidates are frame pairs): the integer arrangements.
bool holdsAsIntegers(const DataSet& set) {
  const Index count = set.size();
  if (count > static_cast<Index>(std::numeric_limits<std::uint32_t>::max())) return false;
  const double* points = set.points().data();
  for (Index v = 0; v < count * set.dims(); ++v) {
    if (!holdsAsInteger(points[v])) return false;
  }
  return true;
}

// The arrangement through integer records, for a set that holdsAsIntegers.
// The records are made in the upper half of the node array itself, which is
// twice their size, and written back out as double records front to back:
// node k ends where record k + 1 begins at the latest, so a record is always
// read before its bytes are overwritten and the build needs no memory beyond
// the tree.
template <int Dims>
void arrangeIntegers(const DataSet& set, double* nodes) {
  using Record = IntegerRecord<Dims>;
  static_assert(2 * sizeof(Record) == (Dims + 1) * sizeof(double), "records must be half a node");
  static_assert(alignof(Record) <= alignof(double), "records must fit the node array's alignment");
  const Index count = set.size();
  const double* points = set.points().data();

  unsigned char* bytes = reinterpret_cast<unsigned char*>(nodes);
  unsigned char* upper = bytes + count * static_cast<Index>(sizeof(Record));
  for (Index row = 0; row < count; ++row) {
    Record record;
    for (int c = 0; c < Dims; ++c) record.key[c] = static_cast<std::int32_t>(points[row * Dims + c]);
    record.row = static_cast<std::uint32_t>(row);
    ::new (static_cast<void*>(upper + row * static_cast<Index>(sizeof(Record)))) Record(record);
  }
  Record* records = std::launder(reinterpret_cast<Record*>(upper));
  NodeArranger<IntegerRecords<Dims>>(IntegerRecords<Dims>(records)).arrange(0, count, 0, Dims);

  for (Index node = 0; node < count; ++node) {
    const Record record = records[node];
    double values[Dims + 1];
    for (int c = 0; c < Dims; ++c) values[c] = static_cast<double>(record.key[c]);
    values[Dims] = static_cast<double>(record.row);
    std::memcpy(bytes + node * static_cast<Index>(sizeof values), values, sizeof values);
  }
}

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

// Sorts the `count` values at `data` on `field`, stably, by least
// significant digit first radix passes through `spare` (as many values).
// Returns where the sorted values are, `data` or `spare`; an input already
// in order costs one reading pass.
// Values per block of the parallel passes below (0.5 MB): each block is
// counted, then written, by one thread, at places fixed by the counts of the
// blocks before it, so the result is the serial one for any thread count.
constexpr Index kBlock = Index{1} << 16;

Index blockCount(Index count) { return (count + kBlock - 1) / kBlock; }

bool sortedOn(const std::uint64_t* data, Index count, BitField field) {
  std::vector<unsigned char> blockSorted(static_cast<std::size_t>(blockCount(count)), 1);
  parallelFor(blockCount(count), 1, [&](Index block, Index) {
    const Index begin = std::max<Index>(block * kBlock, 1);
    const Index end = std::min(count, (block + 1) * kBlock);
    bool sorted = true;
    for (Index t = begin; t < end; ++t) sorted &= field.of(data[t - 1]) <= field.of(data[t]);
    blockSorted[static_cast<std::size_t>(block)] = sorted;
  });
  return std::all_of(blockSorted.begin(), blockSorted.end(), [](unsigned char b) { return b != 0; });
}

// The passes of radixSort spread over the analysis threads: per pass, each
// block's digit counts, then every block's starting place for each digit
// (digits in order, blocks in order within a digit), then each block
// scattered in order. Stable like the serial form, and the same result.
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

std::uint64_t* radixSort(std::uint64_t* data, std::uint64_t* spare, Index count, BitField field) {
  if (count >= 4 * kBlock) {
    if (sortedOn(data, count, field)) return data;
    return parallelRadixSort(data, spare, count, field);
  }
  bool sorted = true;
  for (Index t = 1; t < count; ++t) sorted &= field.of(data[t - 1]) <= field.of(data[t]);
  if (sorted) return data;
  constexpr int kDigitBits = 8;
  constexpr Index kDigits = Index(1) << kDigitBits;
  const int passes = (field.width + kDigitBits - 1) / kDigitBits; // at most 8
  Index counts[8][kDigits] = {};
  for (Index t = 0; t < count; ++t) {
    const std::uint64_t key = field.of(data[t]);
    for (int d = 0; d < passes; ++d) ++counts[d][(key >> (kDigitBits * d)) & (kDigits - 1)];
  }
  std::uint64_t* from = data;
  std::uint64_t* to = spare;
  for (int d = 0; d < passes; ++d) {
    Index start = 0;
    for (Index digit = 0; digit < kDigits; ++digit) {
      const Index n = counts[d][digit];
      counts[d][digit] = start;
      start += n;
    }
    for (Index t = 0; t < count; ++t) {
      const std::uint64_t key = field.of(from[t]);
      to[counts[d][(key >> (kDigitBits * d)) & (kDigits - 1)]++] = from[t];
    }
    std::swap(from, to);
  }
  return from;
}

// The arrangement of whole-number points of two dimensions (loop
// candidates) by presorting, when a point fits one 64-bit value: x and y
// less their least values, then the row, from high bits to low (frames
// below 2^20 with up to 16 million rows fit). Two lists of all points, one
// in the order on x and one in the order on y, are split range by range. At
// a depth that splits on x the median of a range is the x list's entry at
// floor(L/2); the x list is then already split, and the y list is split by a
// stable, branch-free pass that sends each entry left or right of that
// median, so that both sides stay in the order on y. A y depth is the same
// with the roles swapped. That is one sequential pass per level, without a
// selection's repeated, unpredictable partitions, and it gives exactly the
// selection's tree. A range of two or three needs no pass: the list in its
// depth's order is then the node order.
//
// The two lists and the target of a pass are three arrays of `count`
// 64-bit values, together exactly the node array; the node order is
// gathered in the last one and widened front to back. Nothing is allocated.
class PlaneArranger {
public:
  PlaneArranger(const DataSet& set, double* nodes)
      : mPoints(set.points().data()), mCount(set.size()), mArrays(reinterpret_cast<std::uint64_t*>(nodes)) {}

  // False, with the node array untouched, when the points do not fit.
  bool arrange() {
    if (!layOut()) return false;
    std::uint64_t* a = mArrays;
    std::uint64_t* b = mArrays + mCount;
    std::uint64_t* c = mArrays + 2 * mCount;
    pack(b);
    std::uint64_t* byY = radixSort(b, c, mCount, mY);
    std::uint64_t* freeArray = byY == b ? c : b;
    pack(a);
    std::uint64_t* byX = radixSort(a, freeArray, mCount, mX); // candidates arrive in x order: a check
    std::uint64_t* spare = byX == a ? freeArray : a;

    mOut = c;
    buildInParallel(byX, byY, spare);
    widen();
    return true;
  }

private:
  // The fields of the packed form; false when a coordinate is not a 32-bit
  // whole number, there are 2^32 points or more, or the fields take more
  // than 64 bits.
  bool layOut() {
    if (mCount > static_cast<Index>(std::numeric_limits<std::uint32_t>::max())) return false;
    struct Extent {
      double lowX = 0.0, highX = 0.0, lowY = 0.0, highY = 0.0;
      bool whole = true;
    };
    std::vector<Extent> extents(static_cast<std::size_t>(blockCount(mCount)));
    parallelFor(blockCount(mCount), 1, [&](Index block, Index) {
      const Index begin = block * kBlock;
      const Index end = std::min(mCount, begin + kBlock);
      Extent e{mPoints[2 * begin], mPoints[2 * begin], mPoints[2 * begin + 1], mPoints[2 * begin + 1], true};
      for (Index row = begin; row < end; ++row) {
        const double x = mPoints[2 * row], y = mPoints[2 * row + 1];
        e.whole &= holdsAsInteger(x) & holdsAsInteger(y);
        e.lowX = std::min(e.lowX, x);
        e.highX = std::max(e.highX, x);
        e.lowY = std::min(e.lowY, y);
        e.highY = std::max(e.highY, y);
      }
      extents[static_cast<std::size_t>(block)] = e;
    });
    Extent all = extents.front();
    for (const Extent& e : extents) {
      all.whole &= e.whole;
      all.lowX = std::min(all.lowX, e.lowX);
      all.highX = std::max(all.highX, e.highX);
      all.lowY = std::min(all.lowY, e.lowY);
      all.highY = std::max(all.highY, e.highY);
    }
    if (!all.whole) return false;
    const double lowX = all.lowX, highX = all.highX, lowY = all.lowY, highY = all.highY;
    mLowX = static_cast<std::int64_t>(lowX);
    mLowY = static_cast<std::int64_t>(lowY);
    const int xBits = bitsFor(static_cast<std::uint64_t>(static_cast<std::int64_t>(highX) - mLowX));
    const int yBits = bitsFor(static_cast<std::uint64_t>(static_cast<std::int64_t>(highY) - mLowY));
    const int rowBits = bitsFor(static_cast<std::uint64_t>(mCount - 1));
    if (xBits + yBits + rowBits > 64) return false;
    mRow = {0, rowBits};
    mY = {rowBits, yBits};
    mX = {rowBits + yBits, xBits};
    const std::uint64_t yMask = yBits == 0 ? 0 : (~std::uint64_t(0) >> (64 - yBits)) << rowBits;
    mKeyX = ~yMask;
    mKeyY = xBits == 0 ? ~std::uint64_t(0) : ~((~std::uint64_t(0) >> (64 - xBits)) << (rowBits + yBits));
    return true;
  }

  void pack(std::uint64_t* to) const {
    parallelFor(mCount, kBlock, [&](Index begin, Index end) {
      for (Index row = begin; row < end; ++row) to[row] = packed(row);
    });
  }

  std::uint64_t packed(Index row) const {
    const auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(mPoints[2 * row]) - mLowX);
    const auto y = static_cast<std::uint64_t>(static_cast<std::int64_t>(mPoints[2 * row + 1]) - mLowY);
    // A field of no width holds only zeros: no shift by 64.
    return (mX.width == 0 ? 0 : x << mX.shift) | (mY.width == 0 ? 0 : y << mY.shift) | static_cast<std::uint64_t>(row);
  }
  // The place in the order on one axis, ties by row: the packed value with
  // the other coordinate masked out.
  std::uint64_t keyMask(bool onX) const { return onX ? mKeyX : mKeyY; }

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
    const auto widenNodes = [&](Index begin, Index end) {
      for (Index node = begin; node < end; ++node) {
        const std::uint64_t v = mOut[node];
        const double values[3] = {static_cast<double>(static_cast<std::int64_t>(mX.of(v)) + mLowX),
                                  static_cast<double>(static_cast<std::int64_t>(mY.of(v)) + mLowY),
                                  static_cast<double>(mRow.of(v))};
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

  const double* mPoints = nullptr;
  Index mCount = 0;
  std::uint64_t* mArrays = nullptr;
  std::uint64_t* mOut = nullptr; // the node order, in the last array
  std::int64_t mLowX = 0;
  std::int64_t mLowY = 0;
  BitField mX, mY, mRow;
  std::uint64_t mKeyX = 0, mKeyY = 0; // keyMask
};

// Fills `nodes` (size() records of dims() + 1 doubles) with the arranged tree.
void arrangeNodes(const DataSet& set, double* nodes) {
  const Index dims = set.dims();
  const Index count = set.size();
  if (dims == 2 && PlaneArranger(set, nodes).arrange()) return;
  if (dims <= 3 && holdsAsIntegers(set)) {
    switch (dims) {
      case 1: arrangeIntegers<1>(set, nodes); return;
      case 2: arrangeIntegers<2>(set, nodes); return;
      case 3: arrangeIntegers<3>(set, nodes); return;
      default: break;
    }
  }
  const Index stride = dims + 1;
  const double* source = set.points().data();
  for (Index row = 0; row < count; ++row) {
    double* node = nodes + row * stride;
    std::copy_n(source + row * dims, dims, node);
    node[dims] = static_cast<double>(row);
  }
  switch (dims) {
    case 1: arrangeDoubles<1>(nodes, dims, count); break;
    case 2: arrangeDoubles<2>(nodes, dims, count); break;
    case 3: arrangeDoubles<3>(nodes, dims, count); break;
    default: arrangeDoubles<0>(nodes, dims, count); break;
  }
}

} // namespace

KDTree::KDTree(const DataSet& set) : mDims(set.dims()), mSize(set.size()) {
  if (mSize == 0) return;
  auto storage = std::make_shared<Storage>();
  storage->countedIds = set.countedIds();
  if (!storage->countedIds) {
    storage->ids.reserve(static_cast<std::size_t>(mSize));
    for (Index row = 0; row < mSize; ++row) storage->ids.push_back(set.id(row));
  }
  if (mDims > 0) {
    // Uninitialised: every record is written by the arrangement.
    storage->nodes.reset(new double[static_cast<std::size_t>(mSize * (mDims + 1))]);
    arrangeNodes(set, storage->nodes.get());
  }
  mStorage = std::move(storage);
}

std::string KDTree::id(Index row) const {
  return mStorage->countedIds ? std::to_string(row) : mStorage->ids[static_cast<std::size_t>(row)];
}

namespace {

// State of one k-nearest query: a max-heap of (distance, node) pairs; pairs of
// equal distance are ordered by node position.
struct Search {
  const double* query = nullptr;
  const double* nodes = nullptr;
  Index dims = 0;
  std::size_t k = 0;
  double radius = 0.0;
  std::vector<std::pair<double, Index>> heap;

  void visit(Index lo, Index hi, Index depth) {
    if (lo >= hi) return;
    const Index node = lo + (hi - lo) / 2;
    const double* p = nodes + node * (dims + 1);
    const double distance = euclidean(query, p, dims);
    if (radius <= 0.0 || distance < radius) {
      if (k == 0 || heap.size() < k) {
        heap.emplace_back(distance, node);
        std::push_heap(heap.begin(), heap.end());
      } else if (distance < heap.front().first) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = {distance, node};
        std::push_heap(heap.begin(), heap.end());
      }
    }
    const Index axis = depth % dims;
    const double delta = p[axis] - query[axis];
    const bool nearIsRight = delta <= 0.0;
    if (nearIsRight) {
      visit(node + 1, hi, depth + 1);
    } else {
      visit(lo, node, depth + 1);
    }
    // Every point on the far side lies at least |delta| away.
    const double gap = std::abs(delta);
    const bool full = k != 0 && heap.size() >= k;
    if (full && gap >= heap.front().first) return;
    if (radius > 0.0 && gap >= radius) return; // nothing there could qualify
    if (nearIsRight) {
      visit(lo, node, depth + 1);
    } else {
      visit(node + 1, hi, depth + 1);
    }
  }
};

// The k = 1 query: the same visiting order and pruning with the heap reduced
// to the best pair held so far.
struct SearchOne {
  const double* query = nullptr;
  const double* nodes = nullptr;
  Index dims = 0;
  Index best = -1;
  double bestDistance = 0.0;

  void visit(Index lo, Index hi, Index depth) noexcept {
    if (lo >= hi) return;
    const Index node = lo + (hi - lo) / 2;
    const double* p = nodes + node * (dims + 1);
    const double distance = euclidean(query, p, dims);
    if (best < 0 || distance < bestDistance) {
      best = node;
      bestDistance = distance;
    }
    const Index axis = depth % dims;
    const double delta = p[axis] - query[axis];
    const bool nearIsRight = delta <= 0.0;
    if (nearIsRight) {
      visit(node + 1, hi, depth + 1);
    } else {
      visit(lo, node, depth + 1);
    }
    if (std::abs(delta) >= bestDistance) return; // best >= 0 after the visit above
    if (nearIsRight) {
      visit(lo, node, depth + 1);
    } else {
      visit(node + 1, hi, depth + 1);
    }
  }
};

} // namespace

DataSet KDTree::nearest(const RealVector& point, std::size_t k, double radius) const {
  if (point.size() != mDims) throw std::invalid_argument("KDTree::nearest: query of the wrong dimension");
  return nearest(point.data(), k, radius);
}

DataSet KDTree::nearest(const double* point, std::size_t k, double radius) const {
  DataSet result(1);
  if (!mStorage || mDims == 0) return result;
  Search search;
  search.query = point;
  search.nodes = mStorage->nodes.get();
  search.dims = mDims;
  search.k = k;
  search.radius = radius;
  search.heap.reserve(k == 0 ? static_cast<std::size_t>(mSize) : std::min<std::size_t>(k, mSize));
  search.visit(0, mSize, 0);

  // Ascending (distance, node): what emptying the heap from its top into an
  // array filled from the back gives.
  std::sort_heap(search.heap.begin(), search.heap.end());
  result.reserve(static_cast<Index>(search.heap.size()));
  for (const auto& [distance, node] : search.heap) result.add(id(rowAt(node)), &distance);
  return result;
}

std::optional<KDTree::Neighbour> KDTree::nearestOne(const double* point) const noexcept {
  if (!mStorage || mDims == 0) return std::nullopt;
  SearchOne search;
  search.query = point;
  search.nodes = mStorage->nodes.get();
  search.dims = mDims;
  search.visit(0, mSize, 0);
  return Neighbour{rowAt(search.best), search.bestDistance, nodeAt(search.best)};
}

} // namespace veltra::algorithm
