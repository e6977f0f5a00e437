#pragma once
// KMeans: Lloyd's k-means from a k-means++ start, as used to group the
// embedded frames of the spectral clustering.
//
// Start (seededStart): the first seed is a point drawn uniformly; each next
// seed is a point drawn with probability proportional to its squared distance
// from the nearest seed so far (uniformly again once every point sits on a
// seed); every point then starts in the cluster of its nearest seed. The
// draws come from the rand sequence (standardRand(), two values per draw),
// so a run depends on where that sequence stands. Seeds spread over the
// groups of the data: a start whose means all sit near the overall mean
// would leave clusters empty and merge groups.
//
// Passes (at most `maxIterations`):
//   means      every cluster takes the mean of its points. A cluster found
//              without points prints "Warning: empty cluster" on std::cout
//              and is frozen for good (its mean never changes again); the
//              others still take their means in the same step. A frozen
//              cluster is reported only once.
//   assignment every point joins the cluster with the nearest mean (squared
//              Euclidean);
//              frozen clusters take part with their frozen means; ties go to
//              the lowest cluster index.
//   stop       when no assignment changed.
//
// The passes run on the analysis worker threads in chunks of points fixed by
// their number, the sums added in chunk order: the same bits for any thread
// count; a cancelled analysis is seen between chunks (AnalysisCancelled).
//
// Not real-time: allocates, and prints the warning above. One thread at a
// time calls an object.
#include "algorithm/DataSet.hpp"
#include "algorithm/Types.hpp"

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealRowMatrix;

class KMeans {
public:
  // Row-major points, one per row.
  using PointsView = Eigen::Ref<const RealRowMatrix>;

  // Back to the untrained state: no clusters, no points.
  void reset();

  // Clusters the points of `points` (in row order) into k >= 1 groups from
  // seededStart. Throws std::invalid_argument for k < 1 or maxIterations < 0.
  void train(const algorithm::DataSet& points, Index k, Index maxIterations);
  void train(const PointsView& points, Index k, Index maxIterations);
  // The same passes from given start assignments (one per point, each in
  // 0 .. k-1; std::invalid_argument otherwise).
  void train(const PointsView& points, Index k, Index maxIterations,
             const std::vector<std::int32_t>& startAssignments);

  Index k() const { return mK; }
  Index dims() const { return mDims; }
  // k x dims, row c = mean of cluster c (zero for a cluster that never had points).
  const RealMatrix& means() const { return mMeans; }
  // One flag per cluster: found empty and frozen.
  const std::vector<bool>& emptyFlags() const { return mEmpty; }
  // Cluster of every point, in point order.
  const std::vector<std::int32_t>& assignments() const { return mAssignments; }
  bool trained() const { return mTrained; }

private:
  void run(const PointsView& points, Index maxIterations);

  Index mK = 0;
  Index mDims = 0;
  RealMatrix mMeans;
  std::vector<bool> mEmpty;
  std::vector<std::int32_t> mAssignments;
  bool mTrained = false;
};

// The k-means++ start above: one cluster in 0 .. k-1 per point (k >= 1).
std::vector<std::int32_t> seededStart(const KMeans::PointsView& points, Index k);

} // namespace veltra::client::graphgrain
