#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, real-server tests, the
# language-side tests, the clang + libc++ build with its unit and real-server
# tests (scripts/cross.sh libcxx), then the sanitizer and fuzzing stages
# (scripts/robustness.sh; VELTRA_SKIP_ROBUSTNESS=1 leaves them out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# Both servers are required here (a build without the supernova plug-ins fails).
(cd "$build" && VELTRA_SERVERS="${VELTRA_SERVERS:-scsynth,supernova}" \
  ctest --output-on-failure -j "${VELTRA_TEST_JOBS:-2}" "$@")
# The same plug-ins and tests built with clang and libc++ (the Windows and
# Arm targets of scripts/cross.sh are run by hand, see README "Platforms").
"$root/scripts/cross.sh" libcxx
if [ "${VELTRA_SKIP_ROBUSTNESS:-0}" != 1 ]; then
  "$root/scripts/robustness.sh"
fi
