/*
 * Gives the bins and magnitudes of a single frame, from an STFT run over kept samples or from
 * matrices handed in complete. Whether mStft is set decides the form at each call. In the samples
 * form `magnitudes` goes through `spectrum` into a bin buffer of its own, otherwise it points into
 * the stored matrix. Copy assignment rests on the copy constructor and `swap`, so all three must
 * cover the same members.
 */
#include "clients/graphgrain/FrameSpectra.hpp"

#include "algorithm/SourceAnalysis.hpp"

#include <algorithm>
#include <utility>

namespace veltra::client::graphgrain {

using algorithm::Index;

// `frames` is stored as given, so the caller has to pass the count that fits these samples and
// this hop.
FrameSpectra::FrameSpectra(algorithm::RealVector samples, Index windowSize, Index fftSize, Index hopSize,
                           Index frames)
    : mFrames(frames), mSamples(std::move(samples)),
      mStft(std::make_unique<algorithm::STFT>(windowSize, fftSize, hopSize, 0)) {
  mBins = mStft->binCount();
  mBinsOfFrame.resize(mBins);
  mMagnitudesOfFrame.resize(mBins);
}

// mFrames and mBins are declared before mSpectrogram, so both sizes are read before the matrix is
// moved away.
FrameSpectra::FrameSpectra(algorithm::ComplexRowMatrix spectrogram, algorithm::RealRowMatrix magnitudes)
    : mFrames(spectrogram.rows()), mBins(spectrogram.cols()), mSpectrogram(std::move(spectrogram)),
      mMagnitudes(std::move(magnitudes)) {}

FrameSpectra::FrameSpectra(const FrameSpectra& other)
    : mFrames(other.mFrames), mBins(other.mBins), mSamples(other.mSamples),
      mStft(other.mStft ? std::make_unique<algorithm::STFT>(other.mStft->windowSize(), other.mStft->fftSize(),
                                                            other.mStft->hopSize(), 0)
                        : nullptr),
      mBinsOfFrame(other.mBinsOfFrame), mMagnitudesOfFrame(other.mMagnitudesOfFrame),
      mSpectrogram(other.mSpectrogram), mMagnitudes(other.mMagnitudes) {}

FrameSpectra& FrameSpectra::operator=(const FrameSpectra& other) {
  if (this != &other) {
    // A failed allocation throws here, while this object still holds its old contents.
    FrameSpectra copy(other);
    swap(*this, copy);
  }
  return *this;
}

void FrameSpectra::spectrum(Index t, std::complex<double>* out) const noexcept {
  if (mStft) {
    mStft->processFrame(algorithm::ConstRealView(mSamples.data(), mSamples.size(), Eigen::InnerStride<>(1)), t,
                        out);
  } else {
    const std::complex<double>* row = mSpectrogram.row(t).data();
    std::copy(row, row + mBins, out);
  }
}

const double* FrameSpectra::magnitudes(Index t) const noexcept {
  if (!mStft) return mMagnitudes.row(t).data();
  spectrum(t, mBinsOfFrame.data());
  for (Index k = 0; k < mBins; ++k) mMagnitudesOfFrame[k] = algorithm::magnitudeOf(mBinsOfFrame[k]);
  return mMagnitudesOfFrame.data();
}

// A member left out here would keep its old value after a copy assignment.
void swap(FrameSpectra& a, FrameSpectra& b) noexcept {
  using std::swap;
  swap(a.mFrames, b.mFrames);
  swap(a.mBins, b.mBins);
  a.mSamples.swap(b.mSamples);
  swap(a.mStft, b.mStft);
  a.mBinsOfFrame.swap(b.mBinsOfFrame);
  a.mMagnitudesOfFrame.swap(b.mMagnitudesOfFrame);
  a.mSpectrogram.swap(b.mSpectrogram);
  a.mMagnitudes.swap(b.mMagnitudes);
}

} // namespace veltra::client::graphgrain
