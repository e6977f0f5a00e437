#pragma once
// Short-time Fourier analysis of a whole signal, and the per-frame inverse
// used by the streaming resynthesis.
//
// Framing: a signal of L samples at hop H gives T = floor(L/H) + 1 frames;
// frame t is centred on sample t*H, i.e. it covers samples
// t*H - floor(W/2) .. t*H - floor(W/2) + W - 1, with zeros outside the signal.
// The windowed frame sits at the start of the F-point transform and the rest
// of the transform input is zero (W <= F).
//
// Bins: spectrogram(t, k), k < B = F/2 + 1, is the plain DFT
//   sum_{n<W} w[n] x[t*H - floor(W/2) + n] exp(-2 pi i k n / F),
// with the DC and Nyquist bins purely real.
//
// Inverse: ISTFT::processFrame of a frame made by STFT::process with the same
// sizes and kind returns w[n]^2 x[t*H - floor(W/2) + n], n < W (analysis window
// times synthesis window times the source).
//
// Sizes: 1 <= W <= F, F a power of two 2 .. 2^30, H >= 1; otherwise the
// constructors throw std::invalid_argument (std::length_error for F above
// 2^30), and std::bad_alloc when memory runs out. Objects are built for one
// set of sizes and replaced, not modified, when the sizes change; each is used
// by one thread at a time (process and processFrame are const but use the
// transform's work buffer and the object's frame buffer).
#include <complex>

#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/FFT.hpp"
#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

class STFT {
public:
  // Effective settings (SpectralSettings::effective); checked as above.
  explicit STFT(const SpectralSettings& settings, int windowKind = 0);

  // floor(L/H) + 1; a negative length counts as 0, a hop below 1 gives 0.
  static Index frameCount(Index length, Index hopSize);

  // Resizes `spectrogram` to frameCount(L, H) x binCount() and fills it.
  // Non-real-time (allocates the result).
  void process(ConstRealView signal, ComplexRowMatrix& spectrogram) const;

  // Frame t of the signal into `bins` (binCount() values): bit for bit row t
  // of `process` for 0 <= t < frameCount(L, H). Any other t gives the frame
  // centred on sample t*H all the same (zeros where it misses the signal).
  // Real-time safe: no allocation, no lock, no throw; one F-point forward
  // transform plus O(F) copies. One thread at a time per object.
  void processFrame(ConstRealView signal, Index t, std::complex<double>* bins) const noexcept;

  Eigen::Map<const RealVector> window() const { return {mWindow.data(), mWindowSize}; }
  Index windowSize() const { return mWindowSize; }
  Index hopSize() const { return mHopSize; }
  Index fftSize() const { return mFFT.size(); }
  Index binCount() const { return mBinCount; }
  SpectralSettings settings() const { return {mWindowSize, mHopSize, fftSize()}; }

private:
  Index mWindowSize = 0;
  Index mHopSize = 0;
  Index mBinCount = 0;
  AlignedBuffer<double> mWindow;
  mutable FFT mFFT;                    // its work buffer changes inside the const process
  mutable AlignedBuffer<double> mFrame; // W windowed samples, likewise
};

// Real-time safe once built: processFrame allocates nothing, takes no lock and
// costs one F-point inverse transform plus O(F) copies.
class ISTFT {
public:
  // The hop is recorded for the caller's bookkeeping only.
  explicit ISTFT(const SpectralSettings& settings, int windowKind = 0);

  // `bins` points at B = F/2 + 1 complex values, `binStride` complex elements
  // apart; writes W samples to `out`: (1/F) w[n] y[n], y the inverse real
  // transform of the Hermitian spectrum (the imaginary parts of the DC and
  // Nyquist bins are ignored). `out` must not overlap the bins.
  void processFrame(const std::complex<double>* bins, Index binStride, double* out);

  Eigen::Map<const RealVector> window() const { return {mWindow.data(), mWindowSize}; }
  Index windowSize() const { return mWindowSize; }
  Index hopSize() const { return mHopSize; }
  Index fftSize() const { return mFFT.size(); }
  Index binCount() const { return mFFT.binCount(); }

private:
  Index mWindowSize = 0;
  Index mHopSize = 0;
  AlignedBuffer<double> mWindow;
  double mScale = 0.0;
  FFT mFFT;
  AlignedBuffer<double> mFrame; // F samples of the inverse transform
};

} // namespace veltra::algorithm
