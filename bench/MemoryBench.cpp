// Peak resident memory of each client analysing one minute of source (T =
// 5168), in multiples of one T x T matrix of doubles (8 T^2 bytes = 213.7 MB),
// production against the literal form. Every run is a child process of its
// own; the figure is its peak (VmHWM) minus what it held before the analysis
// began (program and source buffer).
//
// Scenarios:
//   single   a new client analyses the source once;
//   replay   the client analyses, playback takes the model over and keeps
//            playing (a thread calling `process` on 64-sample blocks, in real
//            time), a second analysis runs meanwhile and playback takes its
//            model over too: the peak of a re-analysis while the first plays.
// The literal form is the plain client (LiteralPlayClient, LiteralGrainClient,
// LiteralLoopClient: dense matrices, the built model copied into the fresh
// slot); its distance matrix comes from the production kernel, which
// allocates the same n x n result as the literal one in a fraction of the time.
//
//   veltra_memory_bench
//   veltra_memory_bench --run <play|grain|loop> <single|replay> <production|literal> [minutes]   (one child;
//                       a longer source, e.g. 5 minutes, shows what a long set needs)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algorithm/Distances.hpp"
#include "bench/support/BenchSource.hpp"
#include "bench/support/ChildProcess.hpp"
#include "bench/support/Figures.hpp"
#include "bench/support/MemoryBuffer.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"
#include "tests/reference/LiteralGrainModel.hpp"
#include "tests/reference/LiteralLoopModel.hpp"
#include "tests/reference/LiteralPlayModel.hpp"

namespace {

using namespace veltra;
using namespace veltra::bench;
using namespace veltra::reference;

// Plays `client` on its own thread, in real time, until stopped.
template <class Client>
class Player {
public:
  Player(Client& client, const client::ParameterSet& params) : mClient(client), mParams(params) {
    mThread = std::thread([this] { run(); });
  }
  ~Player() {
    mStop = true;
    mThread.join();
  }

private:
  void run() {
    std::vector<float> block(64);
    client::AudioView view{block.data(), 64};
    auto next = std::chrono::steady_clock::now();
    while (!mStop) {
      mClient.process(mParams, nullptr, 0, &view, 1);
      next += std::chrono::microseconds(1451); // 64 samples at 44.1 kHz
      std::this_thread::sleep_until(next);
    }
  }

  Client& mClient;
  client::ParameterSet mParams;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

template <class Client>
void waitForTakeOver(const Client& c) {
  while (c.freshModelReady()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

template <class Client>
std::string production(const std::shared_ptr<MemoryBuffer>& source, Index sourceParam, bool replay) {
  client::ParameterSet params(Client::descriptors());
  params.setBuffer(sourceParam, source);
  Client c(params);
  client::Result r = c.analyze(params);
  if (!r.ok()) return r.message();
  if (replay) {
    Player<Client> player(c, params);
    waitForTakeOver(c);
    r = c.analyze(params);
    if (!r.ok()) return r.message();
    waitForTakeOver(c);
  }
  return "ok";
}

template <class LiteralClient, class Analyse, class Play>
void literal(LiteralClient& c, bool replay, Analyse analyse, Play play) {
  analyse();
  if (replay) {
    c.takeOver();
    play();
    analyse();
    c.takeOver();
  }
}

int child(const std::string& which, const std::string& scenario, const std::string& form, double minutes) {
  const std::vector<float> samples = musicLikeSource(static_cast<Index>(static_cast<double>(kOneMinute) * minutes));
  const auto source = MemoryBuffer::of(samples, kBenchSampleRate);
  const long baselineKb = residentKb();
  const bool replay = scenario == "replay";
  std::string status = "ok";
  if (form == "production") {
    if (which == "play") status = production<client::graphplay::GraphPlayClient>(source, client::graphplay::kSource, replay);
    else if (which == "grain") status = production<client::graphgrain::GraphGrainClient>(source, client::graphgrain::kSource, replay);
    else status = production<client::graphloop::GraphLoopClient>(source, client::graphloop::kSource, replay);
  } else {
    const std::vector<double> x(samples.begin(), samples.end());
    const auto pairwise = &algorithm::pairwiseDistances;
    std::vector<std::complex<double>> bins(1025);
    if (which == "play") {
      LiteralPlayClient c;
      literal(c, replay, [&] { c.analyse(x, 44100, {2048, 512, 2048}, 64, 0.3, pairwise); },
              [&] { for (int h = 0; h < 3; ++h) c.liveModel.hop(client::graphplay::WalkControls{}, bins.data()); });
    } else if (which == "grain") {
      LiteralGrainClient c;
      literal(c, replay, [&] { c.analyse(x, 44100, {2048, 512, 2048}, 64, 0.3, 10, pairwise); },
              [&] { for (int h = 0; h < 3; ++h) c.liveModel.step(bins.data(), GrainControls{}); });
    } else {
      LiteralLoopClient c;
      literal(c, replay, [&] { c.analyse(x, 44100, {1024, 512, 1024}, 64, 0.3, false, pairwise); }, [] {});
    }
  }
  std::printf("RESULT %ld %ld %s\n", baselineKb, peakResidentKb(), status.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--run") == 0) {
    const double minutes = argc >= 6 ? std::atof(argv[5]) : 1.0;
    return child(argv[2], argv[3], argv[4], minutes > 0.0 ? minutes : 1.0);
  }

  const Index T = framesOf(kOneMinute, kHop);
  const double matrix = matrixBytes(T);
  std::printf("Peak resident memory, one minute of source (T = %lld), one T x T matrix = %.1f MB\n",
              static_cast<long long>(T), matrix / 1e6);
  std::printf("%-6s %-8s %-11s %12s %10s %12s  %s\n", "client", "scenario", "form", "added MB", "matrices",
              "peak MB", "status");
  for (const char* which : {"play", "grain", "loop"}) {
    for (const char* scenario : {"single", "replay"}) {
      for (const char* form : {"production", "literal"}) {
        const ChildResult r = runSelf({"--run", which, scenario, form});
        long baseline = 0, peak = 0;
        char status[256] = "";
        const std::size_t at = r.output.find("RESULT ");
        if (at == std::string::npos ||
            std::sscanf(r.output.c_str() + at, "RESULT %ld %ld %255[^\n]", &baseline, &peak, status) < 2) {
          std::printf("%-6s %-8s %-11s no result (exit %d, signal %d)\n", which, scenario, form, r.exitCode,
                      r.signal);
          continue;
        }
        const double added = static_cast<double>(peak - baseline) * 1024.0;
        std::printf("%-6s %-8s %-11s %12.0f %10.2f %12.0f  %s\n", which, scenario, form, added / 1e6,
                    added / matrix, static_cast<double>(peak) * 1024.0 / 1e6, status);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
