/*
 * Builds a frame graph from the pairwise distances and walks it one frame per hop. The build turns
 * distances into a mask, from transient barriers and cluster borders, and into edges that lie
 * under the threshold and inside the mask. Each step then lowers the forgetting counters, restarts
 * or chooses a neighbour, and writes that frame's spectrum. The client builds into a fresh slot,
 * and a separate call swaps it live, so position, counters and generator change together with the
 * graph.
 */
#include "bench/support/LiteralGrainModel.hpp"

#include <Eigen/SparseCore>
#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "algorithm/DataSet.hpp"
#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"

namespace veltra::bench {

using Sparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// Expects a zero diagonal, as `build` sets it: each frame then has weight 1 to itself, so no
// degree is 0 and the inverse square root below stays finite. A request of 0 lets the eigenvalues
// decide the count, from a limit of 50 or T, whichever is smaller.
std::vector<std::int64_t> literalSpectralClustering(const RealMatrix& distances, Index requestedClusters,
                                                    client::graphgrain::KMeans& kmeans) {
  const Index T = distances.rows();
  const Index m0 = requestedClusters >= 1 ? requestedClusters : std::min<Index>(T, 50);
  // 2. Affinity, dense, then sparse.
  RealMatrix V(T, T);
  for (Index j = 0; j < T; ++j) {
    for (Index i = 0; i < T; ++i) V(i, j) = distances(i, j) < 0.25 ? 1.0 : 0.0;
  }
  RealMatrix W = ((1.0 - distances.array()) * V.array()).matrix();
  // Each dense matrix is dropped once used; at T = 5168 one takes about 214 MB.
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
    Q.insert(i, i) = 1.0 / std::sqrt(degree[i]);
    I.insert(i, i) = 1.0;
  }
  // 4. L = I - Q W Q.
  const Sparse QW = Q * Ws;
  const Sparse QWQ = QW * Q;
  const Sparse L = I - QWQ;
  // 5. Eigenpairs.
  const Index nev = m0 + 1;
  // The solver's subspace size: for T = 5168 and 10 clusters, nev is 11 and max(23, 72) gives 72;
  // with the automatic limit of 50, nev is 51 and 2 * 51 + 1 = 103 wins.
  const Index ncv = std::max<Index>(2 * nev + 1, std::lround(std::sqrt(static_cast<double>(T))));
  using Operation = Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int>;
  Operation operation(L);
  Spectra::SymEigsSolver<Operation> solver(operation, nev, ncv);
  const algorithm::RealVector ones = algorithm::RealVector::Ones(T);
  solver.init(ones.data());
  // Selects and sorts by smallest magnitude, so the first k columns of the eigenvectors form the
  // embedding.
  solver.compute(Spectra::SortRule::SmallestMagn, T, 1e-4, Spectra::SortRule::SmallestMagn);
  const algorithm::RealVector values = solver.eigenvalues();
  const RealMatrix vectors = solver.eigenvectors();
  // 6. Count.
  Index k = requestedClusters;
  if (requestedClusters == 0) k = client::graphgrain::automaticClusterCount(values, m0);
  // The solver may return fewer pairs than asked for; the embedding needs k columns, so this case
  // throws instead of reading past them.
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

// Takes over the front end's matrices by move. The diagonal is zeroed before anything reads the
// distances, and the mask is complete before the adjacency is multiplied by it.
void LiteralGrainModel::build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold,
                              Index nClusters) {
  windowSize = settings.windowSize;
  hopSize = settings.hopSize;
  fftSize = settings.fftSize;
  activeThreshold = threshold;
  spectrogram = std::move(frontEnd.spectrogram);
  magnitudes = std::move(frontEnd.magnitudes);
  const Index T = spectrogram.rows();
  frameCount = T;
  distances = std::move(frontEnd.distances);
  for (Index i = 0; i < T; ++i) distances(i, i) = 0.0;
  transitionMask = RealMatrix::Ones(T, T);
  forgetMemory = RealMatrix::Zero(T, T);
  labels.assign(static_cast<std::size_t>(T), 0);

  // 5. Transient barrier.
  algorithm::RunningMedian noveltyMedian(5);
  std::vector<double> novelty;
  for (Index t = 0; t + 1 < T; ++t) {
    const double d = distances(t, t + 1);
    // Novelty is the distance to the next frame less the running median, so a steadily high
    // distance does not count as a transient.
    novelty.push_back(d - noveltyMedian.push(d));
  }
  const auto peaks = algorithm::findPeaks(novelty.data(), static_cast<Index>(novelty.size()), 0, 0.1, false);
  for (const algorithm::Peak& peak : peaks) {
    const auto p = static_cast<Index>(peak.position);
    // A peak at 10 clears rows and columns 8 to 12. `hi` is exclusive and at most T - 1, so the
    // last frame is never cleared.
    const Index lo = std::max<Index>(p - 2, 0);
    const Index hi = std::min<Index>(p + 3, T - 1);
    for (Index r = lo; r < hi; ++r) transitionMask.row(r).setZero();
    for (Index c = lo; c < hi; ++c) transitionMask.col(c).setZero();
  }

  // 6. Clusters.
  if (nClusters != 1) {
    client::graphgrain::KMeans kmeans;
    labels = literalSpectralClustering(distances, nClusters, kmeans);
    for (Index j = 0; j < T; ++j) {
      for (Index k = 0; k < T; ++k) {
        if (labels[static_cast<std::size_t>(j)] != labels[static_cast<std::size_t>(k)]) {
          transitionMask(j, k) = 0.0;
          transitionMask(k, j) = 0.0;
        }
      }
    }
  }

  // 7. Adjacency.
  adjacency = RealMatrix(T, T);
  for (Index j = 0; j < T; ++j) {
    for (Index i = 0; i < T; ++i) adjacency(i, j) = distances(i, j) < threshold ? 1.0 : 0.0;
  }
  adjacency = (adjacency.array() * transitionMask.array()).matrix();

  // 8, 9.
  rtpghi.reset(fftSize);
  analysed = true;
}

