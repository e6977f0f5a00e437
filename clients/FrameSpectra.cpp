#include "clients/FrameSpectra.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "algorithm/SourceAnalysis.hpp"

namespace veltra::client {

using algorithm::Index;

FrameSpectra::FrameSpectra(algorithm::RealVector samples, const algorithm::SpectralSettings& settings)
    : mSamples(std::move(samples)), mStft(std::make_unique<algorithm::STFT>(settings, 0)) {
  mFrames = algorithm::STFT::frameCount(mSamples.size(), settings.hopSize);
  mBins = mStft->binCount();
  mFrameBins.resize(mBins);
  mFrameMagnitudes.resize(mBins);
}

FrameSpectra::FrameSpectra(algorithm::ComplexRowMatrix rows)
    : mFrames(rows.rows()), mBins(rows.cols()), mRows(std::move(rows)) {
  mFrameMagnitudes.resize(mBins);
}

FrameSpectra::FrameSpectra(algorithm::ComplexRowMatrix rows, algorithm::RealRowMatrix magnitudes)
    : mFrames(rows.rows()), mBins(rows.cols()) {
  if (magnitudes.rows() != mFrames || magnitudes.cols() != mBins) {
    throw std::invalid_argument("the magnitudes must have the shape of the spectrogram");
  }
  mRows = std::move(rows);
  mMagnitudes = std::move(magnitudes);
}

FrameSpectra::FrameSpectra(const FrameSpectra& other)
    : mFrames(other.mFrames), mBins(other.mBins), mSamples(other.mSamples),
      mStft(other.mStft ? std::make_unique<algorithm::STFT>(other.mStft->settings(), 0) : nullptr),
      mRows(other.mRows), mMagnitudes(other.mMagnitudes), mFrameBins(other.mFrameBins),
      mFrameMagnitudes(other.mFrameMagnitudes) {}

FrameSpectra& FrameSpectra::operator=(const FrameSpectra& other) {
  if (this != &other) {
    FrameSpectra copy(other);
    swap(*this, copy);
  }
  return *this;
}

void FrameSpectra::spectrum(Index t, std::complex<double>* out) const noexcept {
  if (mStft) {
    mStft->processFrame(samples(), t, out);
    return;
  }
  const std::complex<double>* row = mRows.row(t).data(); // row-major: the row is contiguous
  std::copy(row, row + mBins, out);
}

const double* FrameSpectra::magnitudes(Index t) const noexcept {
  if (mMagnitudes.size() > 0) return mMagnitudes.row(t).data();
  const std::complex<double>* bins = mFrameBins.data();
  if (mStft) {
    mStft->processFrame(samples(), t, mFrameBins.data());
  } else {
    bins = mRows.row(t).data();
  }
  for (Index k = 0; k < mBins; ++k) mFrameMagnitudes[k] = algorithm::magnitudeOf(bins[k]);
  return mFrameMagnitudes.data();
}

void swap(FrameSpectra& a, FrameSpectra& b) noexcept {
  using std::swap;
  swap(a.mFrames, b.mFrames);
  swap(a.mBins, b.mBins);
  a.mSamples.swap(b.mSamples);
  swap(a.mStft, b.mStft);
  a.mRows.swap(b.mRows);
  a.mMagnitudes.swap(b.mMagnitudes);
  a.mFrameBins.swap(b.mFrameBins);
  a.mFrameMagnitudes.swap(b.mFrameMagnitudes);
}

} // namespace veltra::client
