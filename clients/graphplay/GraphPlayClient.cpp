#include "clients/graphplay/GraphPlayClient.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "buffers/ReportWriter.hpp"
#include "buffers/SourceReader.hpp"

namespace veltra::client::graphplay {

namespace {

// What the model of `frames` frames of `bins` bins takes, in MB, counting the
// analysis's own temporaries (magnitudes), for the out-of-memory message.
double megabytesFor(Index frames, Index bins) {
  const double t = static_cast<double>(frames);
  const double b = static_cast<double>(bins);
  const double bytes = t * t * (sizeof(double) + sizeof(std::int32_t)) + t * b * (16.0 + 8.0);
  return bytes / 1.0e6;
}

template <class... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

} // namespace

GraphPlayClient::GraphPlayClient(const ParameterSet& params) : mStream(params.longValue(kMaxFFTSize), 1) {}

Result GraphPlayClient::analyze(const ParameterSet& params) {
  Index frames = 0;
  Index bins = 0;
  try {
    const FFTSettingsValue& fft = params.fftValue(kFFTSettings);
    bins = fft.effectiveFFTSize() / 2 + 1;
    return analyzeOrThrow(params, frames);
  } catch (const std::bad_alloc&) {
    try {
      if (frames < 1) {
        return Result::error("Not enough memory to read the source. Use a shorter source");
      }
      return Result::error(text("Not enough memory to analyse the source: its ", frames, " frames need about ",
                                std::lround(megabytesFor(frames, bins)),
                                " MB. Use a shorter source or a larger hop size"));
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      return Result::error(text("Analysis failed: ", e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      return Result::error("Analysis failed for an unknown reason");
    } catch (...) {
    }
  }
  return Result::error("Out of memory"); // short enough not to allocate
}

Result GraphPlayClient::analyzeOrThrow(const ParameterSet& params, Index& frames) {
  GraphPlayModel model = mAnalysisSeed ? GraphPlayModel(*mAnalysisSeed) : GraphPlayModel();

  RealVector samples;
  double sampleRate = 0.0;
  Result read = readSourceChannel(params.bufferValue(kSource), samples, sampleRate);
  if (!read.ok()) return read;

  const FFTSettingsValue& fft = params.fftValue(kFFTSettings);
  const AnalysisSettings settings{fft.windowSize, fft.effectiveHopSize(), fft.effectiveFFTSize()};
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < settings.windowSize) {
    return Result::error(text("Unusable FFT settings (window ", settings.windowSize, ", hop ", settings.hopSize,
                              ", FFT size ", settings.fftSize,
                              "): use a window of at least 1 sample and an FFT size not below it"));
  }
  const Index numBands = params.longValue(kNumBands);
  if (numBands < 0) {
    return Result::error(text("numBands is ", numBands, ": use 0 or more mel bands"));
  }
  if (!(std::isfinite(sampleRate) && std::fabs(sampleRate) < std::numeric_limits<int>::max())) {
    return Result::error(text("The source buffer's sample rate (", sampleRate, ") is not usable"));
  }
  const int rate = static_cast<int>(sampleRate); // truncated: 22050.5 analyses as 22050

  frames = samples.size() / settings.hopSize + 1;
  const ConstRealView view(samples.data(), samples.size(), Eigen::InnerStride<>(1));
  mModels.releaseDisplaced(); // the model a hand-over displaced is never played again
  model.build(view, rate, settings, numBands, params.floatValue(kThreshold));
  samples = RealVector(); // before the hand-over frees the model it displaces

  // The built model moves into the fresh slot: no second copy of its matrices.
  mModels.publish(std::move(model));
  return {};
}

void GraphPlayClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                              Index outputCount) {
  if (mModels.takeOver()) {
    const AnalysisSettings& s = mModels.live().settings();
    mStream.setFrameSettings(algorithm::FrameSettings{s.windowSize, s.hopSize, s.fftSize});
  }

  float* output = outputCount > 0 && outputs ? outputs[0].data : nullptr;
  const Index blockLength = outputCount > 0 && outputs ? outputs[0].length : 0;

  ReportWriter report(params.bufferValue(kOutputBuffer), 2);
  GraphPlayModel& model = mModels.live();
  if (!model.analysed()) {
    if (output) std::fill(output, output + blockLength, 0.0f);
    return;
  }

  const WalkControls controls{params.floatValue(kStart), params.floatValue(kThreshold), params.longValue(kMinDur),
                              params.longValue(kMinDist), params.longValue(kForget)};
  float* const channels[1] = {output};
  mStream.processBlock(channels, blockLength, [&](ComplexRowMatrix& frame) {
    const Index current = model.advance(controls);
    model.fillSpectrum(frame);
    report.write(0, static_cast<double>(current));
    report.write(1, 0.0);
  });
}

} // namespace veltra::client::graphplay
