// Analysis time on 1, 2, 4, 8 and all analysis threads, each client with its
// default settings (the granular client with 10 clusters), and the speed-up
// over the single-thread path, all from one run. Each figure is the client's
// own `analyze`, from the source buffer to the published model, the median
// of --repeats runs (a fresh client each). With --steps, the front end the
// Play and Grain analyses share (band rows, shapes, float distances) and the
// Loop analysis's two halves (front end with the double distances, then the
// model: period, marks, candidates, tree) are timed on their own too, with
// what the Loop model left to the exact distances; the rest of a client's
// time is its model set-up.
//
//   veltra_parallel_bench [--minutes M]... [--threads N]... [--repeats R] [--steps]
//                         [--clients play,loop,grain] [--no-reference]
//
// --no-reference leaves out the single thread when --threads does not name
// it (the ratios are then over the first count given).
//
// Defaults: one and five minutes (T = 5168 and 25840 at hop 512), threads
// 1 2 4 8 and all, 3 repeats at a minute and 1 above. Five minutes takes
// some 5.5 GB a run: leave the machine to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "bench/support/BenchSource.hpp"
#include "bench/support/ClientTiming.hpp"
#include "bench/support/Figures.hpp"
#include "bench/support/MemoryBuffer.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphloop/LoopModel.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"

namespace {

using namespace veltra;
using namespace veltra::bench;

// One client's analysis time; a failure is printed.
template <class Client>
double timeAnalysis(const std::shared_ptr<MemoryBuffer>& source, Index sourceParam, int repeats) {
  std::string failure;
  const double seconds = timeClient<Client>(source, sourceParam, repeats, [](client::ParameterSet&) {}, failure);
  if (!failure.empty()) std::printf("  %s\n", failure.c_str());
  return seconds;
}

double timeOnce(const std::function<void()>& step) {
  const auto begin = std::chrono::steady_clock::now();
  step();
  return secondsSince(begin);
}

// Front end of the Play and Grain analyses, W 2048: bands, shapes, floats.
std::string sharedFrontEndSteps(const std::vector<double>& samples) {
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  algorithm::RealRowMatrix bands;
  algorithm::JensenShannonShapes shapes;
  algorithm::FloatMatrix D;
  const double tBands = timeOnce([&] { bands = algorithm::bandMatrix(view, 44100, {2048, 512, 2048}, 64); });
  const double tShapes = timeOnce([&] { shapes = algorithm::JensenShannonShapes(bands); });
  const double tFloats = timeOnce([&] { D = algorithm::jensenShannonFloatDistances(shapes); });
  char text[160];
  std::snprintf(text, sizeof text, "bands %.3f, shapes %.3f, float distances %.3f s", tBands, tShapes, tFloats);
  return text;
}

// The Loop analysis's halves, W 1024, threshold 0.3: the front end (spectra,
// bands, shapes), then the model (pairs visited, period, marks, candidates,
// tree), which never holds a T x T matrix.
std::string loopSteps(const std::vector<double>& samples) {
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  const algorithm::SpectralSettings settings{1024, 512, 1024};
  algorithm::ComplexRowMatrix spectrogram;
  algorithm::JensenShannonShapes shapes;
  const double tFront = timeOnce([&] {
    const algorithm::STFT stft(settings, 0);
    stft.process(view, spectrogram);
    shapes = algorithm::JensenShannonShapes(
        algorithm::bandMatrix(algorithm::magnitudeSpectrogram(spectrogram), 44100.0, settings, 64));
  });
  client::graphloop::LoopAnalysisWork work;
  const double tModel = timeOnce([&] {
    const client::graphloop::LoopModel model =
        client::graphloop::LoopModel::build(std::move(spectrogram), shapes, settings, 0.3, false);
    if (!model.analysed()) std::printf("  no model\n");
    work = model.analysisWork();
  });
  char text[200];
  std::snprintf(text, sizeof text, "front end %.3f, model %.3f s; exact: %lld lags in %lld rounds, %lld pairs",
                tFront, tModel, static_cast<long long>(work.exactLags), static_cast<long long>(work.periodRounds),
                static_cast<long long>(work.exactPairs));
  return text;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    parts.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return parts;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<double> minutesList;
  std::vector<Index> threadList;
  int repeats = 0;
  bool steps = false;
  bool reference = true;
  std::vector<std::string> clients = {"play", "loop", "grain"};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutesList.push_back(std::atof(argv[++i]));
    else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threadList.push_back(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--steps") == 0) steps = true;
    else if (std::strcmp(argv[i], "--no-reference") == 0) reference = false;
    else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) clients = split(argv[++i]);
  }
  const Index all = algorithm::analysisThreadCount();
  if (minutesList.empty()) minutesList = {1.0, 5.0};
  if (threadList.empty()) {
    threadList = {1, 2, 4, 8};
    if (all != 1 && all != 2 && all != 4 && all != 8) threadList.push_back(all);
  }
  if (reference && std::find(threadList.begin(), threadList.end(), Index{1}) == threadList.end()) {
    threadList.insert(threadList.begin(), 1); // the reference of every ratio
  }
  std::printf("Analysis on several threads, %s build; all threads = %lld here\n", buildFlavour().c_str(),
              static_cast<long long>(all));

  for (const double minutes : minutesList) {
    const Index length = static_cast<Index>(minutes * static_cast<double>(kOneMinute));
    const std::vector<float> source = musicLikeSource(length);
    const auto buffer = MemoryBuffer::of(source, kBenchSampleRate);
    const std::vector<double> samples(source.begin(), source.end());
    const Index T = framesOf(length, kHop);
    const int runs = repeats > 0 ? repeats : (minutes <= 1.0 ? 3 : 1);
    std::printf("\n%.2f min, T = %lld, median of %d\n%-6s", minutes, static_cast<long long>(T), runs, "client");
    for (const Index n : threadList) std::printf(" %7lld th", static_cast<long long>(n));
    std::printf("   speed-up over %lld thread(s)\n", static_cast<long long>(threadList.front()));

    for (const std::string& name : clients) {
      std::vector<double> seconds;
      std::vector<std::string> notes;
      for (const Index n : threadList) {
        algorithm::setAnalysisThreadCount(n);
        if (name == "play") {
          seconds.push_back(timeAnalysis<client::graphplay::GraphPlayClient>(buffer, client::graphplay::kSource, runs));
          if (steps) notes.push_back(sharedFrontEndSteps(samples));
        } else if (name == "loop") {
          seconds.push_back(timeAnalysis<client::graphloop::GraphLoopClient>(buffer, client::graphloop::kSource, runs));
          if (steps) notes.push_back(loopSteps(samples));
        } else if (name == "grain") {
          seconds.push_back(timeAnalysis<client::graphgrain::GraphGrainClient>(buffer, client::graphgrain::kSource, runs));
          if (steps) notes.push_back(sharedFrontEndSteps(samples));
        } else {
          std::printf("unknown client %s\n", name.c_str());
          return 2;
        }
      }
      std::printf("%-6s", name.c_str());
      for (const double s : seconds) std::printf(" %8.3f s", s);
      std::printf("  ");
      for (std::size_t k = 1; k < seconds.size(); ++k) std::printf(" %5.2fx", seconds[0] / seconds[k]);
      std::printf("\n");
      for (std::size_t k = 0; k < notes.size(); ++k) {
        std::printf("         %3lld threads: %s\n", static_cast<long long>(threadList[k]), notes[k].c_str());
      }
      std::fflush(stdout);
    }
  }
  algorithm::setAnalysisThreadCount(0);
  return 0;
}
