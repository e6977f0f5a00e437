// Audio-thread cost per hop, each client, at T = 5168 (a minute at hop 512)
// and T = 40000 (almost eight minutes), as a share of the hop's duration (512
// samples at 44.1 kHz = 11.61 ms). A hop is one call of the resynthesis
// stream with a block of 512 samples: the walk's step, the spectrum, one
// inverse transform of 2048 (loop: 1024) points and the overlap-add. Controls
// change at random while it runs (start, threshold, and each client's
// others), the same sequence for every form; the granular client's phase
// generation stays at its default, RTPGHI.
//
// Forms:
//   model    the production model built from synthetic matrices (see
//            SyntheticModels.hpp), driven the way its client drives it;
//   client   T = 5168 only: the production client analysing the one-minute
//            test source, then `process` on blocks of 512 samples, parameters
//            changed in its parameter set;
//   client-original  the granular client with phase "Original": the walk
//            without the phase generator;
//   literal  T = 5168 only: the literal model (dense decrement of every
//            counter at every hop, T^2 rebuild at every threshold change), on
//            fewer hops (--literal-hops); its cost grows with T^2, so the
//            figure for 40000 is extrapolated by (40000 / 5168)^2. The loop
//            client's playback does no T^2 work and has no literal form.
//
// Every configuration runs in a child process of its own. A child that needs
// many gigabytes runs only when the machine has them available, and caps its
// address space below what is free (see ChildProcess.hpp).
//
// With --busy-pool, a thread of each child analyses a minute of source with
// the Play client over and over, on the whole worker pool, while the hops
// are timed: the audio-thread cost beside a running analysis.
//
//   veltra_hop_bench [--hops N] [--literal-hops N] [--small-only] [--busy-pool]
//   veltra_hop_bench --run <play|grain|loop> <T> <model|client|client-original|literal> <hops> [busy]   (one child)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <atomic>
#include <memory>
#include <thread>


#include "algorithm/OverlapAddStream.hpp"
#include "bench/support/BenchSource.hpp"
#include "bench/support/ChildProcess.hpp"
#include "bench/support/Figures.hpp"
#include "bench/support/MemoryBuffer.hpp"
#include "bench/support/SyntheticModels.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"

namespace {

using namespace veltra;
using namespace veltra::bench;
using namespace veltra::reference;
using Clock = std::chrono::steady_clock;

constexpr Index kWarmUpHops = 8;

// The random control changes: each control moves now and then, thresholds
// among values that cut from none to nearly all edges.
class ControlChanges {
public:
  explicit ControlChanges(std::uint32_t seed) : mRng(seed) {}
  bool chance(double p) { return mUnit(mRng) < p; }
  double unit() { return mUnit(mRng); }
  template <class T, std::size_t N>
  T pick(const std::array<T, N>& values) {
    return values[static_cast<std::size_t>(mRng() % N)];
  }

private:
  std::mt19937 mRng;
  std::uniform_real_distribution<double> mUnit{0.0, 1.0};
};

constexpr std::array<double, 7> kThresholds{0.0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.8};

void changePlay(ControlChanges& c, client::graphplay::WalkControls& k) {
  if (c.chance(0.01)) k.start = c.unit();
  if (c.chance(0.05)) k.threshold = c.pick(kThresholds);
  if (c.chance(0.02)) k.minDur = c.pick(std::array<Index, 4>{1, 2, 10, 50});
  if (c.chance(0.02)) k.minDist = c.pick(std::array<Index, 3>{1, 10, 100});
  if (c.chance(0.02)) k.forget = c.pick(std::array<Index, 3>{1, 30, 1000});
}

void changeGrain(ControlChanges& c, GrainControls& k) {
  if (c.chance(0.01)) k.start = c.unit();
  if (c.chance(0.05)) k.threshold = c.pick(kThresholds);
  if (c.chance(0.02)) k.forgetfulness = c.pick(std::array<Index, 4>{0, 1, 100, 1000});
  if (c.chance(0.02)) k.randomness = c.pick(std::array<double, 4>{0.0, 0.1, 0.5, 1.0});
}

struct LoopControls {
  double start = 0.0;
  double end = 1.0;
};

void changeLoop(ControlChanges& c, LoopControls& k) {
  if (c.chance(0.05)) k.start = c.unit();
  if (c.chance(0.05)) k.end = c.unit();
  if (k.start > k.end) std::swap(k.start, k.end);
}

// Runs `hops` blocks of 512 samples through a stream with `perHop`, after a
// warm-up that lets the stream build its transforms; returns microseconds
// per hop. `change` is called before each hop.
template <class Change, class PerHop>
std::vector<double> timeHops(algorithm::OverlapAddStream& stream, Index hops, Change change, PerHop perHop) {
  std::vector<float> block(kHop);
  float* const channels[1] = {block.data()};
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(hops));
  for (Index h = 0; h < kWarmUpHops + hops; ++h) {
    change();
    const auto begin = Clock::now();
    stream.processBlock(channels, kHop, perHop);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    if (h >= kWarmUpHops) micros.push_back(us);
  }
  return micros;
}

