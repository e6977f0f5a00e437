# Linux on 64-bit Arm with clang, from Debian's cross packages
# (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross,
# binutils-aarch64-linux-gnu); the programs run under qemu-user.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-clang.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELTRA_AARCH64_ROOT /usr/aarch64-linux-gnu)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
# The sysroot when compiling only: its headers replace /usr/include. The
# linker finds the libraries through the cross compiler's own layout, whose
# linker scripts name them by absolute path.
set(CMAKE_SYSROOT_COMPILE ${VELTRA_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH ${VELTRA_AARCH64_ROOT})

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VELTRA_AARCH64_ROOT})

include(${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake)
