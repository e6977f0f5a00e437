#!/usr/bin/env bash
# Configures and builds into build/ (or $VELTRA_BUILD_DIR):
#   scripts/build.sh           the plug-ins (scsynth and supernova) and every test
#   scripts/build.sh --user    the plug-ins only, for installing (no tests, no benchmarks)
# Other arguments go to CMake's configure step (e.g. -DVELTRA_NATIVE=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
jobs="${VELTRA_JOBS:-$(nproc)}"
# Set every time: a tree configured once for users builds the tests again when
# asked for the full build.
what=(-DVELTRA_BUILD_TESTS=ON)
args=()
for arg in "$@"; do
  case "$arg" in
    --user) what=(-DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCHMARKS=OFF -DVELTRA_FUZZ=OFF) ;;
    *) args+=("$arg") ;;
  esac
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${what[@]}" ${args[@]+"${args[@]}"} >/dev/null
cmake --build "$build" -j "$jobs"
