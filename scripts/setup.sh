#!/usr/bin/env bash
# Installs the Debian packages a build needs. Safe to run again: packages
# already present are skipped.
#   scripts/setup.sh           everything the build, the tests and the demo need
#   scripts/setup.sh --user    only what building and installing the plug-ins needs
#                              (scripts/build.sh --user, cmake --install)
#   scripts/setup.sh --cross   everything, and the Windows and 64-bit Arm
#                              cross-builds' toolchains and emulators
#   --list                     prints the packages, one a line, and installs nothing
set -euo pipefail

# The users' build: a C++17 compiler, CMake and make, the headers the plug-ins
# include (Eigen, Spectra, Boost, the server's plug-in headers in
# supercollider-dev) and git, whose revision becomes the build identifier that
# the version command prints. supercollider-server is what the plug-ins run in.
user_packages=(
  g++ cmake make git
  libeigen3-dev libspectra-dev libboost-dev
  # the model files' checksums (header only)
  libxxhash-dev
  supercollider-server supercollider-dev
)
developer_packages=(
  pkg-config supercollider-supernova supercollider-common
  # unit tests and benchmarks
  googletest libgtest-dev libbenchmark-dev libfftw3-dev
  # sanitizer and fuzzing builds
  clang libclang-rt-14-dev
  # real-server tests and the demo
  jackd2 liblo7 liblo-dev libsndfile1-dev
  python3 python3-liblo python3-soundfile python3-numpy python3-pytest python3-matplotlib
  # language-side tests
  supercollider-language
  # the clang + libc++ build of the test command (scripts/cross.sh libcxx)
  ninja-build libc++-14-dev libc++abi-14-dev
  # the workflow check (tests/install)
  python3-yaml
)

# The other systems' builds, run by hand (scripts/cross.sh windows aarch64):
# Windows under wine, 64-bit Arm under qemu-user; GoogleTest from source
# (googletest above).
cross_packages=(
  g++-mingw-w64-x86-64-posix wine wine64
  qemu-user libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross binutils-aarch64-linux-gnu
)

packages=("${user_packages[@]}" "${developer_packages[@]}")
list=0
for arg in "$@"; do
  case "$arg" in
    --user) packages=("${user_packages[@]}") ;;
    --cross) packages=("${user_packages[@]}" "${developer_packages[@]}" "${cross_packages[@]}") ;;
    --list) list=1 ;;
    *) echo "setup: unknown argument $arg (use --user, --cross, --list)" >&2; exit 2 ;;
  esac
done

if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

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
