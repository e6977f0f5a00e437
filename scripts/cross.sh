#!/usr/bin/env bash
# Builds the plug-ins and the unit tests for the other systems and C++
# libraries the project supports, and runs the tests there:
#   windows  MinGW-w64 (cmake/toolchains/mingw-w64-x86_64.cmake): the .scx
#            plug-ins, checked for their four entry points and for importing
#            only system DLLs; the unit tests under wine
#   aarch64  clang for 64-bit Arm Linux (cmake/toolchains/aarch64-linux-clang.cmake):
#            the unit tests under qemu-user
#   libcxx   clang with libc++ on this machine: the unit tests and the
#            real-server tests
# Each target prints one closing line "<target>: N passed, N failed"; a file
# that does not compile, a plug-in that is not made or a check that fails
# counts as a failure of its target. Exits non-zero when any target failed.
#
#   scripts/cross.sh [windows] [aarch64] [libcxx]     (default: all three)
#
# Build folders: $VELTRA_CROSS_DIR/<target> (default build-cross/ in the
# source tree). Only the plug-ins and the unit tests are built (no
# benchmarks, no fuzzing). The packages come from scripts/setup.sh (with
# --cross when a Windows or Arm target is asked for; it installs them).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="${VELTRA_CROSS_DIR:-$root/build-cross}"
jobs="${VELTRA_JOBS:-$(nproc)}"
test_jobs="${VELTRA_TEST_JOBS:-2}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(windows aarch64 libcxx)
for t in "${targets[@]}"; do
  case "$t" in
    windows | aarch64) "$root/scripts/setup.sh" --cross; break ;;
  esac
done

plugins=(VeltraGraphGrain VeltraGraphLoop VeltraGraphPlay)
summary=()
unit_programs=()
failed_any=0

# The entry points a server looks up, and the DLLs every Windows has.
windows_exports=(api_version server_type load unload)
windows_system_dlls='^(kernel32|user32|advapi32|ws2_32|msvcrt|ucrtbase|shell32|ole32|bcrypt|ntdll|api-ms-win-.*)\.dll$'

configure() { # <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRA_BUILD_TESTS=ON \
    -DVELTRA_BUILD_BENCHMARKS=OFF -DVELTRA_FUZZ=OFF -DVELTRA_SUPERNOVA=ON "$@" >"$dir.configure.log" 2>&1
}

# The plug-ins and the unit test programs, and nothing else; keeps going past
# a file that does not compile so that everything else still gets tested.
build_targets() { # <dir>
  local dir="$1" wanted=()
  local p
  for p in "${plugins[@]}"; do wanted+=("$p" "${p}_supernova"); done
  # Every executable under tests/unit (each one program per area).
  mapfile -t unit < <(ninja -C "$dir" -t targets all 2>/dev/null |
    sed -n 's|^tests/unit/[^:]*/\(veltra_[a-z0-9_]*_tests\)\(\.exe\)\?: .*|\1|p' | sort -u)
  wanted+=("${unit[@]}")
  unit_programs=("${unit[@]}")
  cmake --build "$dir" -j "$jobs" --target "${wanted[@]}" -- -k 0 >"$dir.build.log" 2>&1
}

# Adds ctest's counts for <dir> (labels matching <regex>) to passed/failed.
run_ctest() { # <dir> <label regex>
  local dir="$1" labels="$2" log="$1.ctest.log"
  (cd "$dir" && ctest -L "$labels" -j "$test_jobs" --output-on-failure --timeout 600 >"$log" 2>&1)
  local line total bad
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
  if [ -z "$line" ]; then
    failed=$((failed + 1)); echo "  no test ran (see $log)"; return
  fi
  bad="$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")"
  total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
  passed=$((passed + total - bad)); failed=$((failed + bad))
  [ "$bad" = 0 ] || sed -n '/The following tests FAILED/,$p' "$log" | sed 's/^/  /'
}

