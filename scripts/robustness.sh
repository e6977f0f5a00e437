#!/usr/bin/env bash
# Builds the sanitizer and fuzzing configurations, each into its own folder,
# and runs them. Stages (VELTRA_ROBUSTNESS_STAGES, default "asan tsan fuzz hunt"):
#
#   asan  build-asan/, g++ with AddressSanitizer + UndefinedBehaviorSanitizer:
#         the unit tests, the robustness tests and the real-server tests, the
#         plug-ins loaded into the real scsynth with the ASan runtime preloaded.
#         Reports go to build-asan/sanitizer-logs/ and are judged afterwards:
#         any memory error or undefined behaviour fails, and so does a leak
#         whose stack passes through our code (the server's own leaks at exit
#         are counted, not failed).
#   tsan  build-tsan/, clang++ with ThreadSanitizer: the in-process
#         concurrency tests (real clients on the two server threads), the
#         framework tests, the instance store's stress test, the worker
#         pool's tests and the clustering on several threads.
#   fuzz  build-fuzz/, clang++ with libFuzzer + ASan + UBSan: each target of
#         fuzz/ for VELTRA_FUZZ_SECONDS (default 30) from its corpus in
#         fuzz/corpus/<target> (new inputs stay in build-fuzz/, the repository's
#         corpus is only read).
#   hunt  the plug-ins of build-asan/ (built here when missing) in a real-time
#         scsynth for VELTRA_HUNT_SECONDS (default 60; the acceptance run is
#         600): random plug-in commands with absurd values and junk
#         completion messages over UDP (tests/robustness/hunt.py), so that
#         completion bytes go through the real server, plus FFT settings of
#         every shape, background analyses and synth-local sources freed
#         under analysis. It must stay up and answering, run nothing it was
#         not sent, act on no instance it did not name, keep every synth's
#         output finite and within twice the sources' peak, and answer every
#         /status and /sync within VELTRA_HUNT_MAX_HOLD beyond the time the
#         foreground analyses queued ahead of it took (each is measured by
#         probes around it); its sanitizer reports are judged as in the asan
#         stage. The figures go to build-asan/hunt.json. The default hold,
#         0.25 s, is for a machine of two CPUs whose other stages may still
#         run beside it; the acceptance run (VELTRA_HUNT_SECONDS=600
#         VELTRA_HUNT_MAX_HOLD=0.05, on a quiet machine) asks for 50 ms, which
#         the instrumented server misses now and then when it frees a large
#         model on its non-real-time thread.
#
# Other settings: VELTRA_JOBS (build jobs, default nproc), VELTRA_TEST_JOBS
# (default 2), VELTRA_SOAK_SECONDS for the soak test under ASan (default 8).
# The tsan and fuzz stages need clang and its sanitizer runtimes (Debian:
# clang, libclang-rt-14-dev); the script installs them when they are missing.
# Exit status: non-zero when any stage fails.
set -euo pipefail
# Sanitizer builds at -O1 with line tables only: quick to compile, and the
# optimisation level the sanitizers are designed for.
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${VELTRA_JOBS:-$(nproc)}"
test_jobs="${VELTRA_TEST_JOBS:-2}"
fuzz_seconds="${VELTRA_FUZZ_SECONDS:-30}"
hunt_seconds="${VELTRA_HUNT_SECONDS:-60}"
hunt_max_hold="${VELTRA_HUNT_MAX_HOLD:-0.25}"
stages="${VELTRA_ROBUSTNESS_STAGES:-asan tsan fuzz hunt}"

# Test programs left out of the ASan stage (names, space-separated), for one
# that cannot run under AddressSanitizer, such as a program that replaces the
# C allocator without stepping aside in sanitizer builds (the shared
# allocation counter of tests/unit/support does step aside). Empty by default.
asan_skip_targets="${VELTRA_ASAN_SKIP_TARGETS:-}"
# Test names (a CTest regular expression) left out of the ASan stage. Empty by default.
asan_known_issues="${VELTRA_ASAN_KNOWN_ISSUES:-}"

say() { printf '\n== robustness: %s\n' "$*"; }

ensure_clang_runtimes() {
  local rt
  rt="$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)"
  if [ -n "$rt" ] && [ -f "$rt" ]; then return; fi
  say "installing clang's sanitizer runtimes (libclang-rt-14-dev)"
  local sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends clang libclang-rt-14-dev
}

# Every test target of a configured build tree, by name.
test_targets() {
  cmake --build "$1" --target help | sed -n 's/^\.\.\. \(veltra_[a-z_]*_tests\)$/\1/p'
}

asan_build="$root/build-asan"
asan_shim="$root/build-asan/sanitizer-bin"

# Configures build-asan/ and puts the scsynth wrapper in place.
configure_asan() {
  say "AddressSanitizer + UndefinedBehaviorSanitizer build in $asan_build"
  # No alignment check: scsynth places unit records at 4-byte boundaries
  # (its graph packs them), which UBSan would report in every query unit.
  local flags="-fsanitize=address,undefined -fno-sanitize=alignment -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S "$root" -B "$asan_build" "${build_flags[@]}" -DCMAKE_CXX_COMPILER=g++ \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
  # scsynth is not built with ASan: a wrapper on PATH preloads the runtime
  # (it must come first), for the real-server tests' servers only.
  mkdir -p "$asan_shim"
  cat >"$asan_shim/scsynth" <<EOF
#!/bin/sh
LD_PRELOAD="$(g++ -print-file-name=libasan.so)\${LD_PRELOAD:+:\$LD_PRELOAD}" exec /usr/bin/scsynth "\$@"
EOF
  chmod +x "$asan_shim/scsynth"
}

