#pragma once
// Value of an FFTSettings parameter: the settings as requested (the effective
// ones follow from SpectralSettings' rule), plus the change tracking that the
// FFT rules of the constraining step use to tell which number the user changed
// and in which direction.
#include <cstdint>

#include "algorithm/SpectralSettings.hpp"

namespace veltra::client {

using algorithm::SpectralSettings;

struct FFTSettingsValue : SpectralSettings {
  // Values when last constrained (the defaults at construction) and the
  // direction of their last change: +1 up or unchanged, -1 down, 0 never.
  std::int64_t trackedWindowSize = 1024;
  std::int64_t trackedHopSize = -1;
  std::int64_t trackedFFTSize = -1;
  int windowDirection = 0;
  int hopDirection = 0;
  int fftDirection = 0;
};

} // namespace veltra::client
