#include "algorithm/SourceAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "algorithm/Distances.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/MelFilterbank.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/STFT.hpp"

namespace veltra::algorithm {
namespace {

// Frames per chunk of the frame-by-frame steps: each chunk takes an STFT of
// its own (its transform's work buffers), a few microseconds to set up
// against about a millisecond of transforms.
constexpr Index kFramesPerChunk = 64;

void checkBands(Index numBands) {
  if (numBands < 0) throw std::invalid_argument("the number of mel bands must not be negative");
}

MelFilterbank melBank(Index numBands, Index bins, double sampleRate, Index windowSize) {
  MelFilterbank bank(numBands, bins);
  bank.init(kMelLowHz, kMelHighHz, numBands, bins, sampleRate, windowSize);
  return bank;
}

// Band row of one magnitude row: the one call both band-matrix forms make.
inline void bandRow(const MelFilterbank& bank, const double* magnitudes, double* bands) {
  bank.processFrame(magnitudes, 1, bands, 1, true, false, false);
}

} // namespace

RealRowMatrix magnitudeSpectrogram(const ComplexRowMatrix& spectrogram) {
  RealRowMatrix magnitudes(spectrogram.rows(), spectrogram.cols());
  const std::complex<double>* in = spectrogram.data();
  double* out = magnitudes.data();
  const Index count = spectrogram.size();
  for (Index i = 0; i < count; ++i) out[i] = magnitudeOf(in[i]);
  return magnitudes;
}

RealRowMatrix bandMatrix(const RealRowMatrix& magnitudes, double sampleRate, const SpectralSettings& settings,
                         Index numBands) {
  checkBands(numBands);
  const Index bins = settings.binCount();
  if (settings.fftSize < 2 || magnitudes.cols() != bins) {
    throw std::invalid_argument("magnitudes do not have fftSize / 2 + 1 bins");
  }
  const MelFilterbank bank = melBank(numBands, bins, sampleRate, settings.windowSize);
  const Index T = magnitudes.rows();
  RealRowMatrix bands(T, numBands);
  parallelFor(T, kFramesPerChunk, [&](Index begin, Index end) {
    for (Index t = begin; t < end; ++t) bandRow(bank, magnitudes.row(t).data(), bands.row(t).data());
  });
  return bands;
}

RealRowMatrix bandMatrix(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands) {
  checkBands(numBands);
  const STFT stft(settings, 0); // refuses bad sizes before any work
  const Index bins = stft.binCount();
  const MelFilterbank bank = melBank(numBands, bins, static_cast<double>(sampleRate), settings.windowSize);
  const Index T = STFT::frameCount(samples.size(), settings.hopSize);
  RealRowMatrix bands(T, numBands);
  // Every frame is transformed on its own, so the chunks give the same rows
  // wherever they run.
  parallelFor(T, kFramesPerChunk, [&](Index begin, Index end) {
    const STFT chunkStft(settings, 0);
    ComplexRowVector spectrum(bins);
    RealVector magnitudes(bins);
    for (Index t = begin; t < end; ++t) {
      chunkStft.processFrame(samples, t, spectrum.data());
      for (Index k = 0; k < bins; ++k) magnitudes[k] = magnitudeOf(spectrum[k]);
      bandRow(bank, magnitudes.data(), bands.row(t).data());
    }
  });
  return bands;
}

RealMatrix frameDistances(const RealRowMatrix& magnitudes, double sampleRate, const SpectralSettings& settings,
                          Index numBands, int kind) {
  return pairwiseDistances(bandMatrix(magnitudes, sampleRate, settings, numBands), kind);
}

SourceAnalysis analyseSource(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands,
                             ProgressStep* distanceProgress) {
  checkBands(numBands);
  SourceAnalysis analysis;
  const STFT stft(settings, 0);
  const Index T = STFT::frameCount(samples.size(), settings.hopSize);
  analysis.spectrogram.resize(T, stft.binCount());
  analysis.magnitudes.resize(T, stft.binCount());
  // Frame by frame as STFT::process, each chunk with its own transform.
  parallelFor(T, kFramesPerChunk, [&](Index begin, Index end) {
    const STFT chunkStft(settings, 0);
    for (Index t = begin; t < end; ++t) {
      std::complex<double>* bins = analysis.spectrogram.row(t).data();
      chunkStft.processFrame(samples, t, bins);
      double* magnitudes = analysis.magnitudes.row(t).data();
      for (Index k = 0; k < analysis.spectrogram.cols(); ++k) magnitudes[k] = magnitudeOf(bins[k]);
    }
  });
  // frameDistances(..., kJensenShannonDistance), with the progress of its pairs.
  analysis.distances = jensenShannonDistances(
      JensenShannonShapes(bandMatrix(analysis.magnitudes, static_cast<double>(sampleRate), settings, numBands)),
      distanceProgress);
  analysis.distances.diagonal().setZero();
  return analysis;
}

} // namespace veltra::algorithm
