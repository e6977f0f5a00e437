// Cost of the frame-distance analysis, which dominates every client's
// analysis: T^2 Jensen-Shannon distances between the mel-band vectors of T
// frames. T = 5168 is one minute at 44.1 kHz and hop 512; 64 bands is the
// clients' default. Everything runs on one core unless a figure names threads.
//
// floatJensenShannon is the same matrix rounded down to floats (half the
// memory, no T x T double on the way); codedJensenShannon the one-byte codes
// the playback models keep (codebook from a sample, then the codes tile by
// tile from the float brackets, the double only where a bracket straddles a
// boundary; its counter `exact` is the share of pairs that took the double);
// magnitudes compares the production magnitude spectrogram with plain hypot.
//
// doublePairs and bracketPairs count unique pairs per second, on 1 and 2
// analysis threads: the double kernel's matrix (each pair once) against the
// float bracket of the same pairs (one column part per frame, i <= j), also
// at 513 and 8193 bands, and the bracket alone at five minutes (T = 25840,
// two threads; the double matrix would need 5.3 GB).
//
// After the runs the program prints, for each T measured, the ratio of the
// literal form's time to the production form's, and the float kernel's time.
//
//   veltra_features_bench                                   # everything (about a minute)
//   veltra_features_bench --benchmark_filter=/1024          # the quick sizes only
//   veltra_features_bench --kernels=baseline                # the kernels without AVX2 + FMA
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <atomic>

#include "algorithm/DistanceCodeTiles.hpp"
#include "algorithm/DistanceCodes.hpp"
#include "algorithm/Distances.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/JensenShannonBracket.hpp"
#include "algorithm/KernelSets.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/SourceAnalysis.hpp"

namespace {

using namespace veltra::algorithm;

constexpr Index kBands = 64;

// Band vectors with the sparsity of real ones: most bands carry something,
// some are silent.
RealRowMatrix bandRows(Index T, Index bands = kBands) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RealRowMatrix X(T, bands);
  for (Index t = 0; t < T; ++t) {
    for (Index b = 0; b < bands; ++b) X(t, b) = uniform(rng) < 0.1 ? 0.0 : uniform(rng);
  }
  return X;
}

// Arguments: T, bands, threads.
void doublePairs(benchmark::State& state) {
  const RealRowMatrix X = bandRows(state.range(0), state.range(1));
  const JensenShannonShapes shapes(X);
  setAnalysisThreadCount(state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(jensenShannonDistances(shapes).data());
  setAnalysisThreadCount(0);
  const double pairs = static_cast<double>(X.rows()) * static_cast<double>(X.rows() + 1) / 2.0;
  state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
}

void bracketPairs(benchmark::State& state) {
  const Index T = state.range(0);
  const RealRowMatrix X = bandRows(T, state.range(1));
  const JensenShannonShapes shapes(X);
  setAnalysisThreadCount(state.range(2));
  for (auto _ : state) {
    const JensenShannonBracket bracket(shapes); // its preparation counts
    parallelFor(T, 16, [&](Index begin, Index end) {
      // A column's worth per chunk, as a caller coding the entries would hold.
      std::vector<float> lo(static_cast<std::size_t>(end)), hi(lo.size());
      for (Index j = begin; j < end; ++j) bracket.column(j, 0, j + 1, lo.data(), hi.data());
      benchmark::DoNotOptimize(lo.data());
    });
  }
  setAnalysisThreadCount(0);
  const double pairs = static_cast<double>(T) * static_cast<double>(T + 1) / 2.0;
  state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
}

void literalJensenShannon(benchmark::State& state) {
  const RealRowMatrix X = bandRows(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pairwiseDistancesLiteral(X, kJensenShannonDistance).data());
  state.counters["pairs"] = static_cast<double>(X.rows() * X.rows());
}

void productionJensenShannon(benchmark::State& state) {
  const RealRowMatrix X = bandRows(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pairwiseDistances(X, kJensenShannonDistance).data());
  state.counters["pairs"] = static_cast<double>(X.rows() * X.rows());
}

void floatJensenShannon(benchmark::State& state) {
  const RealRowMatrix X = bandRows(state.range(0));
  for (auto _ : state) {
    const JensenShannonShapes shapes(X);
    benchmark::DoNotOptimize(jensenShannonFloatDistances(shapes).data());
  }
  state.counters["pairs"] = static_cast<double>(X.rows() * X.rows());
}

void codedJensenShannon(benchmark::State& state) {
  const RealRowMatrix X = bandRows(state.range(0));
  std::atomic<Index> exactPairs{0};
  Index pairs = 0;
  for (auto _ : state) {
    const JensenShannonShapes shapes(X);
    const JensenShannonBracket bracket(shapes);
    double unused = 0.0;
    std::vector<double> sample;
    for (const auto& [i, j] : codebookSamplePairs(shapes.frameCount())) sample.push_back(shapes.distance(i, j, &unused));
    const DistanceCodebook codebook = codebookFromSample(std::move(sample));
    exactPairs = 0;
    const auto exact = [&](Index i, Index j) {
      exactPairs.fetch_add(1, std::memory_order_relaxed);
      return shapes.distance(i, j, &unused);
    };
    benchmark::DoNotOptimize(codeDistanceMatrix(shapes.frameCount(), bracket, exact, codebook).data());
    pairs = shapes.frameCount() * (shapes.frameCount() + 1) / 2;
  }
  state.counters["pairs"] = static_cast<double>(X.rows() * X.rows());
  state.counters["exact"] = static_cast<double>(exactPairs.load()) / static_cast<double>(std::max<Index>(pairs, 1));
}

// The codes' own share of codedJensenShannon: the same tiles from a bracket
// that costs nothing and is always narrow, so that what is timed is the code
// lookup, the two writes per pair and the pages of the result.
struct FixedBracket {
  void column(Index, Index first, Index last, float* lo, float* hi) const {
    for (Index i = first; i < last; ++i) lo[i - first] = hi[i - first] = 0.25f + 1e-5f * static_cast<float>(i & 1023);
  }
};
void codingAlone(benchmark::State& state) {
  const RealRowMatrix X = bandRows(state.range(0));
  const JensenShannonShapes shapes(X);
  double unused = 0.0;
  std::vector<double> sample;
  for (const auto& [i, j] : codebookSamplePairs(shapes.frameCount())) sample.push_back(shapes.distance(i, j, &unused));
  const DistanceCodebook codebook = codebookFromSample(std::move(sample));
  const auto exact = [&](Index i, Index j) { return shapes.distance(i, j, &unused); };
  for (auto _ : state) benchmark::DoNotOptimize(codeDistanceMatrix(shapes.frameCount(), FixedBracket{}, exact, codebook).data());
}
BENCHMARK(codingAlone)->Arg(5168)->Unit(benchmark::kMillisecond);

// A minute of spectrogram (T = 5168, B = 513) of noise-like values.
ComplexRowMatrix noiseSpectrogram(Index T) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 10.0);
  ComplexRowMatrix S(T, 513);
  for (Index i = 0; i < S.size(); ++i) S.data()[i] = {noise(rng), noise(rng)};
  return S;
}

