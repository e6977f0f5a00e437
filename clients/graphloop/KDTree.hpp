#pragma once
// KDTree: a static k-d tree over the points of a DataSet, answering
// k-nearest-neighbour queries with an optional radius (Euclidean distance).
//
// Shape. Built once by median splitting: the list of points at depth t is
// ordered on coordinate t mod dims, points with equal coordinates by DataSet
// row, its element at position floor(L/2) becomes the node, the positions
// before it the left subtree (coordinates at or below the node's) and the
// ones after it the right subtree (at or above). A tree of n points has
// floor(log2 n) + 1 levels. The order is total, so the shape is a function of
// the set alone, whichever way it is built.
//
// Storage. The nodes are implicit: the points are copied once into a flat
// array in node order, so that the node of a range [lo, hi) of that array is
// its element lo + (hi - lo) / 2 and its subtrees are the ranges on either
// side. Beside each point the tree keeps the number of the DataSet row it came
// from, and the identifiers only when they are not the running counter
// "0", "1", ... (which are produced on demand). Building works inside that
// array, so building takes no memory beyond the tree itself:
// 8 (dims + 1) bytes per point. Copies share this storage (it is immutable),
// so copying a tree is cheap and a copy may outlive the tree it came from.
//
// Building. Points of two whole-number coordinates whose spreads and row
// numbers fit 64 bits together (loop candidates: frame pairs) are packed
// into one 64-bit value each and arranged by presorting: the points sorted
// once on each axis (a radix sort; candidates arrive in start-frame order,
// which makes one of the two a check), then both lists split range by range
// in one branch-free pass per level: under 0.1 s per million points. Other
// points are arranged by selecting each median in place, on 32-bit integer
// records when their coordinates are whole numbers, else on the doubles.
// Either way O(n log n), the same tree, and nothing allocated but the tree.
//
// Queries. `nearest` visits the node, then the near child (right when the
// node's split coordinate is at or below the query's, else left), then the
// far child unless k pairs are held and the far side cannot hold anything
// closer than the k-th best. A point at exactly the k-th best distance never
// displaces a kept one, so among equally near points the first one reached
// wins. `nearestOne` is the k = 1, no-radius query without any allocation; it
// answers exactly as `nearest(point, 1, 0)`.
//
// Threading: a built tree is read-only; any number of queries may run at once
// on it and on its copies. `nearestOne` allocates nothing, takes no lock and
// recurses once per level, so it may run on the audio thread.
#include "algorithm/DataSet.hpp"
#include "algorithm/Types.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra::algorithm {

class KDTree {
public:
  // One tree point found by `nearestOne`.
  struct Neighbour {
    Index row = -1;                // row of the DataSet the tree was built from
    double distance = 0.0;         // Euclidean distance to the query point
    const double* point = nullptr; // the tree's copy of the point (dims values)
  };

  // An empty tree: size 0, no nodes.
  KDTree() = default;
  // Builds the tree over every point of `points`. A set of dimension 0 gives
  // a tree without nodes whose size is still the number of points.
  explicit KDTree(const DataSet& points);

  // The tree points nearest to `point` (dims() values), as a DataSet of
  // dimension 1: each row is the distance to one tree point, under that
  // point's identifier, in ascending order of distance. `k` = 0 means no
  // limit on the count; `radius` at or below 0 means no radius, otherwise
  // only points strictly closer than `radius` are returned.
  DataSet nearest(const double* point, std::size_t k = 1, double radius = 0.0) const;
  // The same for a vector; throws std::invalid_argument unless it has dims()
  // values.
  DataSet nearest(const RealVector& point, std::size_t k = 1, double radius = 0.0) const;

  // The answer of nearest(point, 1, 0) without building a DataSet: nothing
  // when the tree has no nodes. Allocates nothing.
  std::optional<Neighbour> nearestOne(const double* point) const noexcept;

  // Number of points of the DataSet the tree was built from.
  Index size() const { return mSize; }
  Index dims() const { return mDims; }
  // Identifier of DataSet row `row` (0 <= row < size()) as the tree keeps it.
  std::string id(Index row) const;

private:
  // Node k occupies nodes[k * (dims + 1) ...]: its dims coordinates, then its
  // DataSet row number (held as a double, exact below 2^53), so that a query
  // touches one contiguous record per node.
  struct Storage {
    std::unique_ptr<double[]> nodes; // size * (dims + 1)
    bool countedIds = true;       // identifiers are the row numbers
    std::vector<std::string> ids; // by DataSet row, only when !countedIds
  };

  const double* nodeAt(Index node) const { return mStorage->nodes.get() + node * (mDims + 1); }
  Index rowAt(Index node) const { return static_cast<Index>(nodeAt(node)[mDims]); }

  std::shared_ptr<const Storage> mStorage; // null for a tree of no points
  Index mDims = 0;
  Index mSize = 0;
};

} // namespace veltra::algorithm
