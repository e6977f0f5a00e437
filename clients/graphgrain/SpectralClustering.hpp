#pragma once
// Normalised spectral clustering of the frames of a source, from their
// frame-distance matrix.
//
//   affinity   W(i, j) = 1 - D(i, j) where D(i, j) < 0.25, absent otherwise;
//              every diagonal entry present and 1 (so every degree is >= 1)
//   Laplacian  L = I - Q W Q, Q = diag(1 / sqrt(row sums of W)); its
//              eigenvalues lie in [0, 2], one 0 per connected component
//   spectrum   the nev = m0 + 1 smallest eigenpairs of L, m0 = the requested
//              count, or min(T, 50) when the count is chosen automatically
//   count      as requested, or min(m0, 2 J + 2) with J the first largest gap
//              between consecutive eigenvalues (the last gap left out)
//   embedding  the first k eigenvectors as columns, every row scaled to unit
//              length, clustered by KMeans; clusters of 1 .. 9 members are then
//              relabelled to the cluster with the nearest mean
//
// Memory: the affinity and the Laplacian are built sparse straight from the
// distances, so nothing dense T x T is allocated; the solver works on the
// lower triangle of L. The analysis passes its FrameDistances (floats plus an
// exact recomputation of any pair), whose affinity needs the exact double of
// each pair below the radius only: the floats find those pairs (0.25 is a
// float, so none is undecided), the exact values are written straight into
// the Laplacian's value array and turned into its entries in place. Both
// entry points give the same Laplacian bit for bit, and so the same labels,
// for the same distances.
//
// Not real-time. Runs inside the analysis, on the non-real-time thread.
#include "algorithm/Types.hpp"
#include "clients/FrameDistances.hpp"
#include "clients/graphgrain/KMeans.hpp"

#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealVector;

// Sparse storage of the Laplacian: column-major with 32-bit indices.
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>;

inline constexpr double kAffinityRadius = 0.25;     // frames closer than this are linked
inline constexpr Index kMaxAutomaticClusters = 50;  // upper bound of the automatic count
inline constexpr Index kClusteringIterations = 100; // k-means passes at most
inline constexpr Index kSmallestKeptCluster = 10;   // clusters with fewer members are merged
inline constexpr double kEigenTolerance = 1e-4;

// Labels 0 .. k-1, one per frame, for the symmetric T x T matrix `distances`
// (zero diagonal, values in [0, sqrt(ln 2)]). `requestedClusters` is the number
// of clusters, or 0 to choose it from the eigenvalues. `kmeans` is reset and
// keeps the state of the final k-means.
//
// Throws std::invalid_argument when the sizes are refused (a non-square matrix,
// a negative count, or fewer frames than the eigen-solver needs: 2c + 3 frames
// for c clusters, 103 frames for the automatic count) and std::runtime_error
// when too few eigenpairs converge for the embedding; both messages tell the
// user what to change. std::bad_alloc passes through.
std::vector<std::int64_t> spectralClustering(const RealMatrix& distances, Index requestedClusters,
                                             KMeans& kmeans);
// The same from the distances of a model: no T x T double is held; the
// exact distance of every pair below kAffinityRadius is computed once.
std::vector<std::int64_t> spectralClustering(const FrameDistances& distances, Index requestedClusters,
                                             KMeans& kmeans);

// --- The steps, for callers that need one of them alone ---------------------

// Lower triangle (diagonal included) of the normalised Laplacian of the
// affinity of `distances`. Reads every entry of `distances` once.
SparseMatrix normalisedLaplacianLower(const RealMatrix& distances);
// The same, bit for bit, for symmetric distances: two passes over the lower
// triangle of the floats (count, then fill), one exact distance per linked
// pair.
SparseMatrix normalisedLaplacianLower(const FrameDistances& distances);

// Frames the eigen-solver needs for `requestedClusters` (0: automatic).
Index minimumFramesForClustering(Index requestedClusters);

struct Eigenpairs {
  RealVector values;   // converged eigenvalues, ascending
  RealMatrix vectors;  // T x values.size(), matching unit eigenvectors as columns
};

// The `nev` smallest eigenpairs of the symmetric matrix whose lower triangle is
// `lower`, started from the all-ones vector, with at most T restarts and
// tolerance kEigenTolerance. Only converged pairs are returned. Throws
// std::invalid_argument (the solver's own message) unless
// 1 <= nev <= T - 1 and nev < ncv <= T.
Eigenpairs smallestEigenpairs(const SparseMatrix& lower, Index nev, Index ncv);

// min(maxCount, 2 J + 2), J the index of the first largest of the gaps
// values[j + 1] - values[j], j = 0 .. size - 3. With exactly two eigenvalues
// there is no gap to read and the count is min(maxCount, 2).
Index automaticClusterCount(const RealVector& ascendingEigenvalues, Index maxCount);

// For every cluster j = 0 .. k-1 in order whose membership in `assignments` is
// 1 .. kSmallestKeptCluster - 1: every label equal to j becomes the index of the
// cluster whose row of `means` is nearest to row j (squared Euclidean; the
// lowest index on ties). k = means.rows().
void mergeSmallClusters(std::vector<std::int64_t>& labels, const std::vector<std::int32_t>& assignments,
                        const RealMatrix& means);

} // namespace veltra::client::graphgrain