// The same through a client's `process`.
template <class Client, class Change>
std::vector<double> timeClientHops(Client& client, client::ParameterSet& params, Index hops, Change change) {
  std::vector<float> block(kHop);
  client::AudioView view{block.data(), kHop};
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(hops));
  for (Index h = 0; h < kWarmUpHops + hops; ++h) {
    change();
    const auto begin = Clock::now();
    client.process(params, nullptr, 0, &view, 1);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    if (h >= kWarmUpHops) micros.push_back(us);
  }
  return micros;
}

// The stream of the models' forms, set up as a client's stream is.
struct BenchStream {
  explicit BenchStream(const algorithm::SpectralSettings& settings) {
    algorithm::StreamSetup setup = stream.prepareSetup(settings, 0);
    stream.adopt(setup);
  }
  algorithm::OverlapAddStream stream{16384, 1};
};

std::vector<double> runPlay(Index T, const std::string& form, Index hops) {
  ControlChanges changes(99);
  client::graphplay::WalkControls k;
  if (form == "model") {
    client::graphplay::GraphPlayModel model = syntheticPlayModel(T, k.threshold, 7);
    BenchStream streamOf({2048, 512, 2048});
    auto& stream = streamOf.stream;
    return timeHops(stream, hops, [&] { changePlay(changes, k); }, [&](algorithm::ComplexRowMatrix& frame) {
      model.advance(k);
      model.fillSpectrum(frame);
    });
  }
  if (form == "literal") {
    LiteralPlayModel model = syntheticLiteralPlayModel(T, k.threshold, 7);
    BenchStream streamOf({2048, 512, 2048});
    auto& stream = streamOf.stream;
    return timeHops(stream, hops, [&] { changePlay(changes, k); },
                    [&](algorithm::ComplexRowMatrix& frame) { model.hop(k, frame.row(0).data()); });
  }
  using namespace client::graphplay;
  client::ParameterSet params(GraphPlayClient::descriptors());
  params.setBuffer(kSource, MemoryBuffer::of(musicLikeSource(kOneMinute), kBenchSampleRate));
  params.setBuffer(kOutputBuffer, MemoryBuffer::of(std::vector<float>(2), kBenchSampleRate));
  GraphPlayClient c(params);
  const client::Result r = c.analyze(params);
  if (!r.ok()) std::printf("analysis failed: %s\n", r.message().c_str());
  return timeClientHops(c, params, hops, [&] {
    changePlay(changes, k);
    params.setFloat(kStart, k.start);
    params.setFloat(kThreshold, k.threshold);
    params.setLong(kMinDur, k.minDur);
    params.setLong(kMinDist, k.minDist);
    params.setLong(kForget, k.forget);
  });
}

std::vector<double> runGrain(Index T, const std::string& form, Index hops) {
  ControlChanges changes(99);
  GrainControls k; // phase stays at its default, RTPGHI, except for the "client-original" form
  if (form == "client-original") k.phase = 0;
  if (form == "model") {
    client::graphgrain::GraphGrainModel model = syntheticGrainModel(T, k.threshold, 7);
    BenchStream streamOf({2048, 512, 2048});
    auto& stream = streamOf.stream;
    std::array<double, 2> report{};
    return timeHops(stream, hops, [&] { changeGrain(changes, k); }, [&](algorithm::ComplexRowMatrix& frame) {
      model.step(frame.row(0).data(), k.start, k.threshold, k.forgetfulness, k.randomness, k.phase, report);
    });
  }
  if (form == "literal") {
    LiteralGrainModel model = syntheticLiteralGrainModel(T, k.threshold, 7);
    BenchStream streamOf({2048, 512, 2048});
    auto& stream = streamOf.stream;
    return timeHops(stream, hops, [&] { changeGrain(changes, k); },
                    [&](algorithm::ComplexRowMatrix& frame) { model.step(frame.row(0).data(), k); });
  }
  using namespace client::graphgrain;
  client::ParameterSet params(GraphGrainClient::descriptors());
  params.setBuffer(kSource, MemoryBuffer::of(musicLikeSource(kOneMinute), kBenchSampleRate));
  params.setBuffer(kOutputBuffer, MemoryBuffer::of(std::vector<float>(2), kBenchSampleRate));
  GraphGrainClient c(params, 7);
  const client::Result r = c.analyze(params);
  if (!r.ok()) std::printf("analysis failed: %s\n", r.message().c_str());
  return timeClientHops(c, params, hops, [&] {
    changeGrain(changes, k);
    params.setFloat(kStart, k.start);
    params.setFloat(kThreshold, k.threshold);
    params.setLong(kForgetfulness, k.forgetfulness);
    params.setFloat(kRandomness, k.randomness);
    params.setEnum(kPhase, k.phase);
  });
}

