#include "clients/graphgrain/SpectralClustering.hpp"

#include "algorithm/DataSet.hpp"
#include "clients/graphgrain/GraphComponents.hpp"
#include "clients/graphgrain/LaplacianArnoldiOp.hpp"
#include "clients/graphgrain/LaplacianOperator.hpp"
#include "clients/MemoryReservation.hpp"

#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace veltra::client::graphgrain {

namespace {

// The solver's own limits on the problem size.
bool solverAccepts(Index frames, Index nev, Index ncv) {
  return nev >= 1 && nev <= frames - 1 && ncv > nev && ncv <= frames;
}

// For the automatic count this is an upper limit on the clusters, not the final number.
Index workingCount(Index requestedClusters, Index frames) {
  return requestedClusters >= 1 ? requestedClusters : std::min(frames, kMaxAutomaticClusters);
}

// Krylov subspace dimension: at least 2 nev + 1, and larger for long sources. With nev = 9, 10000
// frames give max(19, 100) = 100, while 100 frames give max(19, 10) = 19.
Index subspaceSize(Index nev, Index frames) {
  const Index root = std::lround(std::sqrt(static_cast<double>(frames)));
  return std::max(2 * nev + 1, root);
}

// Spectra's solver over `op` as smallestEigenpairs describes it.
template <class Operation>
Eigenpairs solveSmallest(Operation& operation, Index nev, Index ncv) {
  const Index T = operation.rows();
  Spectra::SymEigsSolver<Operation> solver(operation, nev, ncv);
  // A fixed start vector makes repeated runs on the same input start alike.
  const RealVector start = RealVector::Ones(T);
  solver.init(start.data());
  // The last argument orders the results smallest first, which the gap search and the
  // leading-column selection rely on. T caps the restarts; pairs that have not converged by then
  // are left out, so callers must check how many came back.
  solver.compute(Spectra::SortRule::SmallestMagn, T, kEigenTolerance, Spectra::SortRule::SmallestMagn);
  Eigenpairs pairs;
  pairs.values = solver.eigenvalues();
  pairs.vectors = solver.eigenvectors();
  return pairs;
}

// What the spectrum holds beside the Laplacian: the solver's T x ncv basis
// and residual, the eigenvectors it hands out, their copy with the
// components' vectors and the embedding (T x nev each at most), the
// components' vectors, and the product's partial sums.
double solverBytes(Index T, Index nev, Index ncv) {
  const double columns = static_cast<double>(ncv + 1 + 3 * nev + 2);
  return static_cast<double>(T) * columns * static_cast<double>(sizeof(double)) +
         LaplacianOperator::mostWorkingBytes(T);
}

std::string clusterPhrase(Index requestedClusters) {
  return requestedClusters == 0 ? std::string("the automatic cluster count")
                                : std::to_string(requestedClusters) + " clusters";
}

} // namespace

// For 3 clusters the answer is 9: nev = 4 and the subspace needs 2 * 4 + 1 = 9 frames. For the
// automatic count it is 103.
Index minimumFramesForClustering(Index requestedClusters) {
  // nev = m0 + 1 <= T - 1 and 2 nev + 1 <= T (round(sqrt(T)) never exceeds T);
  // the automatic count works with m0 = 50 as soon as it can work at all.
  if (requestedClusters < 0) return 0;
  const Index m0 = requestedClusters >= 1 ? requestedClusters : kMaxAutomaticClusters;
  return 2 * m0 + 3;
}

Eigenpairs smallestEigenpairs(const SparseMatrix& lower, Index nev, Index ncv) {
  using Operation = Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, std::int32_t>;
  Operation operation(lower);
  return solveSmallest(operation, nev, ncv);
}

