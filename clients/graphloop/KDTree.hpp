#pragma once
// KDTree: a static 2-d tree over points of whole-number coordinates,
// answering k-nearest-neighbour queries with an optional radius (Euclidean
// distance). A point is known by its row in the array the tree was built
// from; loop candidates are (start frame, end frame) pairs, and their row is
// the candidate's number.
//
// Shape. Built once by median splitting: the points of a range at depth t are
// ordered on coordinate t mod 2, points with equal coordinates by the other
// coordinate and then by row, and the element at position floor(L/2) becomes
// the node, the positions before it the left subtree (coordinates at or below
// the node's) and the ones after it the right subtree (at or above). A tree
// of n points has floor(log2 n) + 1 levels. The order is total, so the shape
// is a function of the points alone.
//
// Storage. The nodes are implicit: the points are copied once into a flat
// array in node order, so that the node of a range [lo, hi) of that array is
// its element lo + (hi - lo) / 2 and its subtrees are the ranges on either
// side; each node is its two coordinates and its row, 24 bytes. Copies share
// this storage (it is immutable), so copying a tree is cheap and a copy may
// outlive the tree it came from.
//
// Building, by presorting: every point gets its rank in the order on x and
// is packed with its y into one 64-bit value; two lists of these, one in the
// order on x and one in the order on y, are split range by range in one
// branch-free pass per level, spread over the analysis threads, inside the
// node array itself: O(n log n), under 0.1 s per million points, nothing
// allocated beyond the tree (and a rank table when the points do not arrive
// in x order; loop candidates do). At most 2^32 - 1 points.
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
#include "algorithm/Types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veltra::algorithm {

// Points of the plane with whole-number coordinates, one per row; the row
// is the point's identifier.
using PlanePoints = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

class KDTree {
public:
  static constexpr Index kDims = 2;

  // One tree point found by a query.
  struct Neighbour {
    Index row = -1;        // row of the points the tree was built from
    double distance = 0.0; // Euclidean distance to the query point
    friend bool operator==(const Neighbour& a, const Neighbour& b) {
      return a.row == b.row && a.distance == b.distance;
    }
  };

  // An empty tree: size 0, no nodes.
  KDTree() = default;
  // Builds the tree over every row of `points`. Throws std::length_error for
  // 2^32 points or more, std::bad_alloc when memory runs out, and
  // AnalysisCancelled when the calling thread's analysis is cancelled.
  explicit KDTree(const PlanePoints& points);

  // The tree points nearest to `point` (two values), in ascending order of
  // distance. `k` = 0 means no limit on the count; `radius` at or below 0
  // means no radius, otherwise only points strictly closer than `radius` are
  // returned.
  std::vector<Neighbour> nearest(const double* point, std::size_t k = 1, double radius = 0.0) const;

  // The answer of nearest(point, 1, 0): nothing when the tree has no nodes.
  // Allocates nothing.
  std::optional<Neighbour> nearestOne(const double* point) const noexcept;

  // Number of points the tree was built from.
  Index size() const { return mSize; }

private:
  std::shared_ptr<const double[]> mNodes; // size() nodes of (x, y, row); null for no points
  Index mSize = 0;
};

} // namespace veltra::algorithm
