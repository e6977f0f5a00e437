// Time of one Grain analysis of a short source at the largest settings the
// constraints allow (window and FFT size 16384, 8193 mel bands) beside the
// default ones, and where that time goes: the mel filterbank's set-up, the
// band rows, their shapes, the float distances and the whole client analysis.
// The figures set how long a hunt may wait for one foreground analysis.
//
//   veltra_worstcase_bench [--repeats N] [--samples L]
//   veltra_worstcase_bench --once <window> <hop> <bands> <clusters> [--samples L]
//       one client analysis only, for measuring its peak memory from outside
//       (/usr/bin/time -v)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algorithm/JensenShannon.hpp"
#include "algorithm/MelFilterbank.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "bench/support/BenchSource.hpp"
#include "bench/support/MemoryBuffer.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"

namespace {

using namespace veltra;
using namespace veltra::bench;
using algorithm::SpectralSettings;

double secondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

template <class F>
double bestOf(int repeats, F&& f) {
  double best = 1.0e300;
  for (int r = 0; r < repeats; ++r) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    best = std::min(best, secondsSince(begin));
  }
  return best;
}

struct Setting {
  Index window;
  Index hop; // -1: the default, half the window
  Index bands;
  Index clusters = 10;
};

// One analysis through the client, as the server's command runs it.
bool clientAnalysis(const std::vector<float>& source, const Setting& s, bool quiet = false) {
  using namespace client::graphgrain;
  client::ParameterSet params(graphGrainDescriptors());
  params.setBuffer(kSource, MemoryBuffer::of(source, kBenchSampleRate));
  params.setLong(kMaxFFTSize, std::max<Index>(s.window, 2048));
  params.setFFT(kFFTSettings, s.window, s.hop, -1);
  params.setLong(kNumBands, s.bands);
  params.setLong(kNClusters, s.clusters);
  GraphGrainClient c(params);
  const client::Result r = c.analyze(params);
  if (r.status() == client::Result::Status::Error) {
    if (!quiet) std::printf("  analysis failed: %s\n", r.message().c_str());
    return false;
  }
  return true;
}

void steps(const std::vector<float>& source, Setting s, int repeats) {
  // A source of few frames cannot give many clusters: the most it can.
  while (s.clusters > 1 && !clientAnalysis(source, s, true)) --s.clusters;
  const SpectralSettings settings = SpectralSettings{s.window, s.hop, -1}.effective();
  const std::vector<double> samples(source.begin(), source.end());
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  const Index bins = settings.binCount();
  const Index bands = std::min(s.bands, bins);

  const double tBank = bestOf(repeats, [&] {
    algorithm::MelFilterbank bank(bands, bins);
    bank.init(algorithm::kMelLowHz, algorithm::kMelHighHz, bands, bins, kBenchSampleRate, settings.windowSize);
  });
  algorithm::RealRowMatrix rows;
  const double tRows = bestOf(repeats, [&] {
    rows = algorithm::bandMatrix(view, static_cast<int>(kBenchSampleRate), settings, bands);
  });
  algorithm::JensenShannonShapes shapes;
  const double tShapes = bestOf(repeats, [&] { shapes = algorithm::JensenShannonShapes(rows); });
  const double tDistances = bestOf(repeats, [&] { (void)algorithm::jensenShannonFloatDistances(shapes); });
  const double tClient = bestOf(repeats, [&] { clientAnalysis(source, s); });
  std::printf("window %5lld hop %5lld bands %4lld (T %lld, %lld clusters): client analysis %.4f s | filterbank set-up %.4f s, "
              "band rows %.4f s, shapes %.4f s, float distances %.4f s\n",
              static_cast<long long>(settings.windowSize), static_cast<long long>(settings.hopSize),
              static_cast<long long>(bands), static_cast<long long>(rows.rows()), static_cast<long long>(s.clusters), tClient, tBank, tRows, tShapes,
              tDistances);
}

} // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  Index length = 4410; // 0.1 s at 44.1 kHz
  bool once = false;
  Setting single{16384, -1, 8193};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) length = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--once") == 0 && i + 4 < argc) {
      once = true;
      single = {std::atoll(argv[i + 1]), std::atoll(argv[i + 2]), std::atoll(argv[i + 3]), std::atoll(argv[i + 4])};
      i += 4;
    }
  }
  const std::vector<float> source = musicLikeSource(length);
  if (once) return clientAnalysis(source, single) ? 0 : 1;

  std::printf("One Grain analysis of %lld samples, %u analysis threads, best of %d\n",
              static_cast<long long>(length), static_cast<unsigned>(algorithm::analysisThreadCount()), repeats);
  const Setting settings[] = {
      {2048, -1, 64},      // the defaults
      {16384, -1, 64},     // the largest window, the usual bands
      {16384, -1, 8193},   // the caps
      {16384, 512, 8193},  // the caps, a short hop
      {16384, 64, 8193},   // the caps, a hop of the hunt's ordinary values
  };
  for (const Setting& s : settings) steps(source, s, repeats);
  return 0;
}
