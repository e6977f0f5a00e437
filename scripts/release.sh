#!/usr/bin/env bash
# Makes the release archive dist/VeltraGraph-<version>-<id>.tar.gz: one folder
# VeltraGraph/ with the plug-ins for scsynth and supernova, the classes, the
# help and VERSION (the 40-digit build identifier that "/<Name>/version"
# prints; <id> is its first 12 digits), and beside them README.md (installing
# and a first example, from scripts/archive-README.md) and LICENSE. <version>
# is the release version of the source tree's VERSION file. A user unpacks it
# into their Extensions folder.
#
#   scripts/release.sh [--no-build] [--out DIR]
#
# Builds the plug-ins for users first (scripts/build.sh --user) in
# $VELTRA_BUILD_DIR (default build-release/); --no-build packs that tree as it
# stands. Prints the archive's path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELTRA_BUILD_DIR:-$root/build-release}"
out="$root/dist"
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0 ;;
    --out) out="$2"; shift ;;
    *) echo "release: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$do_build" = 1 ]; then
  VELTRA_BUILD_DIR="$build" "$root/scripts/build.sh" --user >&2
fi
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
version="$(cat "$stage/VeltraGraph/VERSION")"
cp "$root/scripts/archive-README.md" "$stage/VeltraGraph/README.md"
cp "$root/LICENSE" "$stage/VeltraGraph/LICENSE"
mkdir -p "$out"
release="$(head -n 1 "$root/VERSION")"
archive="$out/VeltraGraph-${release}-${version:0:12}.tar.gz"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" VeltraGraph
echo "$archive"
