/*
 * Serves spectra either by transforming kept samples on request or by copying stored rows. A
 * non-null mStft marks the samples form, and the counts and frame() branch on it. The STFT works
 * on a view of mSamples made for each call, so the two members must stay together through copies
 * and moves.
 */
#include "clients/graphplay/FrameSpectra.hpp"

#include <utility>

namespace veltra::client::graphplay {

using algorithm::Index;

FrameSpectra::FrameSpectra(algorithm::RealVector samples, Index windowSize, Index fftSize, Index hopSize)
    : mSamples(std::move(samples)), mStft(std::make_unique<algorithm::STFT>(windowSize, fftSize, hopSize, 0)) {}

FrameSpectra::FrameSpectra(algorithm::ComplexRowMatrix rows) : mRows(std::move(rows)) {}

FrameSpectra::FrameSpectra(const FrameSpectra& other) : mRows(other.mRows), mSamples(other.mSamples) {
  if (other.mStft) {
    // The copy gets an STFT with the same sizes rather than sharing one, since its work buffers
    // serve one thread at a time.
    mStft = std::make_unique<algorithm::STFT>(other.mStft->windowSize(), other.mStft->fftSize(),
                                              other.mStft->hopSize(), 0);
  }
}

FrameSpectra& FrameSpectra::operator=(const FrameSpectra& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this object unchanged; the move after it
    // cannot throw.
    FrameSpectra copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Index FrameSpectra::frameCount() const {
  return mStft ? algorithm::STFT::frameCount(mSamples.size(), mStft->hopSize()) : mRows.rows();
}

Index FrameSpectra::binCount() const { return mStft ? mStft->binCount() : mRows.cols(); }

void FrameSpectra::frame(Index t, std::complex<double>* bins) const noexcept {
  if (mStft) {
    mStft->processFrame(samples(), t, bins);
    return;
  }
  const std::complex<double>* row = mRows.row(t).data();
  for (Index k = 0; k < mRows.cols(); ++k) bins[k] = row[k];
}

} // namespace veltra::client::graphplay
