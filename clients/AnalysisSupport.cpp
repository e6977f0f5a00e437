#include "clients/AnalysisSupport.hpp"

#include "algorithm/OverlapAddStream.hpp"
#include "buffers/SourceReader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <new>
#include <string>
#include <limits>

namespace veltra::client {

Result readAnalysisInput(const ParameterSet& params, Index sourceParam, Index fftSettingsParam,
                         Index numBandsParam, Index minimumBands, AnalysisInput& input) {
  double sampleRate = 0.0;
  Result read = readSourceChannel(params.bufferValue(sourceParam), input.samples, sampleRate);
  if (!read.ok()) return read;

  const FFTSettingsValue& fft = params.fftValue(fftSettingsParam);
  input.windowSize = fft.windowSize;
  input.hopSize = fft.effectiveHopSize();
  input.fftSize = fft.effectiveFFTSize();
  if (input.windowSize < 1 || input.hopSize < 1 || input.fftSize < input.windowSize) {
    return Result::error(joinText("Unusable FFT settings (window ", input.windowSize, ", hop ", input.hopSize,
                                  ", FFT size ", input.fftSize,
                                  "): use a window of at least 1 sample and an FFT size not below it"));
  }
  // Playback cannot play frames above this size, and an analysis with them
  // would hold the non-real-time thread (and every reply) for nothing.
  if (input.fftSize > algorithm::OverlapAddStream::kMaxFrameSize) {
    return Result::error(joinText("FFT size ", input.fftSize, " is above the largest frame playback supports (",
                                  algorithm::OverlapAddStream::kMaxFrameSize,
                                  "): use a smaller window or FFT size"));
  }
  input.numBands = params.longValue(numBandsParam);
  if (input.numBands < minimumBands) {
    return Result::error(joinText("numBands is ", input.numBands, ": use ", minimumBands, " or more mel bands"));
  }
  if (!(std::isfinite(sampleRate) && std::fabs(sampleRate) < std::numeric_limits<int>::max())) {
    return Result::error(joinText("The source buffer's sample rate (", sampleRate, ") is not usable"));
  }
  input.sampleRate = static_cast<int>(sampleRate);
  return {};
}

double graphModelBytes(Index frames, Index samples, Index bands) {
  const double t = static_cast<double>(frames);
  // JensenShannonShapes pads each row of shapes and of logarithms to a
  // multiple of 8 doubles.
  const double stride = static_cast<double>((std::max<Index>(bands, 0) + 7) / 8 * 8);
  constexpr double kBytesPerFrame = 64.0;
  return t * t * (sizeof(float) + sizeof(std::int32_t)) + 2.0 * t * stride * sizeof(double) +
         static_cast<double>(samples) * sizeof(double) + t * kBytesPerFrame;
}

void requireMemory(double bytes) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes = 0.0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") {
      if (bytes > kilobytes * 1024.0) throw std::bad_alloc();
      return;
    }
  }
}

std::string outOfMemoryText(Index frames, const std::string& need, const char* remedy) {
  if (frames < 1) return "Not enough memory to read the source. Use a shorter source";
  return joinText("Not enough memory to analyse the source: its ", frames, " frames need about ", need, ". ",
                  remedy);
}

} // namespace veltra::client
