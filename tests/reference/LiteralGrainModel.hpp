#pragma once
// The graph granular model in its plain, literal form, the reference the
// benchmarks set beside GraphGrainModel: the front end's double distance
// matrix, stored spectrogram and magnitudes; the transient barrier from the
// novelty peaks; the clustering with its affinity as two more dense T x T
// matrices (the 0/1 radius matrix and the weights) converted to sparse form
// before L = I - Q W Q is formed by sparse products; and the literal walk
// over them (LiteralGrainWalk: dense `adjacency`, `transitionMask` and
// `forgetMemory`, every hop lowering all T^2 counters, every change of
// threshold rebuilding all T^2 edges). Its analysis copies the built model
// into the fresh slot, as the plain design does.
#include <complex>
#include <cstdint>
#include <vector>

#include "clients/graphgrain/KMeans.hpp"
#include "tests/reference/LiteralClientSlots.hpp"
#include "tests/reference/LiteralFrontEnd.hpp"
#include "tests/reference/LiteralGrainWalk.hpp"

namespace veltra::reference {

struct GrainControls {
  double start = 0.0;
  double threshold = 0.3;
  Index forgetfulness = 100;
  double randomness = 0.1;
  Index phase = 1;
};

// Labels of the spectral clustering, every step as the plain design states
// it (dense affinity, sparse conversion, sparse products, the full symmetric
// Laplacian handed to the solver).
std::vector<std::int64_t> literalSpectralClustering(const RealMatrix& distances, Index requestedClusters,
                                                    client::graphgrain::KMeans& kmeans);

struct LiteralGrainModel {
  Index windowSize = 0, hopSize = 0, fftSize = 0;
  LiteralGrainWalk walk{};
  bool analysed = false;

  // The walk's engine is seeded with `seed`.
  void build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold, Index nClusters,
             std::uint32_t seed = 5489u);

  // One hop: the spectrum of the frame reached into `bins`; returns its label.
  std::int64_t step(std::complex<double>* bins, const GrainControls& controls);
};

struct LiteralGrainClient : LiteralClientSlots<LiteralGrainModel> {
  void analyse(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
               Index numBands, double threshold, Index nClusters, PairwiseFunction pairwise);
};

} // namespace veltra::reference
