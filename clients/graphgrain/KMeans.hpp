#pragma once
// KMeans: Lloyd's k-means with a random start, as used to group the embedded
// frames of the spectral clustering.
//
// Start: every point draws one value r from standardRand() and joins cluster
// round((k - 1) * r / 32767) (computed in single precision, halves away from
// zero), so the two end clusters get half the share of the others.
//
// Passes (at most `maxIterations`):
//   means      clusters 0 .. k-1 in order take the mean of their points. The
//              first cluster found without points prints "Warning: empty
//              cluster" on std::cout, is frozen for good (its mean never changes
//              again) and ends the step: the clusters after it keep their
//              previous means until the next pass. A frozen cluster is reported
//              only once.
//   assignment every point joins the cluster with the nearest mean (Euclidean);
//              frozen clusters take part with their frozen means; ties go to
//              the lowest cluster index.
//   stop       when no assignment changed.
//
// Not real-time: allocates, and prints the warning above. Not thread-safe.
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

  // Clusters the points of `points` (in row order) into k >= 1 groups; each
  // point's start comes from standardRand(). Throws std::invalid_argument for
  // k < 1 or maxIterations < 0.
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

} // namespace veltra::client::graphgrain
