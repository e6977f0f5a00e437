#include "clients/graphloop/KDTree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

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

// The records of a flat node array as they are arranged in place: `Dims`
// coordinates, then the DataSet row, all doubles. `Dims` is the dimension
// when known at compile time (the common small ones), 0 for any other, read
// from `dims`.
template <int Dims>
class DoubleRecords {
public:
  DoubleRecords(double* nodes, Index dims) : mNodes(nodes), mDims(Dims > 0 ? Dims : dims) {}

  double key(Index node, Index axis) const { return mNodes[node * stride() + axis]; }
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
// Integers compare exactly as the doubles they came from, so the arranger
// makes the same comparisons and swaps, and the tree comes out the same.
template <int Dims>
struct IntegerRecord {
  std::int32_t key[Dims] = {};
  std::uint32_t row = 0;
};

template <int Dims>
class IntegerRecords {
public:
  explicit IntegerRecords(IntegerRecord<Dims>* records) : mRecords(records) {}

  std::int32_t key(Index node, Index axis) const { return mRecords[node].key[axis]; }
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
      select(lo, hi - 1, mid, depth % dims, 0);
      arrange(lo, mid, depth + 1, dims);
      lo = mid + 1; // the right side, without another frame on the stack
      ++depth;
    }
  }

private:
  auto key(Index node, Index axis) const { return mRecords.key(node, axis); }
  void swapNodes(Index a, Index b) { mRecords.swap(a, b); }

  // Moves the records of the inclusive range [left, right] so that record k
  // is the one a sort on coordinate `axis` would put there, none greater
  // before it and none smaller after it: Floyd and Rivest's selection. On a
  // large range the pivot is first selected from a sample around k, which
  // brackets k so closely that about 1.5 passes over the range suffice. The
  // scans stop at keys equal to the pivot, so long runs of equal coordinates
  // (candidate pairs share start and end frames in thousands) split evenly.
  // Deterministic: a given set always gives the same tree.
  void select(Index left, Index right, Index k, Index axis, int level) {
    while (right > left) {
      if (right - left > 600 && level < 64) {
        const double n = static_cast<double>(right - left + 1);
        const double i = static_cast<double>(k - left + 1);
        const double z = std::log(n);
        const double s = 0.5 * std::exp(2.0 * z / 3.0);
        const double sd = 0.5 * std::sqrt(z * s * (n - s) / n) * (i - n / 2.0 < 0.0 ? -1.0 : 1.0);
        const Index sampleLeft = std::max(left, static_cast<Index>(std::floor(static_cast<double>(k) - i * s / n + sd)));
        const Index sampleRight =
            std::min(right, static_cast<Index>(std::floor(static_cast<double>(k) + (n - i) * s / n + sd)));
        select(sampleLeft, sampleRight, k, axis, level + 1);
      }
      const auto pivot = key(k, axis);
      Index i = left, j = right;
      swapNodes(left, k);
      if (pivot < key(right, axis)) swapNodes(right, left);
      while (i < j) {
        swapNodes(i, j);
        ++i;
        --j;
        while (key(i, axis) < pivot) ++i;
        while (pivot < key(j, axis)) --j;
      }
      if (key(left, axis) == pivot) {
        swapNodes(left, j);
      } else {
        ++j;
        swapNodes(j, right);
      }
      // Now [left, j) <= pivot == record j <= (j, right].
      if (j <= k) left = j + 1;
      if (k <= j) right = j - 1;
    }
  }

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

// The arrangement through integer records, when every coordinate of `set`
// is a 32-bit whole number and its rows fit 32 bits (loop candidates are
// frame pairs). The records are made in the upper half of the node array
// itself, which is twice their size, and written back out as double records
// front to back: node k ends where record k + 1 begins at the latest, so a
// record is always read before its bytes are overwritten and the build needs
// no memory beyond the tree. False, with `nodes` untouched, otherwise.
template <int Dims>
bool arrangeIntegers(const DataSet& set, double* nodes) {
  using Record = IntegerRecord<Dims>;
  static_assert(2 * sizeof(Record) == (Dims + 1) * sizeof(double), "records must be half a node");
  static_assert(alignof(Record) <= alignof(double), "records must fit the node array's alignment");
  const Index count = set.size();
  if (count > static_cast<Index>(std::numeric_limits<std::uint32_t>::max())) return false;
  const double* points = set.points().data();
  for (Index v = 0; v < count * Dims; ++v) {
    if (!holdsAsInteger(points[v])) return false;
  }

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
  return true;
}

// Fills `nodes` (size() records of dims() + 1 doubles) with the arranged tree.
void arrangeNodes(const DataSet& set, double* nodes) {
  const Index dims = set.dims();
  const Index count = set.size();
  switch (dims) {
    case 1: if (arrangeIntegers<1>(set, nodes)) return; break;
    case 2: if (arrangeIntegers<2>(set, nodes)) return; break;
    case 3: if (arrangeIntegers<3>(set, nodes)) return; break;
    default: break;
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
