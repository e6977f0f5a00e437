#include "clients/graphloop/GraphLoopClient.hpp"

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "buffers/ReportWriter.hpp"
#include "clients/AnalysisSupport.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace veltra::client::graphloop {

namespace {

constexpr Index kReportFrames = 4;

// What the analysis takes up front, and the candidate loops when every pair
// qualifies (8 bytes in the candidates and 24 in the tree per pair).
std::string analysisSize(Index frames, double analysisBytes) {
  const double t = static_cast<double>(frames);
  return joinText(std::lround(analysisBytes / 1.0e6), " MB for the spectra, mel bands and frame distances and up to ",
                  std::lround(32.0 * t * (t - 1.0) / 2.0 / 1.0e6), " MB for candidate loops");
}

} // namespace

GraphLoopClient::GraphLoopClient(const ParameterSet& params) : mPlayback(params.longValue(kMaxFFTSize)) {}

Result GraphLoopClient::analyze(const ParameterSet& params) {
  // Without bands every frame would look like every other and every pair of
  // frames would become a loop.
  const AnalysisParameters where{kSource, kFFTSettings, kNumBands, 1};
  return analyseModel(
      params, where, mPlayback.models(),
      // The candidates depend on the threshold; the frame distances and the
      // spectrum are needed whatever it is.
      [](const AnalysisInput& input) {
        return loopAnalysisBytes(input.frameCount(), input.samples.size(), input.binCount(), input.numBands);
      },
      analysisSize, "Use a shorter source, a larger hop size or a lower threshold",
      [&](AnalysisInput& input) {
        algorithm::SourceAnalysis analysis;
        {
          // The spectra and bands first, then the pairs: up to LoopModel's share.
          algorithm::ProgressStep pairs(kProgressAfterSpectra, kProgressAfterDistances,
                                        algorithm::jensenShannonTileCount(input.frameCount()));
          analysis = algorithm::analyseSource(input.view(), input.sampleRate, input.settings, input.numBands, &pairs);
        }
        input.samples = algorithm::RealVector();
        analysis.magnitudes = algorithm::RealRowMatrix(); // not needed past the distances

        const bool quantize = params.enumValue(kQuantize) == 1;
        return LoopModel::build(std::move(analysis.spectrogram), std::move(analysis.distances), input.settings,
                                params.floatValue(kThreshold), quantize);
      });
}

Result GraphLoopClient::frames(const ParameterSet&, TableShape target, const std::string& buffer,
                               FactTable& table) {
  return mPlayback.models().readNewest([&](const LoopModel& live) {
    return frameFactsOf(live, frameColumns, target, buffer, table,
                        [](const LoopModel& model, FactTable& out) { loopFrameFacts(model, out); });
  });
}

Result GraphLoopClient::loops(double start, double end, TableShape target, FactTable& table) {
  return mPlayback.models().readNewest([&](const LoopModel& live) {
    if (!live.analysed()) return notAnalysedRefusal("loops");
    nearestLoops(live, target.rows, start, end, table);
    return Result();
  });
}

void GraphLoopClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                              Index outputCount) {
  ReportWriter report(params.bufferValue(kOutputBuffer), kReportFrames);
  const double start = params.floatValue(kStart);
  const double end = params.floatValue(kEnd);
  mPlayback.processBlock(outputs, outputCount, [&](LoopModel& model, algorithm::ComplexRowMatrix& frame) {
    model.nextFrame(start, end, frame.row(0).data(), frame.cols());
    const LoopReport values = model.report();
    report.write(0, values.loopStart);
    report.write(1, values.loopEnd);
    report.write(2, values.period);
    report.write(3, values.candidateCount);
  });
}

} // namespace veltra::client::graphloop
