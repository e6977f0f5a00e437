# 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix: the
# POSIX threads variant, which std::thread needs); the programs run under wine.
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELTRA_MINGW_ROOT /usr/x86_64-w64-mingw32)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH ${VELTRA_MINGW_ROOT})
# Test programs carry their runtime (libstdc++, libgcc, winpthread) inside, so
# that they need no DLL beside them, as the plug-ins do.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

include(${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake)
