#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, real-server tests, the
# language-side tests, then the sanitizer and fuzzing stages
# (scripts/robustness.sh; VELTRA_SKIP_ROBUSTNESS=1 leaves them out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# Both servers are required here (a build without the supernova plug-ins fails).
(cd "$build" && VELTRA_SERVERS="${VELTRA_SERVERS:-scsynth,supernova}" \
  ctest --output-on-failure -j "${VELTRA_TEST_JOBS:-2}" "$@")
if [ "${VELTRA_SKIP_ROBUSTNESS:-0}" != 1 ]; then
  "$root/scripts/robustness.sh"
fi