// A normalised Laplacian has one zero eigenvalue per connected part, with a known vector, so those
// pairs are written down directly instead of iterated for. The solver is asked only for what is
// still lacking: with nev = 4 and three large parts, it looks for one pair. The known pairs come
// first in the result.
Eigenpairs laplacianEigenpairs(const NormalisedLaplacian& laplacian, Index nev, Index ncv,
                               algorithm::ProgressStep* progress) {
  const SparseMatrix& lower = laplacian.lower;
  const Index T = lower.rows();
  if (!solverAccepts(T, nev, ncv)) return smallestEigenpairs(lower, nev, ncv);  // the solver's own refusal

  // A part too small to stay a cluster of its own (the merge step would
  // dissolve it) gets no column: its frames' rows stay zero and k-means puts
  // them where it likes. Its vector is still shifted away, so that the solver
  // does not return it (or a mixture of such vectors) either.
  const GraphComponents components = connectedComponents(lower);
  const std::vector<std::int32_t> order = components.largestFirst();
  const auto sizeOf = [&](Index rank) {
    return components.sizes[static_cast<std::size_t>(order[static_cast<std::size_t>(rank)])];
  };
  // Parts are ranked by falling size, so the large ones form a prefix and counting can stop at the
  // first small one.
  Index large = 0;
  while (large < components.count() && sizeOf(large) >= kSmallestKeptCluster) ++large;
  const Index taken = std::min(large, nev);

  // Component c's vector: sqrt(degree) on its frames, scaled to unit length.
  RealVector nullValues = laplacian.degrees.cwiseSqrt();
  const auto partOf = [&](Index i) { return components.componentOf[static_cast<std::size_t>(i)]; };
  // The squares of the sqrt(degree) entries add up to the part's degree sum, which must be
  // complete before any entry is divided. Degrees 1 and 3 give a norm of 2 and entries 0.5 and
  // 0.87.
  RealVector squaredNorms = RealVector::Zero(components.count());
  for (Index i = 0; i < T; ++i) squaredNorms[partOf(i)] += laplacian.degrees[i];
  for (Index i = 0; i < T; ++i) nullValues[i] /= std::sqrt(squaredNorms[partOf(i)]);

  Eigenpairs rest;
  if (taken < nev) {  // then every large part is taken, and every part is shifted away
    LaplacianOperator operation(lower, components.componentOf, nullValues, components.count(), kDeflationShift,
                                progress);
    rest = solveSmallest(operation, nev - taken, ncv);
  }

  Eigenpairs pairs;
  // The solver may return fewer pairs than asked, so the result is sized by what was found, not by
  // nev.
  const Index found = taken + rest.values.size();
  pairs.values = RealVector::Zero(found);
  pairs.values.tail(rest.values.size()) = rest.values;
  pairs.vectors = RealMatrix::Zero(T, found);
  // Maps a component to its column; -1 marks a part without one, whose frames keep zeros in the
  // leading columns.
  std::vector<Index> column(static_cast<std::size_t>(components.count()), -1);
  for (Index r = 0; r < taken; ++r) column[static_cast<std::size_t>(order[static_cast<std::size_t>(r)])] = r;
  for (Index i = 0; i < T; ++i) {
    const Index c = column[static_cast<std::size_t>(partOf(i))];
    if (c >= 0) pairs.vectors(i, c) = nullValues[i];
  }
  pairs.vectors.rightCols(rest.values.size()) = rest.vectors;
  return pairs;
}

// Expects ascending values and cuts after the widest gap, the first one on a tie; the gap before
// the last value is not considered. For 0, 0, 0.1, 0.6, 0.7 the gap from 0.1 to 0.6 wins at index
// 2, giving 3 clusters. A widest gap right after the first value would mean one cluster and is
// raised to 2.
Index automaticClusterCount(const RealVector& values, Index maxCount) {
  Index largest = 0;
  for (Index j = 1; j + 2 < values.size(); ++j)
    if (values[j + 1] - values[j] > values[largest + 1] - values[largest]) largest = j;
  // No gap at all: more separate parts than eigenvalues, every one of them 0.
  if (values.size() > 2 && !(values[largest + 1] - values[largest] > 0.0)) return std::min(maxCount, values.size());
  return std::min(maxCount, std::max<Index>(2, largest + 1));
}

algorithm::RealRowMatrix unitRowEmbedding(const RealMatrix& vectors, Index k) {
  algorithm::RealRowMatrix embedding = vectors.leftCols(k);
  for (Index i = 0; i < embedding.rows(); ++i) {
    const double norm = embedding.row(i).norm();
    // The floor on the divisor keeps an all-zero row at zero instead of turning it into NaN.
    embedding.row(i) /= std::max(norm, algorithm::kEpsilon);
  }
  return embedding;
}

// Sizes come from the original assignments and are not updated as labels move. Clusters are
// handled in rising order, so frames moved into a later small cluster move on with it: if 1 and 3
// are both small and nearest to each other, 1 becomes 3, then all become 1. Labels are not
// renumbered, so gaps can remain.
void mergeSmallClusters(std::vector<std::int64_t>& labels, const std::vector<std::int32_t>& assignments,
                        const RealMatrix& means) {
  const Index k = means.rows();
  std::vector<Index> members(static_cast<std::size_t>(k), 0);
  for (std::int32_t a : assignments)
    if (a >= 0 && a < k) ++members[static_cast<std::size_t>(a)];

  for (Index j = 0; j < k; ++j) {
    const Index count = members[static_cast<std::size_t>(j)];
    if (count < 1 || count >= kSmallestKeptCluster) continue;
    Index nearest = -1;
    double nearestDistance = 0.0;
    for (Index other = 0; other < k; ++other) {
      if (other == j) continue;
      const double distance = (means.row(j) - means.row(other)).squaredNorm();
      if (nearest < 0 || distance < nearestDistance) {
        nearest = other;
        nearestDistance = distance;
      }
    }
    if (nearest < 0) continue;  // a single cluster has nowhere to go
    std::replace(labels.begin(), labels.end(), static_cast<std::int64_t>(j), static_cast<std::int64_t>(nearest));
  }
}

