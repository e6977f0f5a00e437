#!/usr/bin/env bash
# The main job: set up, build, then analyse a sound with each plug-in in a real
# scsynth and render what each plays, with a picture of it, into out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec /usr/bin/python3 "$root/scripts/demo.py" --plugins "$build/plugins" --out "$root/out" "$@"
