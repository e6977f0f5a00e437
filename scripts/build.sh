#!/usr/bin/env bash
# Configures and builds the plug-ins and tests into build/ (or $VELTRA_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
jobs="${VELTRA_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "$jobs"
