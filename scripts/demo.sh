#!/usr/bin/env bash
# The main job: set up, build, then load the three plug-ins into a real scsynth.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
VELTRA_BUILD_TESTS=OFF "$root/scripts/build.sh"
exec /usr/bin/python3 "$root/scripts/demo.py" --plugins "$build/plugins" --out "$root/out" "$@"
