#include "algorithm/SourceAnalysis.hpp"

#include <cmath>
#include <stdexcept>

#include "algorithm/Distances.hpp"
#include "algorithm/MelFilterbank.hpp"
#include "algorithm/STFT.hpp"

namespace veltra::algorithm {

RealRowMatrix magnitudeSpectrogram(const ComplexRowMatrix& spectrogram) {
  return spectrogram.unaryExpr([](const std::complex<double>& z) { return std::hypot(z.real(), z.imag()); });
}

RealMatrix frameDistances(const RealRowMatrix& magnitudes, Index numBands, double sampleRate, Index windowSize,
                          Index fftSize, int kind) {
  if (numBands < 0) throw std::invalid_argument("the number of mel bands must not be negative");
  const Index bins = fftSize / 2 + 1;
  if (fftSize < 2 || magnitudes.cols() != bins) {
    throw std::invalid_argument("magnitudes do not have fftSize / 2 + 1 bins");
  }
  MelFilterbank bank(numBands, bins);
  bank.init(kMelLowHz, kMelHighHz, numBands, bins, sampleRate, windowSize);
  const Index T = magnitudes.rows();
  RealRowMatrix bands(T, numBands);
  for (Index t = 0; t < T; ++t) {
    bank.processFrame(magnitudes.row(t).data(), 1, bands.row(t).data(), 1, true, false, false);
  }
  return pairwiseDistances(bands, kind);
}

SourceAnalysis analyseSource(ConstRealView samples, int sampleRate, Index windowSize, Index fftSize, Index hopSize,
                             Index numBands) {
  if (numBands < 0) throw std::invalid_argument("the number of mel bands must not be negative");
  SourceAnalysis analysis;
  const STFT stft(windowSize, fftSize, hopSize, 0);
  stft.process(samples, analysis.spectrogram);
  analysis.magnitudes = magnitudeSpectrogram(analysis.spectrogram);
  analysis.distances = frameDistances(analysis.magnitudes, numBands, static_cast<double>(sampleRate), windowSize,
                                      fftSize, kJensenShannonDistance);
  analysis.distances.diagonal().setZero();
  return analysis;
}

} // namespace veltra::algorithm