# Runs a command (with real-time servers) under the sanitizer settings,
# reports going to the folder $1, then judges the reports.
with_asan_logs() {
  local logs="$1" status=0
  shift
  rm -rf "$logs"
  mkdir -p "$logs"
  # Leaks do not change exit codes (scsynth leaks at exit); they are judged
  # from the logs below. A process that dlopens a plug-in without the
  # runtime preloaded (a ctypes probe) is let through.
  PATH="$asan_shim:$PATH" \
  ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:verify_asan_link_order=0:log_path=$logs/asan" \
  LSAN_OPTIONS="exitcode=0" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan" \
    "$@" || status=1
  /usr/bin/python3 "$root/tests/robustness/sanitizer_logs.py" "$logs" "$root/" "$asan_build/plugins" || status=1
  return $status
}

stage_asan() {
  configure_asan
  local targets=(VeltraGraphGrain VeltraGraphLoop VeltraGraphPlay) t
  for t in $(test_targets "$asan_build"); do
    case " $asan_skip_targets " in *" $t "*) ;; *) targets+=("$t") ;; esac
  done
  cmake --build "$asan_build" -j "$jobs" --target "${targets[@]}"

  say "unit, robustness and real-server tests under ASan + UBSan"
  local exclude="_NOT_BUILT\$"
  if [ -n "$asan_known_issues" ]; then exclude="$exclude|$asan_known_issues"; fi
  (
    cd "$asan_build"
    VELTRA_SOAK_SECONDS="${VELTRA_SOAK_SECONDS:-8}" VELTRA_SOAK_SANITIZED=1 \
      with_asan_logs "$asan_build/sanitizer-logs" \
      ctest --output-on-failure -j "$test_jobs" -L 'unit|integration|robustness' -E "$exclude"
  )
}

stage_hunt() {
  if [ ! -x "$asan_shim/scsynth" ] || [ ! -f "$asan_build/plugins/VeltraGraphPlay.so" ]; then
    configure_asan
    cmake --build "$asan_build" -j "$jobs" --target VeltraGraphGrain VeltraGraphLoop VeltraGraphPlay
  fi
  say "the hunt for $hunt_seconds s against the ASan plug-ins"
  VELTRA_PLUGIN_DIR="$asan_build/plugins" with_asan_logs "$asan_build/sanitizer-logs-hunt" \
    /usr/bin/python3 "$root/tests/robustness/hunt.py" --seconds "$hunt_seconds" --max-hold "$hunt_max_hold" \
    --report "$asan_build/hunt.json"
}

stage_tsan() {
  local build="$root/build-tsan"
  ensure_clang_runtimes
  say "ThreadSanitizer build in $build"
  cmake -S "$root" -B "$build" "${build_flags[@]}" -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS=-fsanitize=thread" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" >/dev/null
  cmake --build "$build" -j "$jobs" --target veltra_concurrency_tests veltra_framework_tests veltra_store_stress_tests \
    veltra_parallel_tests veltra_grainmath_tests
  say "concurrency, framework and worker pool tests under TSan"
  local status=0
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  "$build/tests/robustness/veltra_concurrency_tests" --gtest_repeat=3 --gtest_brief=1 || status=1
  "$build/tests/unit/framework/veltra_framework_tests" --gtest_brief=1 || status=1
  "$build/tests/unit/framework/veltra_store_stress_tests" --gtest_brief=1 || status=1
  "$build/tests/unit/algorithm/veltra_parallel_tests" --gtest_repeat=3 --gtest_brief=1 || status=1
  "$build/tests/unit/graphgrain/veltra_grainmath_tests" --gtest_filter='SpectralClusteringThreads.*' --gtest_brief=1 ||
    status=1
  unset TSAN_OPTIONS
  return $status
}

stage_fuzz() {
  local build="$root/build-fuzz"
  ensure_clang_runtimes
  say "libFuzzer build in $build"
  cmake -S "$root" -B "$build" "${build_flags[@]}" -DCMAKE_CXX_COMPILER=clang++ \
    -DVELTRA_FUZZ=ON -DVELTRA_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" >/dev/null
  cmake --build "$build" -j "$jobs" --target fuzz_arguments fuzz_analysis fuzz_model_file
  local status=0 target
  for target in fuzz_arguments fuzz_analysis fuzz_model_file; do
    say "$target for $fuzz_seconds s"
    local work="$build/corpus/$target" artifacts="$build/artifacts"
    mkdir -p "$work" "$artifacts"
    ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$build/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work" "$root/fuzz/corpus/$target" \
      >"$build/$target.log" 2>&1 || { status=1; tail -60 "$build/$target.log"; }
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/$target.log" || true
  done
  return $status
}

failed=()
for stage in $stages; do
  case "$stage" in
    asan) stage_asan || failed+=(asan) ;;
    tsan) stage_tsan || failed+=(tsan) ;;
    fuzz) stage_fuzz || failed+=(fuzz) ;;
    hunt) stage_hunt || failed+=(hunt) ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all stages passed: $stages"
