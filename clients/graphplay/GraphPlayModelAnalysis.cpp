// The analysis half of GraphPlayModel: from source samples to the matrices the
// walk reads. Kept apart from the walk so that the walk builds and tests on
// hand-made matrices alone.
#include "clients/graphplay/GraphPlayModel.hpp"

#include <stdexcept>
#include <utility>

#include "algorithm/SourceAnalysis.hpp"

namespace veltra::client::graphplay {

void GraphPlayModel::build(ConstRealView samples, int sampleRate, const AnalysisSettings& settings,
                           Index numBands, double threshold) {
  if (numBands < 0) throw std::invalid_argument("the number of mel bands must not be negative");
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < settings.windowSize) {
    throw std::invalid_argument("unusable window, hop or FFT size");
  }
  algorithm::SourceAnalysis analysis = algorithm::analyseSource(
      samples, sampleRate, settings.windowSize, settings.fftSize, settings.hopSize, numBands);
  // The magnitudes are not kept: release them before the model's own
  // allocations.
  analysis.magnitudes = algorithm::RealRowMatrix();
  build(std::move(analysis.spectrogram), std::move(analysis.distances), settings, threshold);
}

} // namespace veltra::client::graphplay
