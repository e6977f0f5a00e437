#include "clients/graphloop/GraphLoopClient.hpp"

#include "algorithm/SourceAnalysis.hpp"
#include "buffers/ReportWriter.hpp"
#include "buffers/SourceReader.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace veltra::client::graphloop {

namespace {

constexpr Index kReportFrames = 4;

template <class... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Megabytes of the T x T frame distances, and of the candidate loops when
// every pair qualifies (16 bytes in the set and 24 in the tree per pair).
long distanceMegabytes(Index frames) {
  const double t = static_cast<double>(frames);
  return std::lround(8.0 * t * t / 1.0e6);
}
long candidateMegabytes(Index frames) {
  const double t = static_cast<double>(frames);
  return std::lround(40.0 * t * (t - 1.0) / 2.0 / 1.0e6);
}

} // namespace

GraphLoopClient::GraphLoopClient(const ParameterSet& params) : mStream(params.longValue(kMaxFFTSize), 1) {}

Result GraphLoopClient::analyze(const ParameterSet& params) {
  Index frames = 0;
  try {
    return analyzeOrThrow(params, frames);
  } catch (const std::bad_alloc&) {
    try {
      return Result::error(text("Not enough memory to analyse the source: its ", frames, " frames need about ",
                                distanceMegabytes(frames), " MB for the frame distances and up to ",
                                candidateMegabytes(frames),
                                " MB for candidate loops. Use a shorter source, a larger hop size or a lower "
                                "threshold"));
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

Result GraphLoopClient::analyzeOrThrow(const ParameterSet& params, Index& frames) {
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
  // Without bands every frame would look like every other and every pair of
  // frames would become a loop.
  const Index numBands = params.longValue(kNumBands);
  if (numBands < 1) return Result::error(text("numBands is ", numBands, ": use at least 1 mel band"));
  if (!(std::isfinite(sampleRate) && std::fabs(sampleRate) < std::numeric_limits<int>::max())) {
    return Result::error(text("The source buffer's sample rate (", sampleRate, ") is not usable"));
  }
  const int rate = static_cast<int>(sampleRate); // truncated: 22050.7 analyses as 22050

  frames = samples.size() / hop + 1;
  mModels.releaseDisplaced(); // the model a hand-over displaced is never played again
  algorithm::SourceAnalysis analysis = algorithm::analyseSource(
      algorithm::ConstRealView(samples.data(), samples.size(), Eigen::InnerStride<>(1)), rate, window, fftSize, hop,
      numBands);
  samples = algorithm::RealVector();
  analysis.magnitudes = algorithm::RealRowMatrix(); // not needed past the distances

  const bool quantize = params.enumValue(kQuantize) == 1;
  LoopModel model = LoopModel::build(std::move(analysis.spectrogram), std::move(analysis.distances), window, hop,
                                     fftSize, params.floatValue(kThreshold), quantize);

  // The built model moves into the fresh slot: no second copy of its arrays.
  mModels.publish(std::move(model));
  return {};
}

void GraphLoopClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                              Index outputCount) {
  if (mModels.takeOver()) {
    const LoopModel& fresh = mModels.live();
    mStream.setFrameSettings(algorithm::FrameSettings{fresh.windowSize(), fresh.hopSize(), fresh.fftSize()});
  }

  float* output = outputCount > 0 && outputs ? outputs[0].data : nullptr;
  const Index blockLength = outputCount > 0 && outputs ? outputs[0].length : 0;

  ReportWriter report(params.bufferValue(kOutputBuffer), kReportFrames);
  LoopModel& model = mModels.live();
  if (!model.analysed()) {
    if (output) std::fill(output, output + blockLength, 0.0f);
    return;
  }

  const double start = params.floatValue(kStart);
  const double end = params.floatValue(kEnd);
  float* const channels[1] = {output};
  mStream.processBlock(channels, blockLength, [&](algorithm::ComplexRowMatrix& frame) {
    model.nextFrame(start, end, frame.row(0).data(), frame.cols());
    const LoopReport values = model.report();
    report.write(0, values.loopStart);
    report.write(1, values.loopEnd);
    report.write(2, values.period);
    report.write(3, values.candidateCount);
  });
}

} // namespace veltra::client::graphloop
