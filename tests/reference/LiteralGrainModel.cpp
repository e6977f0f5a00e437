/*
 * Builds a grain model from one recording and hands it to a client's fresh slot. The distances
 * between frames drive all of it: neighbouring frames give the novelty peaks that bar transients,
 * and the whole matrix gives the cluster labels through a graph Laplacian, its eigenvectors and
 * k-means. Barred frames, labels and the front end's matrices then move into the walk, which step
 * advances one hop at a time. build must run before step.
 */
#include "tests/reference/LiteralGrainModel.hpp"

#include <Eigen/SparseCore>
#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "algorithm/DataSet.hpp"
#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"

namespace veltra::reference {

using Sparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

std::vector<std::int64_t> literalSpectralClustering(const RealMatrix& distances, Index requestedClusters,
                                                    client::graphgrain::KMeans& kmeans) {
  const Index T = distances.rows();
  // With 0 requested, the automatic count works from at most 50 clusters, or T if there are fewer
  // frames.
  const Index m0 = requestedClusters >= 1 ? requestedClusters : std::min<Index>(T, 50);
  // 2. Affinity, dense, then sparse.
  RealMatrix V(T, T);
  for (Index j = 0; j < T; ++j) {
    for (Index i = 0; i < T; ++i) V(i, j) = distances(i, j) < 0.25 ? 1.0 : 0.0;
  }
  RealMatrix W = ((1.0 - distances.array()) * V.array()).matrix();
  // Frees this dense T x T matrix before the sparse copy is made; W goes the same way once it is
  // converted.
  V = RealMatrix();
  const Sparse Ws = W.sparseView();
  W = RealMatrix();
  // 3. Degrees and Q.
  const algorithm::RealVector degree = Ws * algorithm::RealVector::Ones(T);
  Sparse Q(T, T);
  Sparse I(T, T);
  Q.reserve(Eigen::VectorXi::Constant(T, 1));
  I.reserve(Eigen::VectorXi::Constant(T, 1));
  for (Index i = 0; i < T; ++i) {
    // build has zeroed the diagonal, so every frame has an affinity of 1 to itself. That keeps the
    // degree above zero for this division.
    Q.insert(i, i) = 1.0 / std::sqrt(degree[i]);
    I.insert(i, i) = 1.0;
  }
  // 4. L = I - Q W Q.
  const Sparse QW = Q * Ws;
  const Sparse QWQ = QW * Q;
  const Sparse L = I - QWQ;
  // 5. Eigenpairs.
  const Index nev = m0 + 1;
  // For 10 clusters and 10000 frames, nev is 11 and the larger of 23 and 100 gives a subspace of
  // 100.
  const Index ncv = std::max<Index>(2 * nev + 1, std::lround(std::sqrt(static_cast<double>(T))));
  using Operation = Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int>;
  Operation operation(L);
  Spectra::SymEigsSolver<Operation> solver(operation, nev, ncv);
  const algorithm::RealVector ones = algorithm::RealVector::Ones(T);
  solver.init(ones.data());
  solver.compute(Spectra::SortRule::SmallestMagn, T, 1e-4, Spectra::SortRule::SmallestMagn);
  const algorithm::RealVector values = solver.eigenvalues();
  const RealMatrix vectors = solver.eigenvectors();
  // 6. Count.
  Index k = requestedClusters;
  if (requestedClusters == 0) k = client::graphgrain::automaticClusterCount(values, m0);
  // The solver returns only converged pairs, and head(k) below needs k columns. They come sorted
  // by smallest magnitude, so the first k are the ones wanted.
  if (vectors.cols() < k) throw std::runtime_error("too few eigenpairs converged");
  // 7, 8. Embedding, rows of unit length, as a DataSet.
  algorithm::DataSet points(k);
  for (Index i = 0; i < T; ++i) {
    algorithm::RealVector row = vectors.row(i).head(k).transpose();
    row /= row.norm();
    points.add(std::to_string(i), row);
  }
  // 9, 10. k-means.
  kmeans.reset();
  kmeans.train(points, k, 100);
  std::vector<std::int64_t> labels(kmeans.assignments().begin(), kmeans.assignments().end());
  // 11. Small clusters.
  client::graphgrain::mergeSmallClusters(labels, kmeans.assignments(), kmeans.means());
  return labels;
}

void LiteralGrainModel::build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold,
                              Index nClusters, std::uint32_t seed) {
  windowSize = settings.windowSize;
  hopSize = settings.hopSize;
  fftSize = settings.fftSize;
  RealMatrix& distances = frontEnd.distances;
  const Index T = distances.rows();
  // The diagonal arrives as computed and may carry rounding; the affinity and the walk both take a
  // frame's distance to itself as exactly zero.
  for (Index i = 0; i < T; ++i) distances(i, i) = 0.0;

  // 5. Transient barrier.
  algorithm::RunningMedian noveltyMedian(5);
  std::vector<double> novelty;
  // Entry t belongs to the step from frame t to t + 1, so there are T - 1 entries. Subtracting the
  // running median leaves only changes that stand out from their surroundings.
  for (Index t = 0; t + 1 < T; ++t) {
    const double d = distances(t, t + 1);
    novelty.push_back(d - noveltyMedian.push(d));
  }
  std::vector<Index> changes;
  for (const algorithm::Peak& peak :
       algorithm::findPeaks(novelty.data(), static_cast<Index>(novelty.size()), 0, 0.1, false)) {
    changes.push_back(static_cast<Index>(peak.position));
  }

  // 6. Clusters.
  std::vector<std::int64_t> labels(static_cast<std::size_t>(T), 0);
  // A single cluster needs no eigenvectors, as all labels are already 0. A count of 0 asks for the
  // automatic choice.
  if (nClusters != 1) {
    client::graphgrain::KMeans kmeans;
    labels = literalSpectralClustering(distances, nClusters, kmeans);
  }

  // 7 - 9. Mask, adjacency, forget counts, phase generator.
  walk = LiteralGrainWalk(std::move(frontEnd.spectrogram), std::move(frontEnd.magnitudes), std::move(distances),
                          windowSize, hopSize, fftSize, threshold, std::move(labels),
                          literalBarredFrames(changes, T), seed);
  analysed = true;
}

std::int64_t LiteralGrainModel::step(std::complex<double>* bins, const GrainControls& controls) {
  std::array<double, 2> report{};
  return walk.step(bins, controls.start, controls.threshold, controls.forgetfulness, controls.randomness,
                   controls.phase, report);
}

void LiteralGrainClient::analyse(const std::vector<double>& samples, int sampleRate,
                                 const SpectralSettings& settings, Index numBands, double threshold,
                                 Index nClusters, PairwiseFunction pairwise) {
  LiteralGrainModel model;
  model.build(literalFrontEnd(samples, sampleRate, settings, numBands, pairwise), settings, threshold, nClusters);
  // Copies the whole model, so two exist until this returns. The live slot does not change until
  // takeOver runs.
  publish(model);
}

} // namespace veltra::reference
