#pragma once
// GraphGrainClient: the client class of VeltraGraphGrain.
//
// `analyze` (non-real-time) reads channel 0 of the source buffer, builds a
// GraphGrainModel from it (frame distances, transient barriers, clusters,
// the samples its spectra are made from, walk state) and moves it into the fresh slot of a ModelHandover.
// Every failure, including a clustering the eigen-solver refuses and exhausted
// memory, becomes an Error result that says what to change; it leaves both
// models and the ready flag as they were.
//
// `process` (audio thread, once per block) takes a waiting model over and
// gives the resynthesis stream the window, hop and FFT size it was analysed
// with, then plays the model's walk, one frame per hop, with the source's
// phases or RTPGHI phases. After every hop the frame index and its cluster
// label go to `outputBuffer` when it has exactly two frames. Until a model has
// been analysed the output is silent.
//
// Real-time promises of `process`: no lock waited on (the hand-over only tries
// its flag and retries at a later block), nothing thrown, no allocation except
// what the stream does when the block length or the frame settings change;
// O(T) per hop (see GraphGrainModel), O(n) per block besides. The model that a
// hand-over displaces waits in the fresh slot and is freed by the next
// analysis, on the non-real-time thread.
#include "clients/SpectralPlayback.hpp"
#include "clients/graphgrain/GrainFrameFacts.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "clients/graphgrain/GraphGrainParameters.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/FactTable.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace veltra::client::graphgrain {

class GraphGrainClient {
public:
  static const DescriptorSet& descriptors() { return graphGrainDescriptors(); }
  static constexpr Index audioInputs = 0, audioOutputs = 1, controlOutputs = 0;

  // Non-real-time. The stream is sized for the instance's maxFFTSize.
  explicit GraphGrainClient(const ParameterSet& params);
  // The same, with every analysed model's engine seeded with `seed` instead of
  // the system's random device (reproducible walks in tests).
  GraphGrainClient(const ParameterSet& params, std::uint32_t seed);

  // Non-real-time; `params` is a consistent snapshot. Never throws.
  Result analyze(const ParameterSet& params);

  // Non-real-time (<Name>/write, <Name>/read; GrainModelFile.hpp). writeModel
  // writes the newest model, refused before any analysis or read; readModel
  // reads a file made from this instance's source and publishes it like an
  // analysis, its engine seeded as an analysed model's; a refused file leaves
  // both models and the ready flag as they were. Never throw.
  Result writeModel(const ParameterSet& params, const std::string& path);
  Result readModel(const ParameterSet& params, const std::string& path);

  // Non-real-time (<Name>/frames): the live model's facts, one row per frame
  // (GrainFrameFacts.hpp), edges at the threshold of `params`; refused with an Error when
  // nothing is analysed or `target`, the shape of the buffer named `buffer`,
  // is not T x frameColumns. O(T^2), over the analysis threads; a hand-over
  // waits meanwhile.
  static constexpr Index frameColumns = kGrainFrameColumns;
  Result frames(const ParameterSet& params, TableShape target, const std::string& buffer, FactTable& table);

  void setSampleRate(double sampleRate) { mSampleRate = sampleRate; }

  // Audio thread, once per block. Writes outputs[0] when there is one.
  void process(const ParameterSet& params, const AudioView* inputs, Index inputCount, AudioView* outputs,
               Index outputCount);

  // Audio thread (or a test playing both threads' roles).
  const GraphGrainModel& liveModel() const { return mPlayback.models().live(); }
  bool freshModelReady() const { return mPlayback.models().ready(); }
  double sampleRate() const { return mSampleRate; }

private:
  SpectralPlayback<GraphGrainModel> mPlayback;
  std::optional<std::uint32_t> mSeed{};
  double mSampleRate = 0.0;
};

} // namespace veltra::client::graphgrain
