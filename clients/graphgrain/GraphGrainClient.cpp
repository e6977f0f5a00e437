/*
 * Connects the model to the host's calls. Analysis and file reading each build a complete model,
 * seeded by the same rule, and publish it through the models held by mPlayback. On the audio
 * thread, process lets mPlayback drive the resynthesis and supplies each spectrum by stepping the
 * model it is handed. Writing a file and listing frame facts only read a published model.
 */
#include "clients/graphgrain/GraphGrainClient.hpp"

#include "buffers/ReportWriter.hpp"
#include "clients/AnalysisSupport.hpp"
#include "clients/ModelStorage.hpp"
#include "clients/graphgrain/GrainModelFile.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace veltra::client::graphgrain {

GraphGrainClient::GraphGrainClient(const ParameterSet& params) : mPlayback(params.longValue(kMaxFFTSize)) {}

GraphGrainClient::GraphGrainClient(const ParameterSet& params, std::uint32_t seed)
    : mPlayback(params.longValue(kMaxFFTSize)), mSeed(seed) {}

Result GraphGrainClient::analyze(const ParameterSet& params) {
  // With a seed, each analysis starts from the same engine state, so equal input and controls give
  // the same walk again; without one the engine comes from the random device.
  return analyseGraphModel(
      params, kSource, kFFTSettings, kNumBands, mPlayback.models(),
      [&] { return mSeed ? GraphGrainModel(*mSeed) : GraphGrainModel(); },
      [&](GraphGrainModel& model, AnalysisInput& input) {
        // The samples move into the model, which makes each frame's spectrum from them.
        model.build(std::move(input.samples), input.sampleRate, input.settings, input.numBands,
                    params.floatValue(kThreshold), params.longValue(kNClusters));
        // writeGrainModel copies this origin into the header of a file.
        model.setOrigin(input.origin);
      });
}

Result GraphGrainClient::writeModel(const ParameterSet&, const std::string& path) {
  return writeModelFile(mPlayback.models(), path,
                        [](const GraphGrainModel& model, ModelFileWriter& writer) { writeGrainModel(model, writer); });
}

Result GraphGrainClient::readModel(const ParameterSet& params, const std::string& path) {
  const Index maxFFTSize = params.longValue(kMaxFFTSize);
  return readModelFile(params, kSource, kGrainPluginName, mPlayback.models(), path,
                       [&](ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples) {
                         // The stream of this instance was sized for maxFFTSize, as its analyses are.
                         if (header.fftSize > maxFFTSize)
                           ModelFileReader::refuse("header", joinText("holds FFT size ", header.fftSize,
                                                                      ", above this instance's maxFFTSize ",
                                                                      maxFFTSize));
                         // Made here rather than by the overload that returns a model, since that
                         // one would ignore mSeed. A refusal thrown while reading discards only
                         // this local model.
                         GraphGrainModel model = mSeed ? GraphGrainModel(*mSeed) : GraphGrainModel();
                         readGrainModel(reader, header, std::move(samples), model);
                         return model;
                       });
}

Result GraphGrainClient::frames(const ParameterSet& params, TableShape target, const std::string& buffer,
                                FactTable& table) {
  // The current control value, which may differ from the threshold the model was analysed with.
  const double threshold = params.floatValue(kThreshold);
  return mPlayback.models().readNewest([&](const GraphGrainModel& live) {
    return frameFactsOf(live, frameColumns, target, buffer, table,
                        [&](const GraphGrainModel& model, FactTable& out) { grainFrameFacts(model, threshold, out); });
  });
}

void GraphGrainClient::process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs,
                               Index outputCount) {
  ReportWriter report(params.bufferValue(kOutputBuffer), 2);
  // The controls are read once per block, so all hops that fall into one block share the same
  // values.
  const double start = params.floatValue(kStart);
  const double threshold = params.floatValue(kThreshold);
  const Index forgetfulness = params.longValue(kForgetfulness);
  const double randomness = params.floatValue(kRandomness);
  const Index phase = params.enumValue(kPhase);
  mPlayback.processBlock(outputs, outputCount, [&](GraphGrainModel& model, algorithm::ComplexRowMatrix& frame) {
    // step writes binCount() values through a bare pointer, so a narrower row would be overrun; a
    // row of another width is played as silence instead.
    if (frame.cols() != model.binCount()) { // cannot happen while the stream follows the model
      frame.setZero();
      return;
    }
    std::array<double, 2> current{};
    model.step(frame.row(0).data(), start, threshold, forgetfulness, randomness, phase, current);
    // Each hop writes the same two places, so after a block with three hops the buffer holds the
    // frame and label of the third.
    report.write(0, current[0]);
    report.write(1, current[1]);
  });
}

} // namespace veltra::client::graphgrain
