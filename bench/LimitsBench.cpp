// The longest source each client analyses and plays on this machine, found
// by trying, and the failure above it.
//
// 1. Calibration: each client analyses one and two minutes of the test
//    source in a child process; the peak memory added, P(T) = a T^2 + b T, is
//    fitted through the two points.
// 2. Estimate: the frame count whose P(T) fills what the machine has
//    available, less a margin of 1.5 GB, and the source length it stands for
//    at hop 512 and 44.1 kHz.
// 3. Near the limit (--near): one try per client at 90 % of that estimate:
//    analyse, then play 200 blocks. It uses most of the machine's memory for
//    a minute or more, so it only runs when asked for, one client at a time,
//    as a child that caps its address space and volunteers first for the
//    out-of-memory killer (ChildProcess.hpp).
// 4. Above the limit: a try at a size whose distance matrix alone exceeds the
//    machine's RAM (and at least 125 % of the estimate). The kernel refuses
//    such an allocation outright, so the analysis must fail with the client's
//    out-of-memory message before any of it is touched. (Between the estimate
//    and that size the kernel's overcommit lets the allocations succeed and
//    the out-of-memory killer ends the process once they are touched; that
//    range is not tried.) The child's address space is capped at what is
//    available all the same.
//
//   veltra_limits_bench [--near] [--only play|grain|loop]
//   veltra_limits_bench --run <play|grain|loop> <samples> <capBytes>   (one child)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchSource.hpp"
#include "bench/support/ChildProcess.hpp"
#include "bench/support/Figures.hpp"
#include "bench/support/MemoryBuffer.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"

