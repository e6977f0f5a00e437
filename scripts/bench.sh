#!/usr/bin/env bash
# Builds the benchmark configurations and runs every benchmark, one at a time.
#
#   scripts/bench.sh            everything but the near-the-limit tries (about 25 minutes)
#   scripts/bench.sh --near     also analyse one source near each client's memory limit
#                               (uses most of the machine's memory for minutes)
#   scripts/bench.sh --quick    fewer hops, no literal analysis, no 40000-frame models
#
# Two build trees, apart from the default build: build-bench (portable) and
# build-bench-native (-DVELTRA_NATIVE=ON, tuned to this machine). The FFT
# benchmark compares against FFTW when libfftw3-dev is installed. Figures go
# to stdout and to bench-results.txt in the portable build tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
portable="${VELTRA_BENCH_DIR:-$root/build-bench}"
native="${VELTRA_BENCH_NATIVE_DIR:-$root/build-bench-native}"
jobs="${VELTRA_JOBS:-$(nproc)}"
near=0
quick=0
for arg in "$@"; do
  case "$arg" in
    --near) near=1 ;;
    --quick) quick=1 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

targets=(veltra_features_bench veltra_fft_bench veltra_analysis_bench veltra_parallel_bench veltra_clustering_bench
         veltra_hop_bench veltra_memory_bench veltra_limits_bench VeltraGraphGrain VeltraGraphLoop VeltraGraphPlay)
configure_and_build() {
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCHMARKS=ON \
    "${@:2}" >/dev/null
  cmake --build "$1" -j "$jobs" --target "${targets[@]}" >/dev/null
}
configure_and_build "$portable" -DVELTRA_NATIVE=OFF
configure_and_build "$native" -DVELTRA_NATIVE=ON

results="$portable/bench-results.txt"
: >"$results"
run() {
  echo "== $*" | tee -a "$results"
  "$@" 2>&1 | tee -a "$results"
  echo | tee -a "$results"
}

if [[ $quick == 1 ]]; then
  run env VELTRA_ANALYSIS_THREADS=1 "$native/bench/veltra_analysis_bench" --no-literal --repeats 1
  run "$portable/bench/veltra_parallel_bench" --minutes 1
  run "$portable/bench/veltra_hop_bench" --small-only --hops 2000 --literal-hops 50
  run "$portable/bench/veltra_fft_bench" --benchmark_min_time=0.05
  exit 0
fi

# The single-thread figures: the analyses on the calling thread alone.
one=(env VELTRA_ANALYSIS_THREADS=1)
run "${one[@]}" "$portable/bench/veltra_features_bench"
run "$native/bench/veltra_fft_bench" --benchmark_repetitions=5
run "$portable/bench/veltra_fft_bench" --benchmark_repetitions=5
run "${one[@]}" "$portable/bench/veltra_analysis_bench"
run "${one[@]}" "$native/bench/veltra_analysis_bench"
# On the worker pool: 1, 2, 4, 8 and all threads, one and five minutes
# (5.5 GB a run at five minutes).
run "$portable/bench/veltra_parallel_bench"
run "$portable/bench/veltra_clustering_bench"
run "$native/bench/veltra_hop_bench"
run "$native/bench/veltra_hop_bench" --small-only --busy-pool
run "$portable/bench/veltra_memory_bench"
VELTRA_PLUGIN_DIR="$portable/plugins" run /usr/bin/python3 "$root/bench/responsiveness.py"
if [[ $near == 1 ]]; then
  run "$portable/bench/veltra_limits_bench" --near
else
  run "$portable/bench/veltra_limits_bench"
fi
echo "figures written to $results"
