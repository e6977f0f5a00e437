#pragma once
// The graph granular model in its literal form, the reference for the
// production GraphGrainModel: four dense T x T matrices of doubles
// (`distances`, `adjacency`, `transitionMask`, `forgetMemory`); the
// clustering builds its affinity as two more dense T x T matrices (the 0/1
// radius matrix and the weights) before converting to sparse form and
// forming L = I - Q W Q by sparse products; every hop lowers all T^2 counters
// and a change of threshold rebuilds all T^2 edges. The analysis copies the
// built model into the fresh slot.
//
// Benchmark use only.
#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/LiteralFrontEnd.hpp"
#include "clients/graphgrain/KMeans.hpp"
#include "clients/graphgrain/RTPGHI.hpp"

namespace veltra::bench {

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
  std::mt19937 rng{5489u};
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  ComplexRowMatrix spectrogram{};
  RealRowMatrix magnitudes{};
  RealMatrix distances{};
  RealMatrix adjacency{};
  RealMatrix transitionMask{};
  RealMatrix forgetMemory{};
  bool analysed = false;
  std::int32_t currentFrame = 0;
  Index frameCount = 0;
  Index lastStartFrame = -1;
  double activeThreshold = 0.0;
  client::graphgrain::RTPGHIState rtpghi{};
  std::vector<std::int64_t> labels{};

  void build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold, Index nClusters);

  // One hop: the spectrum of the frame reached into `bins`; returns its label.
  std::int64_t step(std::complex<double>* bins, const GrainControls& controls);
  Index chooseNext(double randomness);
};

struct LiteralGrainClient {
  LiteralGrainModel liveModel{};
  LiteralGrainModel freshModel{};
  bool freshModelReady = false;

  void analyse(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
               Index numBands, double threshold, Index nClusters, PairwiseFunction pairwise);
  void takeOver();
};

} // namespace veltra::bench
