// Time per real transform, forward and inverse, N = 1024, 2048, 16384: the
// production FFT against FFTW's r2c/c2r plans (double precision, FFTW_MEASURE,
// 32-byte aligned arrays), on one core. Both inverses overwrite their input,
// so each inverse iteration first restores the spectrum, for both libraries
// alike (a copy of N doubles, small beside the transform).
//
// After the runs the program prints production / FFTW for each size and
// direction (target: at most 2), from the fastest repetition of each. Without FFTW (not found at configure time)
// only the production transform is timed.
//
//   veltra_fft_bench [Google Benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/FFT.hpp"

#if defined(VELTRA_BENCH_HAVE_FFTW)
#include <fftw3.h>
#endif

namespace {

using veltra::algorithm::AlignedBuffer;
using veltra::algorithm::FFT;
using veltra::algorithm::Index;

void fillNoise(double* x, Index n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (Index i = 0; i < n; ++i) x[i] = u(rng);
}

void productionForward(benchmark::State& state) {
  const Index n = state.range(0);
  FFT fft(n);
  AlignedBuffer<double> input(n);
  fillNoise(input.data(), n);
  for (auto _ : state) {
    fft.forward(input.data(), n);
    benchmark::DoNotOptimize(fft.real());
    benchmark::ClobberMemory();
  }
}

void productionInverse(benchmark::State& state) {
  const Index n = state.range(0);
  FFT fft(n);
  AlignedBuffer<double> input(n), output(n), real(n / 2 + 1), imag(n / 2 + 1);
  fillNoise(input.data(), n);
  fft.forward(input.data(), n);
  std::memcpy(real.data(), fft.real(), sizeof(double) * static_cast<std::size_t>(n / 2 + 1));
  std::memcpy(imag.data(), fft.imag(), sizeof(double) * static_cast<std::size_t>(n / 2 + 1));
  for (auto _ : state) {
    std::memcpy(fft.real(), real.data(), sizeof(double) * static_cast<std::size_t>(n / 2));
    std::memcpy(fft.imag(), imag.data(), sizeof(double) * static_cast<std::size_t>(n / 2));
    fft.inverse(output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(productionForward)->Arg(1024)->Arg(2048)->Arg(16384);
BENCHMARK(productionInverse)->Arg(1024)->Arg(2048)->Arg(16384);

#if defined(VELTRA_BENCH_HAVE_FFTW)
void fftwForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double* in = fftw_alloc_real(static_cast<std::size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  const fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  fillNoise(in, n); // after planning: FFTW_MEASURE overwrites the arrays
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

void fftwInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
  double* signal = fftw_alloc_real(static_cast<std::size_t>(n));
  fftw_complex* spectrum = fftw_alloc_complex(bins);
  fftw_complex* saved = fftw_alloc_complex(bins);
  double* out = fftw_alloc_real(static_cast<std::size_t>(n));
  const fftw_plan forward = fftw_plan_dft_r2c_1d(n, signal, saved, FFTW_ESTIMATE);
  const fftw_plan plan = fftw_plan_dft_c2r_1d(n, spectrum, out, FFTW_MEASURE);
  fillNoise(signal, n);
  fftw_execute(forward);
  for (auto _ : state) {
    std::memcpy(spectrum, saved, sizeof(fftw_complex) * bins);
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_destroy_plan(forward);
  fftw_free(signal);
  fftw_free(spectrum);
  fftw_free(saved);
  fftw_free(out);
}

BENCHMARK(fftwForward)->Arg(1024)->Arg(2048)->Arg(16384);
BENCHMARK(fftwInverse)->Arg(1024)->Arg(2048)->Arg(16384);
#endif

class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // With --benchmark_repetitions the fastest repetition is kept: the
        // one least disturbed by the rest of the machine.
        const auto found = times.find(run.benchmark_name());
        const double t = run.GetAdjustedRealTime();
        if (found == times.end() || t < found->second) times[run.benchmark_name()] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-8s %-8s %14s %14s %10s\n", "N", "dir", "production ns", "FFTW ns", "ratio");
  for (const char* n : {"1024", "2048", "16384"}) {
    for (const char* dir : {"Forward", "Inverse"}) {
      const auto p = reporter.times.find(std::string("production") + dir + "/" + n);
      const auto f = reporter.times.find(std::string("fftw") + dir + "/" + n);
      if (p == reporter.times.end()) continue;
      if (f == reporter.times.end()) {
        std::printf("%-8s %-8s %14.0f %14s %10s\n", n, dir, p->second, "-", "-");
      } else {
        std::printf("%-8s %-8s %14.0f %14.0f %9.2fx\n", n, dir, p->second, f->second, p->second / f->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