namespace {

using namespace veltra;
using namespace veltra::bench;

template <class Client>
std::string analyseAndPlay(Index samples, Index sourceParam, double& analysisSeconds) {
  client::ParameterSet params(Client::descriptors());
  params.setBuffer(sourceParam, MemoryBuffer::of(musicLikeSource(samples), kBenchSampleRate));
  Client c(params);
  const auto begin = std::chrono::steady_clock::now();
  const client::Result r = c.analyze(params);
  analysisSeconds = secondsSince(begin);
  if (!r.ok()) return "ERROR " + r.message();
  std::vector<float> block(64);
  client::AudioView view{block.data(), 64};
  for (int b = 0; b < 200; ++b) c.process(params, nullptr, 0, &view, 1);
  return c.liveModel().analysed() ? "OK analysed and played" : "ERROR nothing to play";
}

int child(const std::string& which, Index samples, std::int64_t cap) {
  if (cap > 0 && !protectMachine(cap)) std::printf("INFO could not cap the address space\n");
  const long baseline = residentKb();
  double seconds = 0.0;
  std::string outcome;
  if (which == "play") outcome = analyseAndPlay<client::graphplay::GraphPlayClient>(samples, client::graphplay::kSource, seconds);
  else if (which == "grain") outcome = analyseAndPlay<client::graphgrain::GraphGrainClient>(samples, client::graphgrain::kSource, seconds);
  else outcome = analyseAndPlay<client::graphloop::GraphLoopClient>(samples, client::graphloop::kSource, seconds);
  std::printf("RESULT %ld %ld %.2f %s\n", baseline, peakResidentKb(), seconds, outcome.c_str());
  return 0;
}

struct Outcome {
  bool ok = false;
  double addedBytes = 0.0;
  double seconds = 0.0;
  std::string text;
};

Outcome tryChild(const std::string& which, Index samples, std::int64_t cap) {
  const ChildResult r = runSelf({"--run", which, std::to_string(samples), std::to_string(cap)});
  Outcome o;
  const std::size_t at = r.output.find("RESULT ");
  long baseline = 0, peak = 0;
  char text[1024] = "";
  if (at == std::string::npos ||
      std::sscanf(r.output.c_str() + at, "RESULT %ld %ld %lf %1023[^\n]", &baseline, &peak, &o.seconds, text) < 4) {
    o.text = "no result: exit " + std::to_string(r.exitCode) + ", signal " + std::to_string(r.signal);
    return o;
  }
  o.text = text;
  o.ok = o.text.rfind("OK", 0) == 0;
  o.addedBytes = static_cast<double>(peak - baseline) * 1024.0;
  return o;
}

double minutesOf(Index frames) { return static_cast<double>(frames * kHop) / kBenchSampleRate / 60.0; }

} // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--run") == 0) return child(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  bool near = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--near") == 0) near = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
  }

  std::printf("Longest source per client (hop 512, 44.1 kHz), %s build\n", buildFlavour().c_str());
  for (const char* which : {"play", "grain", "loop"}) {
    if (!only.empty() && only != which) continue;
    // 1. Calibration at one and two minutes.
    const Index t1 = framesOf(kOneMinute, kHop);
    const Index t2 = framesOf(2 * kOneMinute, kHop);
    const Outcome c1 = tryChild(which, kOneMinute, 0);
    const Outcome c2 = tryChild(which, 2 * kOneMinute, 0);
    if (!c1.ok || !c2.ok) {
      std::printf("%-6s calibration failed: %s / %s\n", which, c1.text.c_str(), c2.text.c_str());
      continue;
    }
    // P = a T^2 + b T through (t1, P1) and (t2, P2).
    const double x1 = static_cast<double>(t1), x2 = static_cast<double>(t2);
    const double a = (c2.addedBytes / x2 - c1.addedBytes / x1) / (x2 - x1);
    const double b = c1.addedBytes / x1 - a * x1;
    std::printf("%-6s calibration: %.0f MB at T = %lld, %.0f MB at T = %lld: %.2f matrices + %.0f kB per frame\n",
                which, c1.addedBytes / 1e6, static_cast<long long>(t1), c2.addedBytes / 1e6,
                static_cast<long long>(t2), a / 8.0, b / 1e3);

    // 2. Estimate.
    const double available = static_cast<double>(availableMemoryKb()) * 1024.0;
    const double budget = available - 1.5e9;
    const double tMax = (-b + std::sqrt(b * b + 4.0 * a * budget)) / (2.0 * a);
    const auto estimate = static_cast<Index>(tMax);
    std::printf("%-6s estimate: %.1f GB available -> T = %lld frames, %.1f minutes\n", which, available / 1e9,
                static_cast<long long>(estimate), minutesOf(estimate));

    // 3. Near the limit.
    if (near) {
      const auto frames = static_cast<Index>(0.9 * tMax);
      const double fresh = static_cast<double>(availableMemoryKb()) * 1024.0;
      if (a * frames * frames + b * frames > fresh - 1.0e9) {
        std::printf("%-6s near: skipped, the machine has only %.1f GB available now\n", which, fresh / 1e9);
      } else {
        const Outcome o = tryChild(which, (frames - 1) * kHop, static_cast<std::int64_t>(fresh - 0.5e9));
        std::printf("%-6s near: T = %lld (%.1f min): %s, peak added %.2f GB, analysis %.1f s\n", which,
                    static_cast<long long>(frames), minutesOf(frames), o.text.c_str(), o.addedBytes / 1e9,
                    o.seconds);
      }
    }

    // 4. Above the limit.
    const double ramFrames = std::sqrt(1.05 * static_cast<double>(totalMemoryKb()) * 1024.0 / 8.0);
    const auto above = static_cast<Index>(std::max(1.25 * tMax, ramFrames));
    const double nowAvailable = static_cast<double>(availableMemoryKb()) * 1024.0;
    const Outcome o = tryChild(which, (above - 1) * kHop, static_cast<std::int64_t>(nowAvailable - 1.0e9));
    std::printf("%-6s above: T = %lld (%.1f min), capped at %.1f GB: %s (after %.1f s, peak added %.2f GB)\n",
                which, static_cast<long long>(above), minutesOf(above), (nowAvailable - 1.0e9) / 1e9,
                o.text.c_str(), o.seconds, o.addedBytes / 1e9);
    std::fflush(stdout);
  }
  return 0;
}
