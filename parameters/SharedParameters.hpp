#pragma once
// Descriptors that every client declares with the same kind, default and
// corrections. "source" comes first, "outputBuffer" just before
// "fftSettings", and "fftSettings", "maxFFTSize" last.
#include "parameters/ParameterDescriptor.hpp"

namespace veltra::client {

constexpr ParameterDescriptor sourceParameter() { return bufferParameter("source", "Source Buffer"); }

constexpr ParameterDescriptor numBandsParameter() { return longParameter("numBands", "Number of Mel bands", 64); }

constexpr ParameterDescriptor thresholdParameter() {
  return floatParameter("threshold", "Threshold", 0.3, {minimum(0.0), maximum(1.0)});
}

constexpr ParameterDescriptor outputBufferParameter(const char* displayName) {
  return bufferParameter("outputBuffer", displayName);
}

constexpr ParameterDescriptor fftSettingsParameterOf(SpectralSettings defaults, Index maxFFTSizePosition) {
  return fftSettingsParameter("fftSettings", "FFT Settings", defaults, maxFFTSizePosition);
}

constexpr ParameterDescriptor maxFFTSizeParameter() {
  return longParameter("maxFFTSize", "Maxiumm FFT Size", 16384, {minimum(4.0), powerOfTwo()});
}

} // namespace veltra::client
