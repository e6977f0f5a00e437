/*
 * Joins a stored spectrogram to a graph walk over the same frames: the walk picks a frame index at
 * each hop, and that row is copied out as the spectrum. Build must come before the first hop.
 */
#include "tests/reference/LiteralPlayModel.hpp"

#include <utility>

namespace veltra::reference {

void LiteralPlayModel::build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold,
                             std::uint32_t seed) {
  windowSize = settings.windowSize;
  hopSize = settings.hopSize;
  fftSize = settings.fftSize;
  binCount = fftSize / 2 + 1;
  spectrogram = std::move(frontEnd.spectrogram);
  frontEnd.magnitudes = RealRowMatrix();
  // This has to precede the walk's construction, which derives its edges at once; with a positive
  // threshold every frame then has an edge to itself.
  for (Index i = 0; i < frontEnd.distances.rows(); ++i) frontEnd.distances(i, i) = 0.0;
  walk = LiteralPlayWalk(std::move(frontEnd.distances), threshold, seed);
  analysed = true;
}

Index LiteralPlayModel::hop(const WalkControls& controls, std::complex<double>* bins) {
  const Index frame = walk.step(controls);
  for (Index k = 0; k < binCount; ++k) bins[k] = spectrogram(frame, k);
  return frame;
}

void LiteralPlayClient::analyse(const std::vector<double>& samples, int sampleRate,
                                const SpectralSettings& settings, Index numBands, double threshold,
                                PairwiseFunction pairwise) {
  LiteralPlayModel model;
  // No seed is passed, so every analysis restarts the same random sequence.
  model.build(literalFrontEnd(samples, sampleRate, settings, numBands, pairwise), settings, threshold);
  publish(model);
}

} // namespace veltra::reference