# One point per plug-in library: made, or not.
check_plugins_made() { # <dir> <suffix>
  local dir="$1" suffix="$2" p v
  for p in "${plugins[@]}"; do
    for v in "$p" "${p}_supernova"; do
      if [ -f "$dir/plugins/$v$suffix" ]; then passed=$((passed + 1))
      else failed=$((failed + 1)); echo "  not made: plugins/$v$suffix"; fi
    done
  done
}

# One point per unit test program: linked, or not (ctest does not list the
# tests of a program that was never made).
check_unit_programs_made() { # <dir>
  local dir="$1" u
  for u in "${unit_programs[@]}"; do
    if [ -n "$(find "$dir/tests/unit" -name "$u" -o -name "$u.exe" | head -1)" ]; then passed=$((passed + 1))
    else failed=$((failed + 1)); echo "  not made: $u"; fi
  done
}

# Each .scx exports the four entry points and imports only system DLLs.
check_windows_libraries() { # <dir>
  local dir="$1" lib dump exported missing imports symbol
  for lib in "$dir"/plugins/*.scx; do
    [ -f "$lib" ] || continue
    dump="$(x86_64-w64-mingw32-objdump -p "$lib")"
    exported="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump")"
    missing=()
    for symbol in "${windows_exports[@]}"; do
      grep -Eq "\] $symbol\$" <<<"$exported" || missing+=("$symbol")
    done
    imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | grep -Ev "$windows_system_dlls" | tr '\n' ' ')"
    if [ ${#missing[@]} -eq 0 ] && [ -z "$imports" ]; then passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "  $(basename "$lib"): missing exports [${missing[*]}] other DLLs [$imports]"
    fi
  done
}

run_target() { # <name>
  local name="$1" dir="$base/$1" start=$SECONDS
  passed=0; failed=0
  mkdir -p "$base"
  echo "cross: $name (logs in $dir.*.log)"
  case "$name" in
    windows)
      if configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake"; then
        # A prefix of its own, made once per build folder, keeps wine quiet and
        # away from the user's own.
        export WINEPREFIX="$dir/wine" WINEDEBUG=-all
        build_targets "$dir" || echo "  the build stopped with errors (see $dir.build.log)"
        check_plugins_made "$dir" .scx
        check_unit_programs_made "$dir"
        check_windows_libraries "$dir"
        run_ctest "$dir" '^unit$'
      else failed=$((failed + 1)); echo "  configure failed (see $dir.configure.log)"; fi ;;
    aarch64)
      if configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-clang.cmake"; then
        build_targets "$dir" || echo "  the build stopped with errors (see $dir.build.log)"
        check_plugins_made "$dir" .so
        check_unit_programs_made "$dir"
        # Tests that time or re-run themselves allow for the emulator.
        VELTRA_TEST_EMULATED=1 run_ctest "$dir" '^unit$'
      else failed=$((failed + 1)); echo "  configure failed (see $dir.configure.log)"; fi ;;
    libcxx)
      # The build machine's GoogleTest is built against libstdc++: build it
      # from source with libc++ like everything else.
      if configure "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
        -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++ \
        -DVELTRA_GTEST_SOURCE_DIR=/usr/src/googletest; then
        build_targets "$dir" || echo "  the build stopped with errors (see $dir.build.log)"
        check_plugins_made "$dir" .so
        check_unit_programs_made "$dir"
        VELTRA_SERVERS="${VELTRA_SERVERS:-scsynth,supernova}" run_ctest "$dir" '^(unit|integration)$'
      else failed=$((failed + 1)); echo "  configure failed (see $dir.configure.log)"; fi ;;
    *) echo "cross: unknown target $name (windows, aarch64, libcxx)" >&2; exit 2 ;;
  esac
  echo "  $name took $((SECONDS - start)) s"
  summary+=("$name: $passed passed, $failed failed")
  [ "$failed" = 0 ] || failed_any=1
}

for t in "${targets[@]}"; do run_target "$t"; done
printf '%s\n' "${summary[@]}"
exit "$failed_any"
