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
// for this job; it may be slow and may allocate, and must not throw.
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