void hypotMagnitudes(benchmark::State& state) {
  const ComplexRowMatrix S = noiseSpectrogram(state.range(0));
  for (auto _ : state) {
    const RealRowMatrix M = S.unaryExpr([](const std::complex<double>& z) { return std::hypot(z.real(), z.imag()); });
    benchmark::DoNotOptimize(M.data());
  }
}

void productionMagnitudes(benchmark::State& state) {
  const ComplexRowMatrix S = noiseSpectrogram(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(magnitudeSpectrogram(S).data());
}

// The whole shared analysis of a minute of noise-like sound (STFT, mel
// bands, distances), W = F = 1024, H = 512.
void sharedAnalysis(benchmark::State& state) {
  const Index T = state.range(0);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::vector<double> x(static_cast<std::size_t>((T - 1) * 512));
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = noise(rng) + 0.3 * std::sin(0.01 * static_cast<double>(n));
  const ConstRealView view(x.data(), static_cast<Index>(x.size()), Eigen::InnerStride<>(1));
  for (auto _ : state) benchmark::DoNotOptimize(analyseSource(view, 44100, {1024, 512, 1024}, kBands).distances.data());
}

BENCHMARK(literalJensenShannon)->Arg(1024)->Arg(5168)->Unit(benchmark::kMillisecond);
BENCHMARK(productionJensenShannon)->Arg(1024)->Arg(5168)->Unit(benchmark::kMillisecond);
BENCHMARK(floatJensenShannon)->Arg(1024)->Arg(5168)->Unit(benchmark::kMillisecond);
BENCHMARK(doublePairs)->Args({1024, 64, 1})->Args({5168, 64, 1})->Args({5168, 64, 2})->Args({2048, 513, 1})->Args({256, 8193, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bracketPairs)->Args({1024, 64, 1})->Args({5168, 64, 1})->Args({5168, 64, 2})->Args({2048, 513, 1})->Args({256, 8193, 1})
    ->Args({25840, 64, 2})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(codedJensenShannon)->Arg(1024)->Arg(5168)->Unit(benchmark::kMillisecond);
BENCHMARK(hypotMagnitudes)->Arg(5168)->Unit(benchmark::kMillisecond);
BENCHMARK(productionMagnitudes)->Arg(5168)->Unit(benchmark::kMillisecond);
BENCHMARK(sharedAnalysis)->Arg(5168)->Unit(benchmark::kMillisecond);

// Console output as usual, and the times kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {} // plain text, fit for logs
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
  // --kernels=baseline runs every kernel on the build's own instruction set,
  // for the figures side by side with the set chosen at run time.
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) != "--kernels=baseline") continue;
    veltra::algorithm::detail::useKernelSet(veltra::algorithm::KernelSet::baseline);
    for (int b = a; b + 1 < argc; ++b) argv[b] = argv[b + 1];
    --argc;
    break;
  }
  std::printf("kernels: %s\n", veltra::algorithm::kernelSetName(veltra::algorithm::kernelSet()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* T : {"1024", "5168"}) {
    const auto literal = reporter.times.find(std::string("literalJensenShannon/") + T);
    const auto production = reporter.times.find(std::string("productionJensenShannon/") + T);
    if (literal != reporter.times.end() && production != reporter.times.end()) {
      std::printf("T = %s, %lld bands: literal %.1f ms, production %.1f ms, speed-up %.1fx\n", T,
                  static_cast<long long>(kBands), literal->second, production->second,
                  literal->second / production->second);
    }
    const auto rounded = reporter.times.find(std::string("floatJensenShannon/") + T);
    const auto coded = reporter.times.find(std::string("codedJensenShannon/") + T);
    if (rounded != reporter.times.end() && coded != reporter.times.end()) {
      std::printf("T = %s: codes %.1f ms (%.2f of the float matrix's time)\n", T, coded->second,
                  coded->second / rounded->second);
    }
    if (production != reporter.times.end() && rounded != reporter.times.end()) {
      std::printf("T = %s: float matrix %.1f ms (%.2f of the double kernel's time)\n", T, rounded->second,
                  rounded->second / production->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
