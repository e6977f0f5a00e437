#pragma once
// Window size, hop size and FFT size of one spectral analysis, always in that
// order: what a parameter requests, what an analysis used, what a model and
// the streaming resynthesis play with.
//
// As requested, a hop below 1 stands for half the window (integer division)
// and a negative FFT size for the smallest power of two not below the window
// (0 for a window of 0 or less); `effective()` applies that rule, and the
// settings of an analysed model are always effective ones. Nothing is checked
// here: the STFT, the stream and the analyses refuse what they cannot use.
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

struct SpectralSettings {
  Index windowSize = 1024;
  Index hopSize = -1;
  Index fftSize = -1;

  constexpr Index effectiveHopSize() const noexcept { return hopSize < 1 ? windowSize / 2 : hopSize; }
  constexpr Index effectiveFFTSize() const noexcept {
    if (fftSize >= 0) return fftSize;
    if (windowSize <= 0) return 0;
    // Doubling stops before it could overflow: a window this large has no
    // usable transform anyway, and every user refuses it.
    constexpr Index kLargest = Index(1) << 62;
    Index size = 1;
    while (size < windowSize && size < kLargest) size <<= 1;
    return size;
  }
  constexpr SpectralSettings effective() const noexcept {
    return {windowSize, effectiveHopSize(), effectiveFFTSize()};
  }
  // Bins of a real transform of fftSize points (of these numbers as they stand).
  constexpr Index binCount() const noexcept { return fftSize / 2 + 1; }

  friend constexpr bool operator==(const SpectralSettings& a, const SpectralSettings& b) noexcept {
    return a.windowSize == b.windowSize && a.hopSize == b.hopSize && a.fftSize == b.fftSize;
  }
  friend constexpr bool operator!=(const SpectralSettings& a, const SpectralSettings& b) noexcept {
    return !(a == b);
  }
};

} // namespace veltra::algorithm