std::vector<double> runLoop(Index T, const std::string& form, Index hops) {
  ControlChanges changes(99);
  LoopControls k;
  if (form == "model") {
    // About as many candidates per frame pair as the one-minute test source gives
    // (1.4 million of 13.4 million pairs at threshold 0.3).
    client::graphloop::LoopModel model = syntheticLoopModel(T, 0.3, 0.1, 7);
    BenchStream streamOf({1024, 512, 1024});
    auto& stream = streamOf.stream;
    std::printf("INFO candidates %lld\n", static_cast<long long>(model.candidateCount()));
    return timeHops(stream, hops, [&] { changeLoop(changes, k); }, [&](algorithm::ComplexRowMatrix& frame) {
      model.nextFrame(k.start, k.end, frame.row(0).data(), frame.cols());
    });
  }
  using namespace client::graphloop;
  client::ParameterSet params(GraphLoopClient::descriptors());
  params.setBuffer(kSource, MemoryBuffer::of(musicLikeSource(kOneMinute), kBenchSampleRate));
  params.setBuffer(kOutputBuffer, MemoryBuffer::of(std::vector<float>(4), kBenchSampleRate));
  GraphLoopClient c(params);
  const client::Result r = c.analyze(params);
  if (!r.ok()) std::printf("analysis failed: %s\n", r.message().c_str());
  return timeClientHops(c, params, hops, [&] {
    changeLoop(changes, k);
    params.setFloat(kStart, k.start);
    params.setFloat(kEnd, k.end);
  });
}

