/*
 * Connects the plug-in's calls to the playback walk. Analysing and reading a file both hand a new
 * GraphPlayModel to the model storage inside mPlayback, which writing, the frame table and the
 * audio callback also go through. The shared helpers do the common work, and the lambdas here
 * supply the steps particular to this kind of model.
 */
#include "clients/graphplay/GraphPlayClient.hpp"

#include <utility>

#include "buffers/ReportWriter.hpp"
#include "clients/AnalysisSupport.hpp"
#include "clients/ModelStorage.hpp"
#include "clients/graphplay/PlayModelFile.hpp"

namespace veltra::client::graphplay {

GraphPlayClient::GraphPlayClient(const ParameterSet& params) : mPlayback(params.longValue(kMaxFFTSize)) {}


// The first lambda makes the empty model, as a copy of mAnalysisSeed when one is set so that the
// seed stays unchanged for the next analysis; the second fills it.
Result GraphPlayClient::analyze(const ParameterSet& params) {
  return analyseGraphModel(
      params, kSource, kFFTSettings, kNumBands, mPlayback.models(),
      [&] { return mAnalysisSeed ? GraphPlayModel(*mAnalysisSeed) : GraphPlayModel(); },
      [&](GraphPlayModel& model, AnalysisInput& input) {
        // The samples move into the model, which keeps them for the spectra.
        model.build(std::move(input.samples), input.sampleRate, input.settings, input.numBands,
                    params.floatValue(kThreshold));
        model.setOrigin(input.origin);
      });
}

Result GraphPlayClient::writeModel(const ParameterSet&, const std::string& path) {
  return writeModelFile(mPlayback.models(), path,
                        [](const GraphPlayModel& model, ModelFileWriter& writer) { writePlayModel(model, writer); });
}

Result GraphPlayClient::readModel(const ParameterSet& params, const std::string& path) {
  return readModelFile(params, kSource, kPlayPluginName, mPlayback.models(), path,
                       [&](ModelFileReader& reader, const ModelFileHeader& header, RealVector samples) {
                         // Starts from the same seed or default model as analyze does. The samples
                         // are moved on to the reader.
                         return readPlayModel(reader, header, std::move(samples),
                                              mAnalysisSeed ? GraphPlayModel(*mAnalysisSeed) : GraphPlayModel());
                       });
}

Result GraphPlayClient::frames(const ParameterSet& params, TableShape target, const std::string& buffer,
                               FactTable& table) {
  // The threshold is the parameter's present value, not one recalled from the analysis, so the
  // facts follow a later change of it.
  const double threshold = params.floatValue(kThreshold);
  return mPlayback.models().readNewest([&](const GraphPlayModel& live) {
    return frameFactsOf(live, frameColumns, target, buffer, table,
                        [&](const GraphPlayModel& model, FactTable& out) { playFrameFacts(model, threshold, out); });
  });
}

void GraphPlayClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                              Index outputCount) {
  ReportWriter report(params.bufferValue(kOutputBuffer), 2);
  // Read once per call, so every frame produced in this block is walked with the same controls.
  const WalkControls controls{params.floatValue(kStart), params.floatValue(kThreshold), params.longValue(kMinDur),
                              params.longValue(kMinDist), params.longValue(kForget)};
  mPlayback.processBlock(outputs, outputCount, [&](GraphPlayModel& model, ComplexRowMatrix& frame) {
    // Advancing comes before the spectrum is filled, so that the frame index reported belongs to
    // the spectrum being played. The second report value is a constant 0.
    const Index current = model.advance(controls);
    model.fillSpectrum(frame);
    report.write(0, static_cast<double>(current));
    report.write(1, 0.0);
  });
}

} // namespace veltra::client::graphplay
