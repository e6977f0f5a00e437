/*
 * Plays frames of a recording in runs joined by jumps between similar frames. The build keeps the
 * distances and derives the edges under the threshold; each hop lowers the forgetting counters,
 * then restarts, runs on or jumps, and copies one row of the spectrogram. Models are built in a
 * fresh slot and swapped live by a separate call, which brings the new model's own walk state with
 * it.
 */
#include "bench/support/LiteralPlayModel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace veltra::bench {

void LiteralPlayModel::build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold) {
  windowSize = settings.windowSize;
  hopSize = settings.hopSize;
  fftSize = settings.fftSize;
  binCount = fftSize / 2 + 1;
  activeThreshold = threshold;
  spectrogram = std::move(frontEnd.spectrogram);
  frameCount = spectrogram.rows();
  // This model plays stored spectra only, so the magnitudes are released before the T x T matrices
  // are allocated.
  frontEnd.magnitudes = RealRowMatrix();
  distances = std::move(frontEnd.distances);
  // A zero diagonal gives each frame an edge to itself at any threshold above 0.
  for (Index i = 0; i < frameCount; ++i) distances(i, i) = 0.0;
  forgetMemory = RealMatrix::Zero(frameCount, frameCount);
  adjacency = RealMatrix(frameCount, frameCount);
  for (Index j = 0; j < frameCount; ++j) {
    for (Index i = 0; i < frameCount; ++i) adjacency(i, j) = distances(i, j) < threshold ? 1.0 : 0.0;
  }
  analysed = true;
}

Index LiteralPlayModel::hop(const PlayControls& controls, std::complex<double>* bins) {
  const Index T = frameCount;
  // 1. Threshold.
  if (controls.threshold != activeThreshold || std::isnan(controls.threshold) || std::isnan(activeThreshold)) {
    for (Index j = 0; j < T; ++j) {
      for (Index i = 0; i < T; ++i) adjacency(i, j) = distances(i, j) < controls.threshold ? 1.0 : 0.0;
    }
    activeThreshold = controls.threshold;
  }
  // 2. Forgetting.
  for (Index j = 0; j < T; ++j) {
    for (Index i = 0; i < T; ++i) forgetMemory(i, j) = std::max(forgetMemory(i, j) - 1.0, 0.0);
  }
  // 3. Requested start frame.
  const Index s = std::lrint(static_cast<double>(T - 1) * controls.start);
  // A moved start takes precedence over a run in progress. With a threshold above 0 the search
  // below ends at s itself, because of its self edge.
  if (s != lastStartFrame) {
    // 4. Restart.
    lastStartFrame = s;
    currentFrame = static_cast<std::int32_t>(s);
    for (Index k = 0; k < T; ++k) {
      const Index c = (s + k) % T;
      if (adjacency.col(c).sum() > 0.0) {
        currentFrame = static_cast<std::int32_t>(c);
        break;
      }
    }
    runLength = 0;
  } else if (runLength < controls.minDur) {
    // 5. Run on.
    currentFrame = static_cast<std::int32_t>((currentFrame + 1) % T);
    ++runLength;
  } else {
    // 6. Jump.
    const Index c = currentFrame;
    const auto n = static_cast<Index>(adjacency.col(c).sum());
    if (n >= 1) {
      std::vector<Index> candidates;
      for (Index j = 0; j < T; ++j) {
        // The distance in time must exceed `minDist`, so 0 already rules out the frame itself.
        if (std::abs(j - c) > controls.minDist && adjacency(c, j) > 0.0 && forgetMemory(c, j) <= 0.0) {
          candidates.push_back(j);
        }
      }
      const double u = uniform(rng);
      const auto k = static_cast<Index>(candidates.size());
      // The product is truncated to an index: u = 0.7 with 5 candidates takes number 3. With no
      // candidate left, the jump goes to frame 0.
      currentFrame = static_cast<std::int32_t>(k >= 1 ? candidates[static_cast<std::size_t>(u * k)] : 0);
      runLength = 0;
    }
    // Without an edge, or when the fallback is the frame just left, play moves on by one.
    // `runLength` is reset only where an edge existed, so otherwise the next hop tries to jump
    // again.
    if (currentFrame == c) currentFrame = static_cast<std::int32_t>((c + 1) % T);
    // Recorded from the frame left to the frame reached, plain steps of one included.
    forgetMemory(c, currentFrame) = static_cast<double>(controls.forget);
  }
  // 7. Spectrum.
  for (Index k = 0; k < binCount; ++k) bins[k] = spectrogram(currentFrame, k);
  return currentFrame;
}

void LiteralPlayClient::analyse(const std::vector<double>& samples, int sampleRate,
                                const SpectralSettings& settings, Index numBands, double threshold,
                                PairwiseFunction pairwise) {
  LiteralPlayModel model;
  model.build(literalFrontEnd(samples, sampleRate, settings, numBands, pairwise), settings, threshold);
  freshModel = model; // a copy, as the plain design has it
  freshModelReady = true;
}

// Exchanges the slots only once per analysis; repeated calls leave the live model playing.
void LiteralPlayClient::takeOver() {
  if (!freshModelReady) return;
  std::swap(liveModel, freshModel);
  freshModelReady = false;
}

} // namespace veltra::bench
