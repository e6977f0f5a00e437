// The analysis half of GraphPlayModel: from source samples to what the walk
// reads. Kept apart from the walk so that the walk builds and tests on
// hand-made matrices alone.
//
// Order of the allocations, so that no two T x T objects of doubles ever
// exist and the peak is the finished model: band rows frame by frame (no
// spectrogram, no magnitudes), their shapes (the band rows freed), the
// distance codes straight from the shapes, tile by tile, then the column
// minima and the bars.
#include "clients/graphplay/GraphPlayModel.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "algorithm/DistanceCodeTiles.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/SourceAnalysis.hpp"

namespace veltra::client::graphplay {

void GraphPlayModel::build(RealVector samples, int sampleRate, const SpectralSettings& settings, Index numBands,
                           double threshold) {
  if (numBands < 0) throw std::invalid_argument("the number of mel bands must not be negative");
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < settings.windowSize) {
    throw std::invalid_argument("unusable window, hop or FFT size");
  }
  if (algorithm::STFT::frameCount(samples.size(), settings.hopSize) > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("too many frames");
  }
  // The spectra first: the samples move in, and its STFT refuses unusable
  // sizes before any work is done.
  FrameSpectra spectra(std::move(samples), settings);
  algorithm::JensenShannonShapes shapes;
  {
    algorithm::ProgressStep bands(0.0f, kProgressAfterBands, 1);
    shapes = algorithm::JensenShannonShapes(algorithm::bandMatrix(spectra.samples(), sampleRate, settings, numBands));
  }
  FrameDistances distances;
  {
    algorithm::ProgressStep pairs(kProgressAfterBands, kProgressAfterDistances,
                                  algorithm::codeTileCount(shapes.frameCount()));
    distances = FrameDistances(std::move(shapes), &pairs);
  }
  assemble(std::move(spectra), std::move(distances), settings, threshold);
  mAnalysis = PlayAnalysis{sampleRate, numBands, threshold, ModelOrigin{}};
}

void GraphPlayModel::build(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands,
                           double threshold) {
  build(RealVector(samples), sampleRate, settings, numBands, threshold);
}

} // namespace veltra::client::graphplay