// Analyses a minute of source with the Play client, one after another on
// the worker pool, until destroyed (which waits for the one running).
class BusyPool {
public:
  BusyPool() : mThread([this] { run(); }) {
    while (mAnalyses.load() == 0 && !mStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyPool() {
    mStop = true;
    mThread.join();
    std::printf("INFO %d analyses ran on the pool meanwhile\n", mAnalyses.load());
  }

private:
  void run() {
    using namespace client::graphplay;
    const auto source = MemoryBuffer::of(musicLikeSource(kOneMinute), kBenchSampleRate);
    while (!mStop) {
      client::ParameterSet params(GraphPlayClient::descriptors());
      params.setBuffer(kSource, source);
      GraphPlayClient c(params);
      ++mAnalyses; // counted as it starts, so that timing begins once the pool is busy
      if (!mStop) c.analyze(params);
    }
  }

  std::atomic<bool> mStop{false};
  std::atomic<int> mAnalyses{0};
  std::thread mThread;
};

int child(const std::string& which, Index T, const std::string& form, Index hops, bool busy) {
  const std::int64_t available = static_cast<std::int64_t>(availableMemoryKb()) * 1024;
  protectMachine(available - (std::int64_t(1) << 30));
  std::vector<double> us;
  std::unique_ptr<BusyPool> pool;
  if (busy) pool = std::make_unique<BusyPool>();
  try {
    if (which == "play") us = runPlay(T, form, hops);
    else if (which == "grain") us = runGrain(T, form, hops);
    else us = runLoop(T, form, hops);
  } catch (const std::bad_alloc&) {
    std::printf("FAILED out of memory\n");
    return 2;
  }
  pool.reset();
  std::printf("RESULT %.3f %.3f %.3f %zu %ld\n", median(us), maximum(us), quantile(us, 0.99), us.size(),
              peakResidentKb());
  return 0;
}

// Bytes a configuration needs, with room for the matrices' construction.
double bytesNeeded(const std::string& which, Index T, const std::string& form) {
  const double m = matrixBytes(T);
  if (form == "literal") return (which == "grain" ? 4.0 : 3.0) * m + 0.5e9;
  if (which == "loop") return 1.3 * m + 1.0e9;
  if (which == "grain") return 1.0 * m + 1.5e9; // float distances and expiries, 4 T^2 bytes each
  if (which == "play") return 1.1 * m + 1.5e9; // floats and bars, half a matrix each
  return 1.5 * m + 1.5e9;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--run") == 0) {
    return child(argv[2], std::atoll(argv[3]), argv[4], std::atoll(argv[5]), argc >= 7 && std::strcmp(argv[6], "busy") == 0);
  }
  Index hops = 10000;
  Index literalHops = 300;
  bool smallOnly = false;
  bool busyPool = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hops") == 0 && i + 1 < argc) hops = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--literal-hops") == 0 && i + 1 < argc) literalHops = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--small-only") == 0) smallOnly = true;
    else if (std::strcmp(argv[i], "--busy-pool") == 0) busyPool = true;
  }

  std::printf("Audio-thread cost per hop (hop = 512 samples = %.0f us), one core, %s build%s\n", kHopMicros,
              buildFlavour().c_str(), busyPool ? ", the worker pool busy with analyses meanwhile" : "");
  std::printf("%-6s %6s %-15s %7s %12s %12s %12s %8s %8s\n", "client", "T", "form", "hops", "median us",
              "worst us", "p99 us", "median%", "worst%");
  struct Config {
    const char* client;
    Index T;
    const char* form;
  };
  std::vector<Config> configs;
  for (const char* c : {"play", "grain", "loop"}) {
    configs.push_back({c, 5168, "client"});
    if (std::strcmp(c, "grain") == 0) configs.push_back({c, 5168, "client-original"});
    configs.push_back({c, 5168, "model"});
    if (std::strcmp(c, "loop") != 0) configs.push_back({c, 5168, "literal"});
    if (!smallOnly) configs.push_back({c, 40000, "model"});
  }
  const double scale = (40000.0 / 5168.0) * (40000.0 / 5168.0);
  for (const Config& cfg : configs) {
    const Index n = std::strcmp(cfg.form, "literal") == 0 ? literalHops : hops;
    const double need = bytesNeeded(cfg.client, cfg.T, cfg.form);
    const double available = static_cast<double>(availableMemoryKb()) * 1024.0;
    if (need > available - 1.0e9) {
      std::printf("%-6s %6lld %-15s skipped: needs about %.1f GB, %.1f GB available\n", cfg.client,
                  static_cast<long long>(cfg.T), cfg.form, need / 1e9, available / 1e9);
      continue;
    }
    std::vector<std::string> childArgs = {"--run", cfg.client, std::to_string(cfg.T), cfg.form, std::to_string(n)};
    if (busyPool) childArgs.push_back("busy");
    const ChildResult r = runSelf(childArgs);
    std::istringstream lines(r.output);
    std::string line;
    bool reported = false;
    while (std::getline(lines, line)) {
      if (line.rfind("RESULT ", 0) == 0) {
        double med = 0, worst = 0, p99 = 0;
        std::size_t count = 0;
        long peakKb = 0;
        std::sscanf(line.c_str(), "RESULT %lf %lf %lf %zu %ld", &med, &worst, &p99, &count, &peakKb);
        std::printf("%-6s %6lld %-15s %7zu %12.1f %12.1f %12.1f %7.2f%% %7.2f%%   (peak RSS %.1f GB)\n",
                    cfg.client, static_cast<long long>(cfg.T), cfg.form, count, med, worst, p99,
                    100.0 * med / kHopMicros, 100.0 * worst / kHopMicros, static_cast<double>(peakKb) / 1e6);
        if (std::strcmp(cfg.form, "literal") == 0) {
          std::printf("%-6s %6d %-15s %7s %12.1f %12.1f %12s %7.0f%% %7.0f%%   (x %.1f, extrapolated)\n",
                      cfg.client, 40000, "literal", "-", med * scale, worst * scale, "-",
                      100.0 * med * scale / kHopMicros, 100.0 * worst * scale / kHopMicros, scale);
        }
        reported = true;
      } else if (line.rfind("INFO ", 0) == 0 || line.rfind("FAILED", 0) == 0 || line.rfind("analysis", 0) == 0) {
        std::printf("       %s\n", line.c_str());
      }
    }
    if (!reported) {
      std::printf("%-6s %6lld %-15s no result (exit %d, signal %d)\n", cfg.client, static_cast<long long>(cfg.T),
                  cfg.form, r.exitCode, r.signal);
    }
    std::fflush(stdout);
  }
  return 0;
}
