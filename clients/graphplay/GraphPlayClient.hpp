#pragma once
// GraphPlayClient: the client class of VeltraGraphPlay.
//
// `analyze` (non-real-time) reads channel 0 of the source buffer, builds a
// GraphPlayModel from it (frame distances as one-byte codes and what makes them exact,
// the samples for the spectra, walk state) and moves it to playback through a
// ModelHandover; a failure of any kind becomes an Error result and changes
// neither model nor the ready flag. While one model plays, a re-analysis
// holds at most that model and the one it builds (the model displaced by the
// last hand-over is freed first).
//
// `process` (audio thread, once per block) takes a waiting model over, gives
// the resynthesis stream the window, hop and FFT size the model was analysed
// with, and plays the model's walk: one stored spectrum frame per hop, the
// frame's index and 0 written into `outputBuffer` (when it has exactly two
// frames). Until a model has been analysed the output is silent and the
// report is left alone.
//
// Real-time promises of `process`: no lock waited on, nothing thrown; no
// allocation except what the resynthesis stream does when the block length or
// the frame settings change (first block, hand-over of a model analysed with
// other settings); cost per hop O(T) at most (see GraphPlayModel), per block
// O(n) besides. The model displaced by a hand-over is never freed here: it
// goes to the library's disposer thread once a non-real-time stage has
// passed it on (framework/ModelDisposal), or to the next analysis.
#include <cstdint>
#include <optional>

#include <string>

#include "clients/SpectralPlayback.hpp"
#include "clients/graphplay/PlayFrameFacts.hpp"
#include "clients/graphplay/GraphPlayModel.hpp"
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/FactTable.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

namespace veltra::client::graphplay {

class GraphPlayClient {
public:
  static const DescriptorSet& descriptors() { return graphPlayDescriptors(); }
  static constexpr Index audioInputs = 0, audioOutputs = 1, controlOutputs = 0;

  // Non-real-time. The stream is sized for the instance's maxFFTSize.
  explicit GraphPlayClient(const ParameterSet& params);

  // Non-real-time; `params` is a consistent snapshot. Never throws.
  Result analyze(const ParameterSet& params);


  // Non-real-time (<Name>/frames): the live model's facts, one row per frame
  // (PlayFrameFacts.hpp), edges at the threshold of `params`; refused with an Error when
  // nothing is analysed or `target`, the shape of the buffer named `buffer`,
  // is not T x frameColumns. O(T^2), over the analysis threads; a hand-over
  // waits meanwhile.
  static constexpr Index frameColumns = kPlayFrameColumns;
  Result frames(const ParameterSet& params, TableShape target, const std::string& buffer, FactTable& table);

  // Non-real-time (<Name>/write): the newest model, live or waiting, to
  // `path` (PlayModelFile.hpp); refused with an Error when nothing is
  // analysed or the file cannot be written. A hand-over waits meanwhile.
  Result writeModel(const ParameterSet& params, const std::string& path);
  // Non-real-time (<Name>/read): a model from `path`, made from this
  // instance's source, published as an analysis is (its engine seeded as an
  // analysis's would be); refused with an Error, both models and the ready
  // flag untouched, for a file of another source or plug-in, or one that
  // does not hold a model playback can use.
  Result readModel(const ParameterSet& params, const std::string& path);

  void setSampleRate(double sampleRate) { mSampleRate = sampleRate; }

  // Audio thread, once per block. Writes outputs[0] (when there is one).
  void process(const ParameterSet& params, const AudioView* inputs, Index inputCount, AudioView* outputs,
               Index outputCount);

  // Non-real-time: the models of later analyses (and reads) seed their engine with `seed`
  // instead of the system's random device (reproducible playback in tests).
  void setAnalysisSeed(std::uint32_t seed) { mAnalysisSeed = seed; }

  // Audio thread (or a test holding both threads' roles).
  const GraphPlayModel& liveModel() const { return mPlayback.models().live(); }
  bool freshModelReady() const { return mPlayback.models().ready(); }
  double sampleRate() const { return mSampleRate; }

private:
  SpectralPlayback<GraphPlayModel> mPlayback;
  std::optional<std::uint32_t> mAnalysisSeed{};
  double mSampleRate = 0.0;
};

} // namespace veltra::client::graphplay
