#pragma once
// A plug-in definition for framework tests: the VeltraGraphPlay parameters
// with a client that records what the framework does to it.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/ClientInterface.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <functional>
#include <vector>

namespace veltra::client::test {

struct ProbeLog {
  int constructed = 0;
  int destroyed = 0;
  int analyses = 0;
  int blocks = 0;
  double sampleRate = 0;
  Result nextResult;                  // what analyze returns
  std::function<void()> duringAnalysis; // runs inside analyze
  std::function<void()> duringProcess;  // runs inside process
  std::vector<std::int64_t> analysedMinDur;
  std::vector<std::int64_t> playedMinDur;
  Index lastOutputCount = -1;
  bool lastOutputNull = false;
  Index lastOutputLength = 0;

  static ProbeLog& instance() {
    static ProbeLog log;
    return log;
  }
  void reset() { *this = ProbeLog(); }
};

class ProbeClient {
public:
  static const DescriptorSet& descriptors() { return graphplay::graphPlayDescriptors(); }
  static constexpr Index audioInputs = 0, audioOutputs = 1, controlOutputs = 0;

  explicit ProbeClient(const ParameterSet&) { ++ProbeLog::instance().constructed; }
  ~ProbeClient() { ++ProbeLog::instance().destroyed; }

  Result analyze(const ParameterSet& params) {
    ProbeLog& log = ProbeLog::instance();
    ++log.analyses;
    log.analysedMinDur.push_back(params.longValue(graphplay::kMinDur));
    if (log.duringAnalysis) log.duringAnalysis();
    return log.nextResult;
  }
  void setSampleRate(double rate) { ProbeLog::instance().sampleRate = rate; }
  void process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs, Index outputCount) {
    ProbeLog& log = ProbeLog::instance();
    ++log.blocks;
    if (log.duringProcess) log.duringProcess();
    log.playedMinDur.push_back(params.longValue(graphplay::kMinDur));
    log.lastOutputCount = outputCount;
    log.lastOutputNull = outputCount < 1 || outputs[0].data == nullptr;
    log.lastOutputLength = outputCount > 0 ? outputs[0].length : 0;
    for (Index i = 0; i < outputCount; ++i) {
      for (Index k = 0; outputs[i].data && k < outputs[i].length; ++k) outputs[i].data[k] = 0.5f;
    }
  }
};

struct VeltraProbe {
  static constexpr const char* name = "VeltraProbe";
  using Client = ProbeClient;
};

} // namespace veltra::client::test
