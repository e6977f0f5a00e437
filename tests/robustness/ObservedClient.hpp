#pragma once
// A real client (GraphGrainClient, GraphLoopClient, GraphPlayClient) as the
// framework sees it, with what a concurrency test needs to know: how many
// were made and destroyed, on which thread they died, which parameter
// snapshot each analysis saw and what it returned. An analysis can be held at
// its start by a gate, so that a test can act while it is known to be
// running; the client's own analysis then runs unchanged.
#include "parameters/FFTSettingsValue.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra::client::test {

// Closed: analyses wait at their start (at most `kMaxHold`, so that a broken
// test cannot hang the run); open: they pass.
class Gate {
public:
  static constexpr std::chrono::seconds kMaxHold{30};

  void close() {
    std::lock_guard<std::mutex> hold(mMutex);
    mOpen = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mOpen = true;
    }
    mChanged.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(mMutex);
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait_for(hold, kMaxHold, [&] { return mOpen; });
    --mWaiting;
  }
  // Waits until an analysis stands at the closed gate.
  bool waitForArrival(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [&] { return mWaiting > 0; });
  }

private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = true;
  int mWaiting = 0;
};

// What one analysis saw and returned.
struct AnalysisRecord {
  FFTSettingsValue fft{};
  std::int64_t numBands = 0;
  Result::Status status = Result::Status::Ok;
  std::string message;
};

template <class Base>
struct ClientLog {
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> destroyedOnRealTime{0};
  static inline std::atomic<std::thread::id> realTimeThread{};
  static inline Gate gate;
  static inline std::mutex analysesMutex;
  static inline std::vector<AnalysisRecord> analyses;

  static void reset(std::thread::id realTime) {
    constructed = 0;
    destroyed = 0;
    destroyedOnRealTime = 0;
    realTimeThread = realTime;
    gate.open();
    std::lock_guard<std::mutex> hold(analysesMutex);
    analyses.clear();
  }
  static std::vector<AnalysisRecord> finishedAnalyses() {
    std::lock_guard<std::mutex> hold(analysesMutex);
    return analyses;
  }
  static int alive() { return constructed.load() - destroyed.load(); }
};

template <class Base, Index FFTParam, Index BandsParam>
class ObservedClient : public Base {
public:
  using Log = ClientLog<Base>;

  explicit ObservedClient(const ParameterSet& params) : Base(params) { ++Log::constructed; }
  ObservedClient(const ObservedClient&) = delete;
  ObservedClient& operator=(const ObservedClient&) = delete;
  ~ObservedClient() {
    if (std::this_thread::get_id() == Log::realTimeThread.load()) ++Log::destroyedOnRealTime;
    ++Log::destroyed;
  }

  Result analyze(const ParameterSet& params) {
    Log::gate.pass();
    Result result = Base::analyze(params);
    AnalysisRecord record{params.fftValue(FFTParam), params.longValue(BandsParam), result.status(), result.message()};
    std::lock_guard<std::mutex> hold(Log::analysesMutex);
    Log::analyses.push_back(record);
    return result;
  }
};

} // namespace veltra::client::test
