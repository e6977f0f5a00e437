#pragma once
// The spectrum of any frame of a granular model, and its magnitudes.
//
// From an analysis the model keeps the source samples and an STFT and makes
// the spectrum of the frame it plays at every hop (STFT::processFrame: bit
// for bit the row of the whole spectrogram), and the magnitudes from it with
// the element function of magnitudeSpectrogram (the same bits too). That
// costs one F-point transform per hop instead of 24 T B bytes of stored
// spectrogram and magnitudes. Hand-made models (tests, benchmarks) keep the
// rows they were given.
//
// Threads: built on the non-real-time side (the copy constructor rebuilds
// the STFT and allocates). `spectrum` and `magnitudes` never allocate, lock
// or throw; they use work buffers of the object, so one thread at a time
// uses it.
#include "algorithm/STFT.hpp"
#include "algorithm/Types.hpp"

#include <complex>
#include <memory>

namespace veltra::client::graphgrain {

class FrameSpectra {
public:
  FrameSpectra() = default; // no frames, no bins

  // From the source: Hann frames of `windowSize` samples, hop `hopSize`,
  // `fftSize`-point transforms, `frames` = STFT::frameCount(samples, hop).
  FrameSpectra(algorithm::RealVector samples, algorithm::Index windowSize, algorithm::Index fftSize,
               algorithm::Index hopSize, algorithm::Index frames);
  // Hand-made: T x B spectrogram and magnitudes, kept as given.
  FrameSpectra(algorithm::ComplexRowMatrix spectrogram, algorithm::RealRowMatrix magnitudes);

  FrameSpectra(const FrameSpectra& other);
  FrameSpectra& operator=(const FrameSpectra& other);
  FrameSpectra(FrameSpectra&&) noexcept = default;
  FrameSpectra& operator=(FrameSpectra&&) noexcept = default;
  ~FrameSpectra() = default;

  algorithm::Index frameCount() const noexcept { return mFrames; }
  algorithm::Index binCount() const noexcept { return mBins; }

  // The B bins of frame t, 0 <= t < frameCount().
  void spectrum(algorithm::Index t, std::complex<double>* out) const noexcept;
  // The B magnitudes of frame t; valid until the next call on this object.
  const double* magnitudes(algorithm::Index t) const noexcept;

  friend void swap(FrameSpectra& a, FrameSpectra& b) noexcept;

private:
  algorithm::Index mFrames = 0;
  algorithm::Index mBins = 0;
  // From the source.
  algorithm::RealVector mSamples{};
  std::unique_ptr<algorithm::STFT> mStft{};
  mutable algorithm::ComplexRowVector mBinsOfFrame{};
  mutable algorithm::RealVector mMagnitudesOfFrame{};
  // Hand-made.
  algorithm::ComplexRowMatrix mSpectrogram{};
  algorithm::RealRowMatrix mMagnitudes{};
};

} // namespace veltra::client::graphgrain
