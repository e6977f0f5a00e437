#pragma once
// The graph playback model in its literal form, the reference for the
// production GraphPlayModel: three dense T x T matrices of doubles
// (`distances`, `adjacency`, `forgetMemory`); every hop lowers all T^2
// counters of `forgetMemory`, and every change of threshold rebuilds all T^2
// entries of `adjacency`; a jump sums a column of `adjacency` and collects its
// candidates into a freshly allocated list. The analysis copies the built
// model into the fresh slot, as the plain design does.
//
// Benchmark use only: nothing here is fit for an audio thread.
#include <cstdint>
#include <random>

#include "bench/support/LiteralFrontEnd.hpp"

namespace veltra::bench {

struct PlayControls {
  double start = 0.0;
  double threshold = 0.3;
  Index minDur = 10;
  Index minDist = 10;
  Index forget = 1;
};

struct LiteralPlayModel {
  Index windowSize = 0, hopSize = 0, fftSize = 0;
  std::mt19937 rng{5489u};
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  Index binCount = 0;
  ComplexRowMatrix spectrogram{};
  RealMatrix distances{};
  RealMatrix adjacency{};
  RealMatrix forgetMemory{};
  bool analysed = false;
  std::int32_t currentFrame = 0;
  Index frameCount = 0;
  Index lastStartFrame = -1;
  Index runLength = 0;
  double activeThreshold = 0.0;

  // Build steps from the front end on: diagonal 0, forgetMemory zeros,
  // adjacency (distances < threshold). The magnitudes are dropped.
  void build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold);

  // The per-hop member: returns the frame played and writes its spectrum into
  // `bins` (binCount values).
  Index hop(const PlayControls& controls, std::complex<double>* bins);
};

// The plain client: freshModel = a copy of the built model, then the flag; the
// audio side swaps live and fresh.
struct LiteralPlayClient {
  LiteralPlayModel liveModel{};
  LiteralPlayModel freshModel{};
  bool freshModelReady = false;

  void analyse(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
               Index numBands, double threshold, PairwiseFunction pairwise);
  void takeOver();
};

} // namespace veltra::bench