namespace {

// Runs before the Laplacian is built, so an impossible request fails early, with a message that
// names the frame count needed.
void checkClusteringSizes(Index T, Index requestedClusters) {
  if (requestedClusters < 0)
    throw std::invalid_argument("spectral clustering: the number of clusters must not be negative");
  const Index m0 = workingCount(requestedClusters, T);
  const Index nev = m0 + 1;
  const Index ncv = subspaceSize(nev, T);
  if (!solverAccepts(T, nev, ncv))
    throw std::invalid_argument("too few frames for " + clusterPhrase(requestedClusters) + ": the source has " +
                                std::to_string(T) + " frames and at least " +
                                std::to_string(minimumFramesForClustering(requestedClusters)) +
                                " are needed; ask for fewer clusters or analyse a longer source");
}

// Everything after the Laplacian; `makeLaplacian(progress)` builds it (and
// it is freed before k-means runs). Of the progress range the Laplacian
// takes the first third, the spectrum the next 60 %.
template <class MakeLaplacian>
std::vector<std::int64_t> clusterFrames(Index T, Index requestedClusters, KMeans& kmeans, ProgressRange range,
                                        MakeLaplacian&& makeLaplacian) {
  checkClusteringSizes(T, requestedClusters);
  const Index m0 = workingCount(requestedClusters, T);
  const Index nev = m0 + 1;
  const Index ncv = subspaceSize(nev, T);
  const auto at = [&](float share) { return range.from + share * (range.to - range.from); };

  // The Laplacian lives in this call alone (freed before k-means runs), and
  // is initialised from its builder: assigned, the matrix would be copied,
  // two of the clustering's largest parts at once.
  const auto spectrum = [&] {
    const NormalisedLaplacian laplacian = [&] {
      algorithm::ProgressStep step(at(0.0f), at(0.35f), laplacianProgressUnits(T));
      return makeLaplacian(&step);
    }();
    reserveMoreMemory(solverBytes(T, nev, ncv));
    // The solver's products are counted against a guess of their number.
    algorithm::ProgressStep step(at(0.35f), at(0.95f), 2 * ncv);
    return laplacianEigenpairs(laplacian, nev, ncv, &step);
  };
  const Eigenpairs pairs = spectrum();
  algorithm::ProgressStep finish(at(0.95f), at(1.0f), 1);
  const Index converged = pairs.values.size();

  if (requestedClusters == 0 && converged < 2)
    throw std::runtime_error("the automatic cluster count could not be determined: only " +
                             std::to_string(converged) + " of " + std::to_string(nev) +
                             " eigenvalues converged; ask for a fixed number of clusters or for none");
  const Index k = requestedClusters >= 1 ? requestedClusters : automaticClusterCount(pairs.values, m0);
  if (converged < k)
    throw std::runtime_error("spectral clustering did not converge: only " + std::to_string(converged) + " of " +
                             std::to_string(k) + " eigenvectors needed for " + std::to_string(k) +
                             " clusters were found; ask for fewer clusters or for none");

  const algorithm::RealRowMatrix embedding = unitRowEmbedding(pairs.vectors, k);

  algorithm::DataSet points(k);
  points.reserve(T);
  for (Index i = 0; i < T; ++i) points.add(std::to_string(i), embedding.row(i).data());

  kmeans.reset();
  kmeans.train(points, k, kClusteringIterations);

  const std::vector<std::int32_t>& assignments = kmeans.assignments();
  std::vector<std::int64_t> labels(assignments.begin(), assignments.end());
  mergeSmallClusters(labels, assignments, kmeans.means());
  return labels;
}

} // namespace

// Only the row count is passed on as the number of frames, hence the check for a square matrix
// first.
std::vector<std::int64_t> spectralClustering(const RealMatrix& distances, Index requestedClusters, KMeans& kmeans,
                                             ProgressRange progress) {
  const Index T = distances.rows();
  if (distances.cols() != T) throw std::invalid_argument("spectral clustering: the distance matrix is not square");
  return clusterFrames(T, requestedClusters, kmeans, progress,
                       [&](algorithm::ProgressStep* step) { return normalisedLaplacian(distances, step); });
}

std::vector<std::int64_t> spectralClustering(const FrameDistances& distances, Index requestedClusters,
                                             KMeans& kmeans, ProgressRange progress) {
  return clusterFrames(distances.frameCount(), requestedClusters, kmeans, progress,
                       [&](algorithm::ProgressStep* step) { return normalisedLaplacian(distances, step); });
}

} // namespace veltra::client::graphgrain
