#pragma once
// Normalised spectral clustering of the frames of a source, from their
// frame-distance matrix.
//
//   Laplacian  the normalised Laplacian L of the affinity graph
//              (NormalisedLaplacian.hpp)
//   spectrum   the nev = m0 + 1 smallest eigenpairs of L, m0 = the requested
//              count, or min(T, 50) when the count is chosen automatically.
//              The eigenvalue 0 has one vector per connected component,
//              known exactly (the component's indicator scaled by the square
//              roots of the degrees); a Krylov solver started from one vector
//              would find a single combination of them. So the components of
//              at least kSmallestKeptCluster frames come first (largest
//              first), and the solver computes the rest on L with every
//              component's vector shifted out of the way.
//   count      as requested, or min(m0, max(2, J + 1)) with J the first
//              largest gap between consecutive eigenvalues (the last gap left
//              out): the number of eigenvalues below that gap, which is the
//              number of components when the graph falls apart
//   embedding  the first k eigenvectors as columns, every row scaled to unit
//              length, clustered by KMeans; clusters of 1 .. 9 members are then
//              relabelled to the cluster with the nearest mean
//
// Memory: the lower triangle of L (12 bytes per linked pair) and the
// solver's T x ncv basis; nothing dense T x T.
//
// Threads: the Laplacian, the solver's matrix-vector products and the
// k-means passes run on the analysis worker threads (algorithm/Parallel) in
// chunks fixed by the sizes alone, with every reduction in chunk order, so
// the labels are the same bits for any thread count. Long steps check for a
// cancel between chunks (AnalysisCancelled passes through) and report
// progress within the range they are given. Not real-time.
#include "algorithm/Types.hpp"
#include "clients/FrameDistances.hpp"
#include "clients/graphgrain/KMeans.hpp"
#include "clients/graphgrain/NormalisedLaplacian.hpp"

#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealVector;

inline constexpr Index kMaxAutomaticClusters = 50;  // upper bound of the automatic count
inline constexpr Index kClusteringIterations = 100; // k-means passes at most
inline constexpr Index kSmallestKeptCluster = 10;   // clusters with fewer members are merged
inline constexpr double kEigenTolerance = 1e-4;

// The share of the analysis's progress (fractions 0 .. 1) that the clustering
// reports through, from `from` to `to`; the default reports nothing new.
struct ProgressRange {
  float from = 0.0f;
  float to = 0.0f;
};

// Labels 0 .. k-1, one per frame, for the symmetric T x T matrix `distances`
// (zero diagonal, values in [0, sqrt(ln 2)]). `requestedClusters` is the number
// of clusters, or 0 to choose it from the eigenvalues. `kmeans` is reset and
// keeps the state of the final k-means.
//
// Throws std::invalid_argument when the sizes are refused (a non-square matrix,
// a negative count, or fewer frames than the eigen-solver needs: 2c + 3 frames
// for c clusters, 103 frames for the automatic count) and std::runtime_error
// when too few eigenpairs converge for the embedding; both messages tell the
// user what to change. std::bad_alloc and algorithm::AnalysisCancelled pass
// through.
std::vector<std::int64_t> spectralClustering(const RealMatrix& distances, Index requestedClusters, KMeans& kmeans,
                                             ProgressRange progress = {});
// The same from the distances of a model: no T x T double is held; the
// exact distance of every pair below kAffinityRadius is computed once.
std::vector<std::int64_t> spectralClustering(const FrameDistances& distances, Index requestedClusters,
                                             KMeans& kmeans, ProgressRange progress = {});

// --- The steps, for callers that need one of them alone ---------------------

// Frames the eigen-solver needs for `requestedClusters` (0: automatic).
Index minimumFramesForClustering(Index requestedClusters);

struct Eigenpairs {
  RealVector values;   // converged eigenvalues, ascending
  RealMatrix vectors;  // T x values.size(), matching unit eigenvectors as columns
};

// The `nev` smallest eigenpairs of the symmetric matrix whose lower triangle is
// `lower`, straight from the solver: started from the all-ones vector, with at
// most T restarts and tolerance kEigenTolerance. Only converged pairs are
// returned. Throws std::invalid_argument (the solver's own message) unless
// 1 <= nev <= T - 1 and nev < ncv <= T. A repeated eigenvalue yields fewer
// vectors than its multiplicity.
Eigenpairs smallestEigenpairs(const SparseMatrix& lower, Index nev, Index ncv);

// The `nev` smallest eigenpairs of L that the embedding needs: first the
// eigenvalue-0 vectors of the connected components of at least
// kSmallestKeptCluster frames (largest first, at most nev, eigenvalue exactly
// 0), then the converged pairs of the solver run as smallestEigenpairs says,
// for nev less the components taken, on L + kDeflationShift * (projector on
// every component's vector). Smaller components have no vector here: a
// cluster of theirs would be merged away. Sizes are refused as
// smallestEigenpairs refuses them.
// One unit of `progress` per product of the solver.
Eigenpairs laplacianEigenpairs(const NormalisedLaplacian& laplacian, Index nev, Index ncv,
                               algorithm::ProgressStep* progress = nullptr);
// Beyond the largest eigenvalue of any normalised Laplacian (2).
inline constexpr double kDeflationShift = 4.0;

// min(maxCount, max(2, J + 1)), J the index of the first largest of the gaps
// values[j + 1] - values[j], j = 0 .. size - 3. With exactly two eigenvalues
// there is no gap to read and the count is min(maxCount, 2); when every gap
// is 0 (more separate parts than eigenvalues) it is min(maxCount, size).
Index automaticClusterCount(const RealVector& ascendingEigenvalues, Index maxCount);

// The first k columns of `vectors`, every row scaled to unit length; a zero
// row (a frame of a component left out of the embedding) stays zero rather
// than becoming not-a-number.
algorithm::RealRowMatrix unitRowEmbedding(const RealMatrix& vectors, Index k);

// For every cluster j = 0 .. k-1 in order whose membership in `assignments` is
// 1 .. kSmallestKeptCluster - 1: every label equal to j becomes the index of the
// cluster whose row of `means` is nearest to row j (squared Euclidean; the
// lowest index on ties). k = means.rows().
void mergeSmallClusters(std::vector<std::int64_t>& labels, const std::vector<std::int32_t>& assignments,
                        const RealMatrix& means);

} // namespace veltra::client::graphgrain
