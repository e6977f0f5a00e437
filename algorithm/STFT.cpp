/*
 * Converts a signal to overlapping windowed spectra and turns single spectra back into windowed
 * samples. Both constructors check the sizes, then build the window and transform once, so the
 * frame methods only reuse buffers. The forward path cuts, windows, transforms and unpacks; the
 * inverse path packs, transforms, then scales and windows again. Adding the output frames together
 * is left to the caller.
 */
#include "algorithm/STFT.hpp"

#include <stdexcept>
#include <string>

#include "algorithm/Windows.hpp"

namespace veltra::algorithm {
namespace {

// Validates the sizes before anything is allocated.
Index checkedWindowSize(Index windowSize, Index fftSize, Index hopSize, bool hopUsed) {
  // Called only for its check: the order it returns is dropped, but a bad FFT size throws here.
  fftOrder(fftSize);
  if (hopUsed && hopSize < 1) throw std::invalid_argument("hop size " + std::to_string(hopSize) + " below 1");
  if (windowSize < 1) throw std::invalid_argument("window size " + std::to_string(windowSize) + " below 1");
  if (windowSize > fftSize) {
    throw std::invalid_argument("window size " + std::to_string(windowSize) + " above the FFT size " +
                                std::to_string(fftSize));
  }
  return windowSize;
}

AlignedBuffer<double> makeWindow(int kind, Index size) {
  AlignedBuffer<double> window(size);
  buildWindow(kind, size, window.data());
  return window;
}

} // namespace

// The size check initialises the first member, so it runs before the window and transform are
// built.
STFT::STFT(const SpectralSettings& settings, int windowKind)
    : mWindowSize(checkedWindowSize(settings.windowSize, settings.fftSize, settings.hopSize, true)),
      mHopSize(settings.hopSize), mBinCount(settings.binCount()), mWindow(makeWindow(windowKind, settings.windowSize)),
      mFFT(settings.fftSize), mFrame(settings.windowSize) {}

Index STFT::frameCount(Index length, Index hopSize) {
  if (hopSize < 1) return 0;
  // Even an empty signal gives one frame; 1000 samples at hop 256 give 3 + 1 = 4.
  return (length > 0 ? length : 0) / hopSize + 1;
}

void STFT::process(ConstRealView signal, ComplexRowMatrix& spectrogram) const {
  const Index frames = frameCount(signal.size(), mHopSize);
  spectrogram.resize(frames, mBinCount);
  // Row-major storage makes each row contiguous, so a frame can be written straight into it.
  for (Index t = 0; t < frames; ++t) processFrame(signal, t, &spectrogram(t, 0));
}

void STFT::processFrame(ConstRealView signal, Index t, std::complex<double>* bins) const noexcept {
  const Index length = signal.size();
  const Index w = mWindowSize;
  const Index b = mBinCount;
  double* frame = mFrame.data();
  // Frame t covers source samples start .. start + w - 1, zero outside.
  const Index start = t * mHopSize - w / 2;
  // With w = 1024 and hop 256, frame 1 starts at 256 - 512 = -256, so its first 256 entries are
  // zero.
  for (Index n = 0; n < w; ++n) {
    const Index s = start + n;
    frame[n] = (s >= 0 && s < length) ? signal[s] * mWindow[n] : 0.0;
  }
  mFFT.forward(frame, w);
  // Unpack DC and Nyquist from entry 0 and undo the factor 2.
  const double* re = mFFT.real();
  const double* im = mFFT.imag();
  bins[0] = {0.5 * re[0], 0.0};
  // Bins 0 and b - 1 stay out of this loop because the transform packs their two real values
  // together in entry 0.
  for (Index k = 1; k < b - 1; ++k) bins[k] = {0.5 * re[k], 0.5 * im[k]};
  bins[b - 1] = {0.5 * im[0], 0.0};
}

ISTFT::ISTFT(const SpectralSettings& settings, int windowKind)
    : mWindowSize(checkedWindowSize(settings.windowSize, settings.fftSize, settings.hopSize, false)),
      mHopSize(settings.hopSize), mWindow(makeWindow(windowKind, settings.windowSize)),
      mScale(1.0 / static_cast<double>(settings.fftSize)), mFFT(settings.fftSize), mFrame(settings.fftSize) {}

void ISTFT::processFrame(const std::complex<double>* bins, Index binStride, double* out) {
  const Index b = mFFT.binCount();
  double* re = mFFT.real();
  double* im = mFFT.imag();
  for (Index k = 0; k < b; ++k) {
    re[k] = bins[k * binStride].real();
    im[k] = bins[k * binStride].imag();
  }
  // This must follow the loop, which has just put the DC bin's imaginary part in this slot.
  im[0] = bins[(b - 1) * binStride].real(); // packed layout: Nyquist in entry 0
  mFFT.inverse(mFrame.data());
  const double* y = mFrame.data();
  for (Index n = 0; n < mWindowSize; ++n) out[n] = mScale * mWindow[n] * y[n];
}

} // namespace veltra::algorithm