// Picks among the current frame's edges that are not forgotten, nearest first. The frame's edge to
// itself counts in the column sum but is no candidate, so a frame with no other usable edge leads
// to frame 0.
Index LiteralGrainModel::chooseNext(double randomness) {
  const Index T = frameCount;
  const Index c0 = currentFrame;
  const double e = adjacency.col(c0).sum();
  if (e > 0.0) {
    std::vector<Index> candidates;
    for (Index j = 0; j < T; ++j) {
      if (j != c0 && adjacency(c0, j) > 0.0 && forgetMemory(c0, j) <= 0.0) candidates.push_back(j);
    }
    const auto m = static_cast<Index>(candidates.size());
    if (m == 0) return 0;
    std::sort(candidates.begin(), candidates.end(),
              [&](Index a, Index b) { return distances(c0, a) < distances(c0, b); });
    if (randomness == 0.0) return candidates.front();
    // Randomness sets how many of the nearest candidates take part: with 12 of them, 0.1 gives d =
    // 1, the nearest, and 0.5 a draw among six. It has to stay within 0 to 1, or the index could
    // pass the end.
    const Index d = std::lrint(static_cast<double>(m) * randomness);
    const double u = uniform(rng);
    return candidates[static_cast<std::size_t>(d == 0 ? 0 : static_cast<Index>(std::floor(u * d)))];
  }
  // Without edges, as inside a transient barrier, the walk moves to the next frame of the same
  // label, wrapping at the end; a label with no other frame gives 0.
  forgetMemory.row(c0).setZero();
  for (Index k = 1; k < T; ++k) {
    const Index j = (c0 + k) % T;
    if (labels[static_cast<std::size_t>(j)] == labels[static_cast<std::size_t>(c0)]) return j;
  }
  return 0;
}

std::int64_t LiteralGrainModel::step(std::complex<double>* bins, const GrainControls& controls) {
  const Index T = frameCount;
  // 1. Threshold.
  if (controls.threshold != activeThreshold || std::isnan(controls.threshold) || std::isnan(activeThreshold)) {
    for (Index j = 0; j < T; ++j) {
      for (Index i = 0; i < T; ++i) {
        adjacency(i, j) = (distances(i, j) < controls.threshold ? 1.0 : 0.0) * transitionMask(i, j);
      }
    }
    activeThreshold = controls.threshold;
  }
  // 2. Forgetting.
  for (Index j = 0; j < T; ++j) {
    // Lowering comes before the choice: a counter set to 2 bars its transition on the next hop and
    // frees it on the one after, and a value of 1 bars nothing.
    for (Index i = 0; i < T; ++i) forgetMemory(i, j) = std::max(forgetMemory(i, j) - 1.0, 0.0);
  }
  // 3, 4.
  const Index s = std::lrint(static_cast<double>(T - 1) * controls.start);
  // The walk goes on only while the start frame is unchanged. `lastStartFrame` begins at -1, so a
  // new model's first step takes the restart branch.
  if (s == lastStartFrame) {
    const Index n = chooseNext(controls.randomness);
    forgetMemory(currentFrame, n) = static_cast<double>(controls.forgetfulness);
    currentFrame = static_cast<std::int32_t>(n);
  } else {
    lastStartFrame = s;
    currentFrame = static_cast<std::int32_t>(s);
    // Takes the first frame from s onwards that has an edge, wrapping round, which skips barrier
    // frames; if none has one, s stays.
    for (Index k = 0; k < T; ++k) {
      const Index c = (s + k) % T;
      if (adjacency.col(c).sum() > 0.0) {
        currentFrame = static_cast<std::int32_t>(c);
        break;
      }
    }
  }
  // 5. Spectrum.
  const Index B = spectrogram.cols();
  if (controls.phase < 1) {
    for (Index k = 0; k < B; ++k) bins[k] = spectrogram(currentFrame, k);
  } else {
    rtpghi.frame(magnitudes.row(currentFrame).data(), 1, bins, windowSize, fftSize, hopSize, 1e-5);
  }
  return labels[static_cast<std::size_t>(currentFrame)];
}

void LiteralGrainClient::analyse(const std::vector<double>& samples, int sampleRate,
                                 const SpectralSettings& settings, Index numBands, double threshold,
                                 Index nClusters, PairwiseFunction pairwise) {
  LiteralGrainModel model;
  model.build(literalFrontEnd(samples, sampleRate, settings, numBands, pairwise), settings, threshold, nClusters);
  freshModel = model; // a copy, as the plain design has it
  freshModelReady = true;
}

// The swap moves the previous live model into the fresh slot, where it stays until the next
// analysis overwrites it; without a fresh model the call does nothing.
void LiteralGrainClient::takeOver() {
  if (!freshModelReady) return;
  std::swap(liveModel, freshModel);
  freshModelReady = false;
}

} // namespace veltra::bench
