#pragma once
// Value of an FFTSettings parameter: the numbers as requested, plus the
// change tracking that the FFT rules of the constraining step use to tell
// which number the user changed and in which direction.
#include <cstdint>

namespace veltra::client {

struct FFTSettingsValue {
  std::int64_t windowSize = 1024;
  std::int64_t hopSize = -1;
  std::int64_t fftSize = -1;

  // Values when last constrained (the defaults at construction) and the
  // direction of their last change: +1 up or unchanged, -1 down, 0 never.
  std::int64_t trackedWindowSize = 1024;
  std::int64_t trackedHopSize = -1;
  std::int64_t trackedFFTSize = -1;
  int windowDirection = 0;
  int hopDirection = 0;
  int fftDirection = 0;

  // The settings as used: a hop below 1 is half the window (integer
  // division); a negative FFT size is the smallest power of two not below the
  // window (0 for a window of 0 or less).
  std::int64_t effectiveHopSize() const { return hopSize < 1 ? windowSize / 2 : hopSize; }
  std::int64_t effectiveFFTSize() const {
    if (fftSize >= 0) return fftSize;
    if (windowSize <= 0) return 0;
    std::int64_t size = 1;
    while (size < windowSize) size <<= 1;
    return size;
  }
};

} // namespace veltra::client
