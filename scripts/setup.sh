#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # build
  g++ cmake make git pkg-config
  libeigen3-dev libspectra-dev libboost-dev
  supercollider-server supercollider-supernova supercollider-dev supercollider-common
  # unit tests and benchmarks
  googletest libgtest-dev libbenchmark-dev libfftw3-dev
  # sanitizer and fuzzing builds
  clang libclang-rt-14-dev
  # real-server tests and the demo
  jackd2 liblo7 liblo-dev libsndfile1-dev
  python3 python3-liblo python3-soundfile python3-numpy python3-pytest python3-matplotlib
  # language-side tests
  supercollider-language
  # cross-builds (scripts/cross.sh): Windows under wine, 64-bit Arm under
  # qemu-user, clang with libc++; GoogleTest from source (googletest above)
  ninja-build g++-mingw-w64-x86-64-posix wine wine64
  qemu-user libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross binutils-aarch64-linux-gnu
  libc++-14-dev libc++abi-14-dev
  # the workflow check (tests/install)
  python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
