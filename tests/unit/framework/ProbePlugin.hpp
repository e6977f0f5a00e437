#pragma once
// A plug-in definition for framework tests: the VeltraGraphPlay parameters
// with a client that records what the framework does to it.
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "framework/ClientInterface.hpp"
#include "framework/ModelHandover.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace veltra::client::test {

// A count that several threads may bump (analyses run on the background
// runner's thread); copying takes its value.
class SharedCount {
public:
  SharedCount() = default;
  SharedCount(const SharedCount& other) : mValue(other.mValue.load()) {}
  SharedCount& operator=(const SharedCount& other) {
    mValue = other.mValue.load();
    return *this;
  }
  operator int() const { return mValue.load(); }
  int operator++() { return ++mValue; }

private:
  std::atomic<int> mValue{0};
};

struct ProbeLog {
  SharedCount constructed;
  SharedCount destroyed;
  SharedCount analyses;
  int blocks = 0;
  double sampleRate = 0;
  Result nextResult;                  // what analyze returns
  bool publishes = false;             // analyze publishes a model numbered after it
  bool takesOver = false;             // process takes a published model over
  std::function<std::shared_ptr<void>()> tagModel; // what a published model carries, when set
  std::thread::id analysedOn;         // the thread of the latest analysis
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

  // What the probe's analysis publishes: the number of the analysis.
  struct Model {
    int analysis = 0;
    std::shared_ptr<void> tag; // dies with the model
  };

  explicit ProbeClient(const ParameterSet&) { ++ProbeLog::instance().constructed; }
  ~ProbeClient() { ++ProbeLog::instance().destroyed; }

  Result analyze(const ParameterSet& params) {
    ProbeLog& log = ProbeLog::instance();
    const int number = ++log.analyses;
    log.analysedOn = std::this_thread::get_id();
    log.analysedMinDur.push_back(params.longValue(graphplay::kMinDur));
    if (log.publishes) models.releaseDisplaced(); // as every client's analysis does first
    if (log.duringAnalysis) log.duringAnalysis();
    if (log.publishes) models.publish(Model{number, log.tagModel ? log.tagModel() : nullptr});
    return log.nextResult;
  }
  void setSampleRate(double rate) { ProbeLog::instance().sampleRate = rate; }
  void process(const ParameterSet& params, const AudioView*, Index, AudioView* outputs, Index outputCount) {
    ProbeLog& log = ProbeLog::instance();
    ++log.blocks;
    if (log.takesOver) models.takeOver();
    if (log.duringProcess) log.duringProcess();
    log.playedMinDur.push_back(params.longValue(graphplay::kMinDur));
    log.lastOutputCount = outputCount;
    log.lastOutputNull = outputCount < 1 || outputs[0].data == nullptr;
    log.lastOutputLength = outputCount > 0 ? outputs[0].length : 0;
    for (Index i = 0; i < outputCount; ++i) {
      for (Index k = 0; outputs[i].data && k < outputs[i].length; ++k) outputs[i].data[k] = 0.5f;
    }
  }

  ModelHandover<Model> models;
};

struct VeltraProbe {
  static constexpr const char* name = "VeltraProbe";
  using Client = ProbeClient;
};

} // namespace veltra::client::test
