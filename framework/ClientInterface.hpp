#pragma once
// What the framework asks of a client class (GraphGrainClient, GraphLoopClient,
// GraphPlayClient). The framework is a set of templates parameterised by it:
//
//   class SomeClient {
//    public:
//     static const DescriptorSet& descriptors();            // constant, declared order
//     static constexpr Index audioInputs = 0, audioOutputs = 1, controlOutputs = 0;
//     explicit SomeClient(const ParameterSet& params);       // non-real-time thread
//     Result analyze(const ParameterSet& params);            // non-real-time thread
//     void setSampleRate(double sampleRate);                 // audio thread, when a unit prepares
//     void process(const ParameterSet& params,               // audio thread, once per block
//                  const AudioView* inputs, Index inputCount,
//                  AudioView* outputs, Index outputCount);
//   };
//
// `analyze` receives a consistent snapshot of the instance's parameters taken
// for this job; it may be slow and may allocate, and must not throw. It runs
// on the server's non-real-time thread (<Name>/analyze) or on the library's
// background analysis thread (<Name>/analyzeInBg), where its buffers are
// private copies, an AnalysisControl is current (cancellation, progress) and
// its ModelHandover::publish may refuse; a cancelled analysis of one instance
// can still be unwinding while the next one starts.
// `process` receives the parameter set the audio thread owns; it must not
// wait, allocate in steady state, or throw.
#include <cstdint>

namespace veltra::client {

using Index = std::int64_t;

// One channel of a unit's input or output for the current block. An output
// the synth does not have is given with a null pointer.
struct AudioView {
  float* data = nullptr;
  Index length = 0;
};

} // namespace veltra::client
