#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests and the real-server tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "${VELTRA_TEST_JOBS:-2}" "$@"
