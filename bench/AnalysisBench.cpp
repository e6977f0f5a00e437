// Analysis time of one minute of source (T = 5168 frames at hop 512), each
// client with its default settings (threshold 0.3; the granular client with
// 10 clusters), production against the literal form, on one core.
//
// Production: the client's own `analyze`, from the source buffer to the
// published model, the median of --repeats runs (a fresh client each).
// Literal: the plainly written analysis (LiteralFrontEnd and the Literal*Model
// builds, the copy into the fresh slot included), run once. The play and
// granular clients share their spectral settings, so their literal front end
// is computed and timed once and counted in both; each one's literal time is
// that front end plus its own steps.
//
//   veltra_analysis_bench [--repeats N] [--no-literal] [--loop-threshold X]
//
// --loop-threshold sets the loop client's threshold (default 0.3; 1 makes
// every pair of frames a candidate, 13 million at T = 5168).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/SourceAnalysis.hpp"
#include "algorithm/Distances.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/MelFilterbank.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/STFT.hpp"
#include "bench/support/BenchSource.hpp"
#include "bench/support/ClientTiming.hpp"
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

struct Row {
  const char* client = "";
  Index frames = 0;
  double production = 0.0; // median seconds
  double productionFrontEnd = 0.0;
  double literal = 0.0;    // seconds, 0 when not run
  std::string note;
};

double timeFrontEnd(const std::vector<double>& samples, const SpectralSettings& s) {
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  const auto begin = std::chrono::steady_clock::now();
  const algorithm::SourceAnalysis a = algorithm::analyseSource(view, 44100, s, 64);
  const double t = secondsSince(begin);
  if (a.distances.rows() < 1) std::printf("empty analysis\n");
  return t;
}

// The play client's road: band rows frame by frame, shapes, float distances
// (no spectrogram, no T x T double); its steps go into `note`.
double timeLeanFrontEnd(const std::vector<double>& samples, const SpectralSettings& s, std::string& note) {
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  auto begin = std::chrono::steady_clock::now();
  const algorithm::RealRowMatrix bands = algorithm::bandMatrix(view, 44100, s, 64);
  const double tBands = secondsSince(begin);
  begin = std::chrono::steady_clock::now();
  const algorithm::JensenShannonShapes shapes(bands);
  const double tShapes = secondsSince(begin);
  begin = std::chrono::steady_clock::now();
  const algorithm::FloatMatrix D = algorithm::jensenShannonFloatDistances(shapes);
  const double tDistances = secondsSince(begin);
  if (D.rows() < 1) std::printf("empty analysis\n");
  char text[160];
  std::snprintf(text, sizeof text, "bands %.3f s, shapes %.3f s, float distances %.3f s", tBands, tShapes,
                tDistances);
  note += text;
  return tBands + tShapes + tDistances;
}

