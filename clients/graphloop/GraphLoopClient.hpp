#pragma once
// GraphLoopClient: the client class of VeltraGraphLoop.
//
// `analyze` (non-real-time) takes the steps every client's analysis shares
// (analyseModel: the source and settings read, the memory reserved, failures
// turned into Error results that change neither model nor the ready flag,
// the model published through a ModelHandover); its own step runs the shared
// source analysis (spectrogram and frame distances) and builds a LoopModel
// from it (period, boundaries, candidate loops and their k-d tree).
//
// `process` (audio thread, once per block) takes a waiting model over, gives
// the resynthesis stream the window, hop and FFT size the model was analysed
// with, and loops the source between the candidate pair nearest to the
// requested `start` and `end`: one stored spectrum frame per hop, and the
// report (loop start, loop end, period, candidate count) into `outputBuffer`
// at every hop when that buffer has exactly four frames. Until a model has
// been analysed the output is silent and the report is left alone.
//
// Real-time promises of `process`: no lock waited on, nothing thrown; no
// allocation except what the resynthesis stream does when the block length or
// the frame settings change (first block, hand-over of a model analysed with
// other settings); per hop one copy of a spectrum row plus, only when the
// requested frames change, one nearest-neighbour query of the tree. The model
// displaced by a hand-over is never freed here: it goes to the library's
// disposer thread once a non-real-time stage has passed it on
// (framework/ModelDisposal), or to the next analysis.
#include <string>

#include "clients/SpectralPlayback.hpp"
#include "clients/graphloop/GraphLoopParameters.hpp"
#include "clients/graphloop/LoopFrameFacts.hpp"
#include "clients/graphloop/LoopModel.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/FactTable.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

namespace veltra::client::graphloop {

class GraphLoopClient {
public:
  static const DescriptorSet& descriptors() { return graphLoopDescriptors(); }
  static constexpr Index audioInputs = 0, audioOutputs = 1, controlOutputs = 0;

  // Non-real-time. The stream is sized for the instance's maxFFTSize.
  explicit GraphLoopClient(const ParameterSet& params);

  // Non-real-time; `params` is a consistent snapshot. Never throws.
  Result analyze(const ParameterSet& params);


  // Non-real-time (<Name>/frames): the live model's facts, one row per frame
  // (LoopFrameFacts.hpp); refused with an Error when
  // nothing is analysed or `target`, the shape of the buffer named `buffer`,
  // is not T x frameColumns. O(T^2), over the analysis threads; a hand-over
  // waits meanwhile.
  static constexpr Index frameColumns = kLoopFrameColumns;
  Result frames(const ParameterSet& params, TableShape target, const std::string& buffer, FactTable& table);

  // Non-real-time (VeltraGraphLoop/loops): the `target.rows` candidate loops
  // nearest to the request (`start`, `end`, fractions), LoopFrameFacts.hpp;
  // refused with an Error when nothing is analysed.
  static constexpr Index loopColumns = kLoopColumns;
  Result loops(double start, double end, TableShape target, FactTable& table);

  // Non-real-time (<Name>/write, <Name>/read; clients/ModelStorage.hpp): the
  // newest model to the file at `path`, refused before any analysis; a model
  // from `path`, made from this instance's source, published as an analysis
  // is (a refused file leaves the live model playing). Never throw.
  Result writeModel(const ParameterSet& params, const std::string& path);
  Result readModel(const ParameterSet& params, const std::string& path);

  void setSampleRate(double sampleRate) { mSampleRate = sampleRate; }

  // Audio thread, once per block. Writes outputs[0] (when there is one).
  void process(const ParameterSet& params, const AudioView* inputs, Index inputCount, AudioView* outputs,
               Index outputCount);

  // Audio thread (or a test holding both threads' roles).
  const LoopModel& liveModel() const { return mPlayback.models().live(); }
  bool freshModelReady() const { return mPlayback.models().ready(); }
  double sampleRate() const { return mSampleRate; }

private:
  SpectralPlayback<LoopModel> mPlayback;
  double mSampleRate = 0.0;
};

} // namespace veltra::client::graphloop
