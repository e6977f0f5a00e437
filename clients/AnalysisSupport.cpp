#include "clients/AnalysisSupport.hpp"

#include "algorithm/OverlapAddStream.hpp"
#include "buffers/SourceReader.hpp"
#include "clients/ForgetMemory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <limits>

namespace veltra::client {

Result readAnalysisInput(const ParameterSet& params, Index sourceParam, Index fftSettingsParam,
                         Index numBandsParam, Index minimumBands, AnalysisInput& input) {
  double sampleRate = 0.0;
  // What is worth saying but does not stop the analysis, joined in one
  // warning so that an analysis prints at most one line.
  Result warnings = readSourceChannel(params.bufferValue(sourceParam), input.samples, sampleRate);
  if (warnings.status() == Result::Status::Error) return warnings;
  auto warn = [&warnings](const auto&... parts) {
    warnings.append(Result::Status::Warning, warnings.message().empty() ? "" : "; ", parts...);
  };

  const FFTSettingsValue& fft = params.fftValue(fftSettingsParam);
  const SpectralSettings settings = fft.effective();
  input.settings = settings;
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < settings.windowSize) {
    return Result::error(joinText("Unusable FFT settings (window ", settings.windowSize, ", hop ", settings.hopSize,
                                  ", FFT size ", settings.fftSize,
                                  "): use a window of at least 1 sample and an FFT size not below it"));
  }
  // Playback cannot play frames above this size, and an analysis with them
  // would hold the non-real-time thread (and every reply) for nothing.
  if (settings.fftSize > algorithm::OverlapAddStream::kMaxFrameSize) {
    return Result::error(joinText("FFT size ", settings.fftSize, " is above the largest frame playback supports (",
                                  algorithm::OverlapAddStream::kMaxFrameSize,
                                  "): use a smaller window or FFT size"));
  }
  input.numBands = params.longValue(numBandsParam);
  // Settings that outgrow the source are allowed (a short sound may be
  // analysed whole), but rarely meant.
  const Index length = input.samples.size();
  if (settings.windowSize > length) {
    warn("window size (", settings.windowSize, ") beyond the source's length (", length,
         " samples): every frame reaches beyond the source; use a smaller window or a longer source");
  }
  if (settings.hopSize > length) {
    warn("hop size (", settings.hopSize, ") beyond the source's length (", length,
         " samples): the analysis has a single frame; use a smaller hop");
  }
  // Bands beyond the FFT's bins are empty by construction, and each one
  // costs a row of the filterbank and a column per frame.
  if (input.numBands > input.binCount()) {
    warn("numBands value (", input.numBands, ") above the bin count of FFT size ", settings.fftSize, " (",
         input.binCount(), ")");
    input.numBands = input.binCount();
  }
  if (input.numBands < minimumBands) {
    return Result::error(joinText("numBands is ", input.numBands, ": use ", minimumBands, " or more mel bands"));
  }
  if (!(std::isfinite(sampleRate) && std::fabs(sampleRate) < std::numeric_limits<int>::max())) {
    return Result::error(joinText("The source buffer's sample rate (", sampleRate, ") is not usable"));
  }
  input.sampleRate = static_cast<int>(sampleRate);
  input.origin = ModelOrigin{sampleRate, length, sourceDigest(input.samples.data(), input.samples.size())};
  return warnings;
}

MelFrontEndBytes melFrontEndBytes(Index frames, Index bins, Index bands) {
  const double t = static_cast<double>(frames);
  const double d = static_cast<double>(std::max<Index>(bands, 0));
  // JensenShannonShapes pads each row of shapes and of logarithms to a
  // multiple of 8 doubles.
  const double stride = static_cast<double>((std::max<Index>(bands, 0) + 7) / 8 * 8);
  constexpr double kDouble = sizeof(double);
  // MelFilterbank keeps at most two weights per bin, and per band the start
  // and offset of its run.
  const double bank = 2.0 * (d + static_cast<double>(std::max<Index>(bins, 0))) * kDouble;
  return {bank, t * d * kDouble, 2.0 * t * stride * kDouble};
}

double graphModelBytes(Index frames, Index samples, Index bins, Index bands) {
  const double t = static_cast<double>(frames);
  const MelFrontEndBytes mel = melFrontEndBytes(frames, bins, bands);
  constexpr double kBytesPerFrame = 64.0;
  // One byte of distance code per frame pair (FrameDistances), made tile by
  // tile into its own matrix, so the analysis's peak is the model.
  constexpr double kCodeBytesPerPair = 1.0;
  const double model = t * t * kCodeBytesPerPair + ForgetMemory::bytesFor(frames) + mel.shapes;
  const double peak = std::max({mel.bank + mel.rows, mel.rows + mel.shapes, model});
  return peak + static_cast<double>(samples) * sizeof(double) + t * kBytesPerFrame;
}

double loopAnalysisBytes(Index frames, Index samples, Index bins, Index bands) {
  const double t = static_cast<double>(frames);
  const double b = static_cast<double>(std::max<Index>(bins, 0));
  const MelFrontEndBytes mel = melFrontEndBytes(frames, bins, bands);
  constexpr double kComplex = 2.0 * sizeof(double);
  const double frontEnd =
      static_cast<double>(samples) * sizeof(double) + t * b * (kComplex + sizeof(double)) +
      std::max(mel.bank + mel.rows, mel.rows + mel.shapes);
  const double pairCount = t * (t - 1.0) / 2.0;
  const double bits = pairCount / 8.0 + t * sizeof(std::uint64_t); // each lag's row rounded up to a word
  constexpr double kBytesPerFrame = 48.0; // lag sums, successive distances, marks, row tables
  const double pairSteps = t * b * kComplex + mel.shapes + bits + t * kBytesPerFrame;
  return std::max(frontEnd, pairSteps);
}

std::string outOfMemoryText(Index frames, const std::string& need, const char* remedy) {
  // analyseModel's frame count stays 0 until the input has been read, so a failed copy of the
  // source lands here, where no size is known to report.
  if (frames < 1) return "Not enough memory to read the source. Use a shorter source";
  return joinText("Not enough memory to analyse the source: its ", frames, " frames need about ", need, ". ",
                  remedy);
}

} // namespace veltra::client
