# Included by the toolchain files: the header-only libraries of the build
# machine (Eigen, Spectra, Boost, xxHash) and the server's plug-in headers serve every
# target, since they hold no compiled code. They are reached through a folder
# of links to those trees alone, so that the build machine's C library headers
# (also in /usr/include) never stand in for the target's.
set(_veltra_host_headers "${CMAKE_BINARY_DIR}/host-headers")
foreach(_veltra_tree boost Spectra)
  if(NOT EXISTS "${_veltra_host_headers}/${_veltra_tree}")
    file(MAKE_DIRECTORY "${_veltra_host_headers}")
    file(CREATE_LINK "/usr/include/${_veltra_tree}" "${_veltra_host_headers}/${_veltra_tree}" SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS "${_veltra_host_headers}/xxhash.h")
  file(CREATE_LINK "/usr/include/xxhash.h" "${_veltra_host_headers}/xxhash.h" SYMBOLIC)
endif()
set(XXHASH_INCLUDE_DIR "${_veltra_host_headers}" CACHE PATH "xxHash's header (used header-only; the build machine's copy)")
set(Eigen3_DIR /usr/share/eigen3/cmake CACHE PATH "Eigen's package folder (header-only, the build machine's copy)")
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${_veltra_host_headers}" CACHE PATH "Boost's headers (the build machine's copy)")
set(SPECTRA_INCLUDE_DIR "${_veltra_host_headers}" CACHE PATH "Spectra's headers (the build machine's copy)")
set(SC_PLUGIN_INTERFACE_DIR /usr/include/SuperCollider/plugin_interface CACHE PATH
  "The server's plug-in headers (the build machine's copy)")

# No GoogleTest is packaged for the target: the tests build it from Debian's
# source package (googletest) instead.
set(VELTRA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")

# Only the target's own libraries and headers; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
