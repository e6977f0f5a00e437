#include "clients/graphplay/GraphPlayClient.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "buffers/ReportWriter.hpp"
#include "clients/AnalysisSupport.hpp"

namespace veltra::client::graphplay {

GraphPlayClient::GraphPlayClient(const ParameterSet& params) : mPlayback(params.longValue(kMaxFFTSize)) {}

Result GraphPlayClient::analyze(const ParameterSet& params) {
  AnalysisInput input;
  Index frames = 0;
  Index sampleCount = 0;
  return guardAnalysis(
      [&]() -> Result {
        Result read = readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 0, input);
        if (!read.ok()) return read;
        frames = input.frameCount();
        sampleCount = input.samples.size();
        GraphPlayModel model = mAnalysisSeed ? GraphPlayModel(*mAnalysisSeed) : GraphPlayModel();
        mPlayback.models().releaseDisplaced(); // the model a hand-over displaced is never played again
        requireMemory(graphModelBytes(frames, sampleCount, input.numBands));
        // The samples move into the model, which keeps them for the spectra.
        model.build(std::move(input.samples), input.sampleRate, {input.windowSize, input.hopSize, input.fftSize},
                    input.numBands, params.floatValue(kThreshold));
        // The built model moves into the fresh slot: no second copy of its matrices.
        mPlayback.models().publish(std::move(model));
        return {};
      },
      [&] {
        const double bytes = graphModelBytes(frames, sampleCount, input.numBands);
        return outOfMemoryText(frames, joinText(std::lround(bytes / 1.0e6), " MB"),
                               "Use a shorter source or a larger hop size");
      });
}

void GraphPlayClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                              Index outputCount) {
  ReportWriter report(params.bufferValue(kOutputBuffer), 2);
  const WalkControls controls{params.floatValue(kStart), params.floatValue(kThreshold), params.longValue(kMinDur),
                              params.longValue(kMinDist), params.longValue(kForget)};
  mPlayback.processBlock(outputs, outputCount, [&](GraphPlayModel& model, ComplexRowMatrix& frame) {
    const Index current = model.advance(controls);
    model.fillSpectrum(frame);
    report.write(0, static_cast<double>(current));
    report.write(1, 0.0);
  });
}

} // namespace veltra::client::graphplay