// Where the production front end spends its time, step by step.
void frontEndSteps(const std::vector<double>& samples, const SpectralSettings& s) {
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  auto begin = std::chrono::steady_clock::now();
  const algorithm::STFT stft(s, 0);
  algorithm::ComplexRowMatrix spectrogram;
  stft.process(view, spectrogram);
  const double tStft = secondsSince(begin);
  begin = std::chrono::steady_clock::now();
  const algorithm::RealRowMatrix magnitudes = algorithm::magnitudeSpectrogram(spectrogram);
  const double tMagnitudes = secondsSince(begin);
  begin = std::chrono::steady_clock::now();
  const Index B = magnitudes.cols();
  algorithm::MelFilterbank bank(64, B);
  bank.init(algorithm::kMelLowHz, algorithm::kMelHighHz, 64, B, 44100.0, s.windowSize);
  algorithm::RealRowMatrix bands(magnitudes.rows(), 64);
  for (Index t = 0; t < magnitudes.rows(); ++t) {
    bank.processFrame(magnitudes.row(t).data(), 1, bands.row(t).data(), 1, true, false, false);
  }
  const double tBands = secondsSince(begin);
  begin = std::chrono::steady_clock::now();
  const algorithm::RealMatrix D = algorithm::pairwiseDistances(bands, algorithm::kJensenShannonDistance);
  const double tDistances = secondsSince(begin);
  std::printf("  front end, W %lld: STFT %.3f s, magnitudes %.3f s, mel bands %.3f s, distances %.3f s\n",
              static_cast<long long>(s.windowSize), tStft, tMagnitudes, tBands, tDistances);
}

} // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  bool literal = true;
  double loopThreshold = 0.3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--no-literal") == 0) literal = false;
    else if (std::strcmp(argv[i], "--loop-threshold") == 0 && i + 1 < argc) loopThreshold = std::atof(argv[++i]);
  }

  // The single-thread path, whatever VELTRA_ANALYSIS_THREADS says: the
  // worker pool's figures come from veltra_parallel_bench.
  algorithm::setAnalysisThreadCount(1);
  std::printf("Analysis of one minute of source, one core, %s build\n", buildFlavour().c_str());
  const std::vector<float> source = musicLikeSource(kOneMinute);
  const auto buffer = MemoryBuffer::of(source, kBenchSampleRate);
  const std::vector<double> samples(source.begin(), source.end());
  const SpectralSettings playSettings{2048, 512, 2048};
  const SpectralSettings loopSettings{1024, 512, 1024};
  const Index T = framesOf(kOneMinute, kHop);

  std::vector<Row> rows;
  {
    Row row;
    row.client = "GraphPlayClient";
    row.frames = T;
    row.production = timeClient<client::graphplay::GraphPlayClient>(
        buffer, client::graphplay::kSource, repeats, [](client::ParameterSet&) {}, row.note);
    row.productionFrontEnd = timeLeanFrontEnd(samples, playSettings, row.note);
    rows.push_back(row);
  }
  {
    Row row;
    row.client = "GraphLoopClient";
    row.frames = T;
    const auto setThreshold = [loopThreshold](client::ParameterSet& params) {
      params.setFloat(client::graphloop::kThreshold, loopThreshold);
    };
    row.production = timeClient<client::graphloop::GraphLoopClient>(buffer, client::graphloop::kSource, repeats,
                                                                     setThreshold, row.note);
    row.productionFrontEnd = timeFrontEnd(samples, loopSettings);
    // What the production model holds, for the record.
    client::ParameterSet params(client::graphloop::GraphLoopClient::descriptors());
    params.setBuffer(client::graphloop::kSource, buffer);
    setThreshold(params);
    client::graphloop::GraphLoopClient c(params);
    c.analyze(params);
    float out[64];
    client::AudioView view{out, 64};
    c.process(params, nullptr, 0, &view, 1);
    row.note += "threshold " + std::to_string(loopThreshold).substr(0, 4) + ", candidates " +
                std::to_string(c.liveModel().candidateCount()) + ", period " + std::to_string(c.liveModel().period());
    rows.push_back(row);
  }
  {
    Row row;
    row.client = "GraphGrainClient";
    row.frames = T;
    row.production = timeClient<client::graphgrain::GraphGrainClient>(
        buffer, client::graphgrain::kSource, repeats, [](client::ParameterSet&) {}, row.note);
    row.productionFrontEnd = timeLeanFrontEnd(samples, playSettings, row.note);
    rows.push_back(row);
  }

  std::printf("Production front end by step:\n");
  frontEndSteps(samples, playSettings);
  frontEndSteps(samples, loopSettings);

  if (literal) {
    std::printf("literal front end, W 2048 (play, granular) ...\n");
    std::fflush(stdout);
    auto begin = std::chrono::steady_clock::now();
    FrontEnd shared = literalFrontEnd(samples, 44100, playSettings, 64, &algorithm::pairwiseDistancesLiteral);
    const double sharedFront = secondsSince(begin);
    {
      FrontEnd copy = shared;
      begin = std::chrono::steady_clock::now();
      LiteralPlayClient c;
      LiteralPlayModel model;
      model.build(std::move(copy), playSettings, 0.3);
      c.publish(model);
      rows[0].literal = sharedFront + secondsSince(begin);
    }
    {
      begin = std::chrono::steady_clock::now();
      LiteralGrainClient c;
      LiteralGrainModel model;
      model.build(std::move(shared), playSettings, 0.3, 10);
      c.publish(model);
      rows[2].literal = sharedFront + secondsSince(begin);
    }
    std::printf("literal front end, W 1024 (loop) ...\n");
    std::fflush(stdout);
    begin = std::chrono::steady_clock::now();
    LiteralLoopClient c;
    c.analyse(samples, 44100, loopSettings, 64, loopThreshold, false, &algorithm::pairwiseDistancesLiteral);
    rows[1].literal = secondsSince(begin);
    rows[1].note += "; literal candidates " + std::to_string(c.freshModel.candidateCount);
  }

  std::printf("\n%-18s %6s %12s %12s %12s %9s  %s\n", "client", "T", "production", "(front end)", "literal",
              "speed-up", "notes");
  for (const Row& r : rows) {
    std::printf("%-18s %6lld %10.2f s %10.2f s ", r.client, static_cast<long long>(r.frames), r.production,
                r.productionFrontEnd);
    if (r.literal > 0.0) std::printf("%10.1f s %8.1fx", r.literal, r.literal / r.production);
    else std::printf("%12s %9s", "-", "-");
    std::printf("  %s\n", r.note.c_str());
  }
  return 0;
}
