#include "clients/graphgrain/GraphGrainClient.hpp"

#include "buffers/ReportWriter.hpp"
#include "buffers/SourceReader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace veltra::client::graphgrain {

namespace {

template <class... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// What a model of `frames` frames and `bins` bins holds, in MB (distances and
// expiries T x T, spectrogram and magnitudes T x B), for the out-of-memory
// message.
long megabytesFor(Index frames, Index bins) {
  const double t = static_cast<double>(frames);
  const double b = static_cast<double>(bins);
  return std::lround((t * t * (sizeof(double) + sizeof(std::int32_t)) + t * b * (16.0 + 8.0)) / 1.0e6);
}

} // namespace

GraphGrainClient::GraphGrainClient(const ParameterSet& params) : mStream(params.longValue(kMaxFFTSize), 1) {}

GraphGrainClient::GraphGrainClient(const ParameterSet& params, std::uint32_t seed)
    : mStream(params.longValue(kMaxFFTSize), 1), mSeed(seed) {}

Result GraphGrainClient::analyze(const ParameterSet& params) {
  Index frames = 0;
  const Index bins = params.fftValue(kFFTSettings).effectiveFFTSize() / 2 + 1;
  try {
    return analyzeOrThrow(params, frames);
  } catch (const std::bad_alloc&) {
    try {
      return Result::error(text("Not enough memory to analyse the source: its ", frames, " frames need about ",
                                megabytesFor(frames, bins),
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
  return Result::error("Out of memory"); // short enough to fit without allocating
}

Result GraphGrainClient::analyzeOrThrow(const ParameterSet& params, Index& frames) {
  algorithm::RealVector samples;
  double sampleRate = 0.0;
  Result read = readSourceChannel(params.bufferValue(kSource), samples, sampleRate);
  if (!read.ok()) return read;

  const FFTSettingsValue& fft = params.fftValue(kFFTSettings);
  const Index window = fft.windowSize;
  const Index hop = fft.effectiveHopSize();
  const Index fftSize = fft.effectiveFFTSize();
  if (window < 1 || hop < 1 || fftSize < window) {
    return Result::error(text("Unusable FFT settings (window ", window, ", hop ", hop, ", FFT size ", fftSize,
                              "): use a window of at least 1 sample and an FFT size not below it"));
  }
  const Index numBands = params.longValue(kNumBands);
  if (numBands < 0) return Result::error(text("numBands is ", numBands, ": use 0 or more mel bands"));
  if (!(std::isfinite(sampleRate) && std::fabs(sampleRate) < std::numeric_limits<int>::max()))
    return Result::error(text("The source buffer's sample rate (", sampleRate, ") is not usable"));
  const int rate = static_cast<int>(sampleRate); // truncated: 22050.7 analyses as 22050

  frames = samples.size() / hop + 1;
  GraphGrainModel model = mSeed ? GraphGrainModel(*mSeed) : GraphGrainModel();
  const algorithm::ConstRealView view(samples.data(), samples.size(), Eigen::InnerStride<>(1));
  mModels.releaseDisplaced(); // the model a hand-over displaced is never played again
  model.build(view, rate, window, fftSize, hop, numBands, params.floatValue(kThreshold),
              params.longValue(kNClusters));
  samples = algorithm::RealVector(); // gone before the hand-over frees the model it displaces

  // The built model moves into the fresh slot: no second copy of its matrices.
  mModels.publish(std::move(model));
  return {};
}

void GraphGrainClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                               Index outputCount) {
  if (mModels.takeOver()) {
    const GraphGrainModel& fresh = mModels.live();
    mStream.setFrameSettings(algorithm::FrameSettings{fresh.windowSize(), fresh.hopSize(), fresh.fftSize()});
  }

  float* output = outputCount > 0 && outputs ? outputs[0].data : nullptr;
  const Index blockLength = outputCount > 0 && outputs ? outputs[0].length : 0;

  ReportWriter report(params.bufferValue(kOutputBuffer), 2);
  GraphGrainModel& model = mModels.live();
  if (!model.analysed()) {
    if (output) std::fill(output, output + blockLength, 0.0f);
    return;
  }

  const double start = params.floatValue(kStart);
  const double threshold = params.floatValue(kThreshold);
  const Index forgetfulness = params.longValue(kForgetfulness);
  const double randomness = params.floatValue(kRandomness);
  const Index phase = params.enumValue(kPhase);
  float* const channels[1] = {output};
  mStream.processBlock(channels, blockLength, [&](algorithm::ComplexRowMatrix& frame) {
    if (frame.cols() != model.binCount()) { // cannot happen while the stream follows the model
      frame.setZero();
      return;
    }
    std::array<double, 2> current{};
    model.step(frame.row(0).data(), start, threshold, forgetfulness, randomness, phase, current);
    report.write(0, current[0]);
    report.write(1, current[1]);
  });
}

} // namespace veltra::client::graphgrain
