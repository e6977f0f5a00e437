#pragma once
// The spectrum of any frame of a model, the one the walk plays at each hop.
//
// Two forms, chosen when the model is built:
//   from samples  an analysed source keeps its samples (8 L bytes) and an
//                 STFT with the analysis settings, and transforms the one
//                 frame asked for: bit for bit the row of the spectrogram the
//                 analysis would have stored (16 T B bytes), at the cost of
//                 one F-point transform per hop;
//   from rows     a hand-made model keeps the given spectrogram (T x B).
//
// Real-time: `frame` allocates nothing, takes no lock and does not throw;
// it writes the STFT's work buffers, so one object serves one thread at a
// time. Copies (non-real-time) build an STFT of their own.
#include <complex>
#include <memory>

#include "algorithm/STFT.hpp"
#include "algorithm/Types.hpp"

namespace veltra::client::graphplay {

class FrameSpectra {
public:
  FrameSpectra() = default; // no frames
  // Non-real-time. Hann frames of `samples` with the given sizes (the
  // checks and exceptions of STFT's constructor).
  FrameSpectra(algorithm::RealVector samples, algorithm::Index windowSize, algorithm::Index fftSize,
               algorithm::Index hopSize);
  // Non-real-time. One row of bins per frame.
  explicit FrameSpectra(algorithm::ComplexRowMatrix rows);

  FrameSpectra(const FrameSpectra& other);
  FrameSpectra& operator=(const FrameSpectra& other);
  FrameSpectra(FrameSpectra&&) noexcept = default;
  FrameSpectra& operator=(FrameSpectra&&) noexcept = default;

  algorithm::Index frameCount() const;
  algorithm::Index binCount() const;
  bool fromSamples() const { return mStft != nullptr; }
  // The samples kept (empty for the rows form).
  algorithm::ConstRealView samples() const {
    return algorithm::ConstRealView(mSamples.data(), mSamples.size(), Eigen::InnerStride<>(1));
  }

  // Writes the binCount() bins of frame t (0 <= t < frameCount()) to `bins`.
  void frame(algorithm::Index t, std::complex<double>* bins) const noexcept;

private:
  algorithm::ComplexRowMatrix mRows{};
  algorithm::RealVector mSamples{};
  std::unique_ptr<algorithm::STFT> mStft{};
};

} // namespace veltra::client::graphplay
