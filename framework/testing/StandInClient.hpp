#pragma once
// A client that does nothing, for bringing a plug-in up before its real
// client exists and for framework tests: it declares the given parameters,
// analyses to an empty Ok result and plays silence.
#include "framework/ClientInterface.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <algorithm>

namespace veltra::client::testing {

template <const DescriptorSet& (*Descriptors)()>
class StandInClient {
public:
  static const DescriptorSet& descriptors() { return Descriptors(); }
  static constexpr Index audioInputs = 0, audioOutputs = 1, controlOutputs = 0;

  explicit StandInClient(const ParameterSet&) {}
  Result analyze(const ParameterSet&) { return {}; }
  void setSampleRate(double) {}
  void process(const ParameterSet&, const AudioView*, Index, AudioView* outputs, Index outputCount) {
    for (Index i = 0; i < outputCount; ++i) {
      if (outputs[i].data) std::fill(outputs[i].data, outputs[i].data + outputs[i].length, 0.0f);
    }
  }
};

} // namespace veltra::client::testing
