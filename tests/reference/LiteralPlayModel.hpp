#pragma once
// The graph playback model in its plain, literal form, the reference the
// benchmarks set beside GraphPlayModel: the front end's double distance
// matrix and stored spectrogram, and the literal walk over them
// (LiteralPlayWalk: dense `adjacency` and `forgetMemory` matrices, every hop
// lowering all T^2 counters, every change of threshold rebuilding all T^2
// edges, a freshly allocated candidate list per jump). Its analysis copies
// the built model into the fresh slot, as the plain design does.
#include <complex>
#include <cstdint>

#include "tests/reference/LiteralClientSlots.hpp"
#include "tests/reference/LiteralFrontEnd.hpp"
#include "tests/reference/LiteralPlayWalk.hpp"

namespace veltra::reference {

struct LiteralPlayModel {
  Index windowSize = 0, hopSize = 0, fftSize = 0;
  Index binCount = 0;
  ComplexRowMatrix spectrogram{};
  LiteralPlayWalk walk{};
  bool analysed = false;

  // Build steps from the front end on: diagonal 0, forgetMemory zeros,
  // adjacency (distances < threshold), the walk's engine seeded with `seed`.
  // The magnitudes are dropped.
  void build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold, std::uint32_t seed = 5489u);

  // The per-hop member: returns the frame played and writes its spectrum into
  // `bins` (binCount values).
  Index hop(const WalkControls& controls, std::complex<double>* bins);
};

struct LiteralPlayClient : LiteralClientSlots<LiteralPlayModel> {
  void analyse(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
               Index numBands, double threshold, PairwiseFunction pairwise);
};

} // namespace veltra::reference
