#pragma once
// The spectrum of any frame of a model, and its magnitudes: what a walk
// plays at each hop.
//
// Two forms, chosen when the model is built:
//   from samples  an analysed source keeps its samples (8 L bytes) and an
//                 STFT with the analysis settings, and transforms the one
//                 frame asked for (STFT::processFrame): bit for bit the row
//                 of the spectrogram the analysis would have stored
//                 (16 T B bytes), at the cost of one F-point transform;
//   from rows     a hand-made model (tests, benchmarks) keeps the T x B
//                 spectrogram it was given, and its magnitudes if given too.
// Magnitudes not given are made from the frame's bins element by element
// with algorithm::magnitudeOf, the function of magnitudeSpectrogram, so they
// are the bits the whole magnitude spectrogram would hold.
//
// Real-time: `spectrum` and `magnitudes` allocate nothing, take no lock and
// do not throw; both write work buffers of the object, so one thread at a
// time uses it (the model's owner). Construction, copies (which rebuild the
// STFT) and assignment belong to the non-real-time side; moves and swaps are
// constant-time and never throw.
#include <complex>
#include <memory>

#include "algorithm/STFT.hpp"
#include "algorithm/Types.hpp"

namespace veltra::client {

class FrameSpectra {
public:
  FrameSpectra() = default; // no frames, no bins

  // Hann frames of `samples` with the given effective settings:
  // STFT::frameCount(L, hop) frames. Throws what STFT's constructor throws for
  // unusable sizes, and std::bad_alloc.
  FrameSpectra(algorithm::RealVector samples, const algorithm::SpectralSettings& settings);
  // One row of bins per frame; magnitudes made from the rows.
  explicit FrameSpectra(algorithm::ComplexRowMatrix rows);
  // Rows and magnitudes kept as given (the same T x B shape, else
  // std::invalid_argument).
  FrameSpectra(algorithm::ComplexRowMatrix rows, algorithm::RealRowMatrix magnitudes);

  FrameSpectra(const FrameSpectra& other);
  FrameSpectra& operator=(const FrameSpectra& other);
  FrameSpectra(FrameSpectra&& other) noexcept { swap(*this, other); }
  FrameSpectra& operator=(FrameSpectra&& other) noexcept {
    swap(*this, other);
    return *this;
  }
  ~FrameSpectra() = default;

  algorithm::Index frameCount() const noexcept { return mFrames; }
  algorithm::Index binCount() const noexcept { return mBins; }
  bool fromSamples() const noexcept { return mStft != nullptr; }
  // The samples kept (empty for the rows form).
  algorithm::ConstRealView samples() const noexcept {
    return algorithm::ConstRealView(mSamples.data(), mSamples.size(), Eigen::InnerStride<>(1));
  }

  // Writes the binCount() bins of frame t (0 <= t < frameCount()) to `out`.
  void spectrum(algorithm::Index t, std::complex<double>* out) const noexcept;
  // The binCount() magnitudes of frame t; valid until the next call of
  // `spectrum` or `magnitudes` on this object.
  const double* magnitudes(algorithm::Index t) const noexcept;

  friend void swap(FrameSpectra& a, FrameSpectra& b) noexcept;

private:
  algorithm::Index mFrames = 0;
  algorithm::Index mBins = 0;
  // From samples.
  algorithm::RealVector mSamples{};
  std::unique_ptr<algorithm::STFT> mStft{};
  // From rows; mMagnitudes is empty when they are made per call.
  algorithm::ComplexRowMatrix mRows{};
  algorithm::RealRowMatrix mMagnitudes{};
  // Work buffers of `magnitudes` (B values each) wherever it makes them.
  mutable algorithm::ComplexRowVector mFrameBins{};
  mutable algorithm::RealVector mFrameMagnitudes{};
};

} // namespace veltra::client
