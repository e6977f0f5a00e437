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
#include <utility>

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

  // Copies hold an STFT of their own; a moved-from object is left empty.
  FrameSpectra(const FrameSpectra& other) = default;
  FrameSpectra& operator=(const FrameSpectra& other) {
    if (this != &other) {
      FrameSpectra copy(other); // all or nothing
      swap(*this, copy);
    }
    return *this;
  }
  FrameSpectra(FrameSpectra&& other) noexcept : m(std::exchange(other.m, Parts{})) {}
  FrameSpectra& operator=(FrameSpectra&& other) noexcept {
    if (this != &other) m = std::exchange(other.m, Parts{});
    return *this;
  }
  ~FrameSpectra() = default;

  algorithm::Index frameCount() const noexcept { return m.frames; }
  algorithm::Index binCount() const noexcept { return m.bins; }
  bool fromSamples() const noexcept { return m.stft.get() != nullptr; }
  // The samples kept (empty for the rows form).
  algorithm::ConstRealView samples() const noexcept {
    return algorithm::ConstRealView(m.samples.data(), m.samples.size(), Eigen::InnerStride<>(1));
  }

  // Writes the binCount() bins of frame t (0 <= t < frameCount()) to `out`.
  void spectrum(algorithm::Index t, std::complex<double>* out) const noexcept;
  // The binCount() magnitudes of frame t; valid until the next call of
  // `spectrum` or `magnitudes` on this object.
  const double* magnitudes(algorithm::Index t) const noexcept;

  friend void swap(FrameSpectra& a, FrameSpectra& b) noexcept { std::swap(a.m, b.m); }

private:
  // An STFT that a copy builds afresh (its work buffers belong to one object).
  class OwnSTFT {
  public:
    OwnSTFT() = default;
    explicit OwnSTFT(const algorithm::SpectralSettings& settings)
        : mStft(std::make_unique<algorithm::STFT>(settings, 0)) {}
    OwnSTFT(const OwnSTFT& other)
        : mStft(other.mStft ? std::make_unique<algorithm::STFT>(other.mStft->settings(), 0) : nullptr) {}
    OwnSTFT& operator=(const OwnSTFT& other) {
      OwnSTFT copy(other);
      mStft.swap(copy.mStft);
      return *this;
    }
    OwnSTFT(OwnSTFT&&) noexcept = default;
    OwnSTFT& operator=(OwnSTFT&&) noexcept = default;
    ~OwnSTFT() = default;
    const algorithm::STFT* get() const noexcept { return mStft.get(); }

  private:
    std::unique_ptr<algorithm::STFT> mStft{};
  };

  // Every member of the object: copied, moved and swapped whole.
  struct Parts {
    algorithm::Index frames = 0;
    algorithm::Index bins = 0;
    // From samples.
    algorithm::RealVector samples{};
    OwnSTFT stft{};
    // From rows; magnitudes is empty when they are made per call.
    algorithm::ComplexRowMatrix rows{};
    algorithm::RealRowMatrix magnitudes{};
    // Work buffers of `magnitudes` (B values each) wherever it makes them.
    mutable algorithm::ComplexRowVector frameBins{};
    mutable algorithm::RealVector frameMagnitudes{};
  };
  Parts m{};
};

} // namespace veltra::client
