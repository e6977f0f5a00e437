# Every plug-in is built once per server: <Name>.so (.scx on macOS and
# Windows) for scsynth and <Name>_supernova.so (_supernova.scx) for
# supernova. The server's plug-in headers change their
# records when SUPERNOVA is defined (a lock in every SndBuf, bus locks in the
# World, ...), so a library that includes them is compiled a second time with
# SUPERNOVA defined, while the libraries that do not are compiled once and
# linked into both plug-ins.
#
# A library includes the server's headers exactly when it links
# veltra_server_headers itself (PUBLIC or PRIVATE). The libraries compiled
# once are held to that: they see a folder of stand-in server headers ahead
# of the real ones, each an #error, so an include that would need the second
# compilation breaks the build instead of mixing two layouts in one plug-in.
#
#   veltra_supernova_variant(<target> <out-var>)
# names the supernova counterpart of <target>, making it on first use:
#   - the target itself when nothing it links differs between the servers;
#   - for a library that links veltra_server_headers, <target>_supernova, the
#     same sources compiled with SUPERNOVA and linked to the counterparts;
#   - for any other library, <target>_supernova, an interface that links the
#     library's archive as it is, followed by the counterparts of its own links.

add_library(veltra_server_headers_supernova INTERFACE)
target_link_libraries(veltra_server_headers_supernova INTERFACE veltra_server_headers)
target_compile_definitions(veltra_server_headers_supernova INTERFACE SUPERNOVA)
set_property(GLOBAL PROPERTY VELTRA_SUPERNOVA_OF_veltra_server_headers veltra_server_headers_supernova)

set(VELTRA_SERVER_NEUTRAL_INCLUDE_DIR ${PROJECT_BINARY_DIR}/server-neutral)
set(_veltra_server_header_globs "")
foreach(_dir IN LISTS SC_NEUTRAL_HEADER_DIRS)
  list(APPEND _veltra_server_header_globs ${_dir}/*.h ${_dir}/*.hpp)
endforeach()
file(GLOB _veltra_server_header_paths ${_veltra_server_header_globs})
foreach(_path IN LISTS _veltra_server_header_paths)
  get_filename_component(_header "${_path}" NAME)
  file(CONFIGURE OUTPUT ${VELTRA_SERVER_NEUTRAL_INCLUDE_DIR}/${_header} CONTENT
    "#error \"${_header}: this library is compiled once for scsynth and supernova; link veltra_server_headers to compile it per server\"\n")
endforeach()

# The counterpart of one link item: a target, $<LINK_ONLY:target>, or anything
# else (flags, paths, CMake's own markers), which stays as it is.
function(_veltra_supernova_item item out)
  if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$" AND TARGET "${CMAKE_MATCH_1}")
    veltra_supernova_variant(${CMAKE_MATCH_1} mapped)
    set(${out} "$<LINK_ONLY:${mapped}>" PARENT_SCOPE)
  elseif(TARGET "${item}")
    veltra_supernova_variant(${item} mapped)
    set(${out} "${mapped}" PARENT_SCOPE)
  else()
    set(${out} "${item}" PARENT_SCOPE)
  endif()
endfunction()

function(_veltra_supernova_items in out)
  set(mapped_items "")
  foreach(item IN LISTS in)
    _veltra_supernova_item("${item}" mapped)
    list(APPEND mapped_items "${mapped}")
  endforeach()
  set(${out} "${mapped_items}" PARENT_SCOPE)
endfunction()

# Copies the properties named in ARGN that are set on `from`.
function(_veltra_copy_properties from to)
  foreach(property IN LISTS ARGN)
    get_target_property(value ${from} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${to} PROPERTY ${property} "${value}")
    endif()
  endforeach()
endfunction()

set(_veltra_usage_properties INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
  INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES)

function(veltra_supernova_variant name out)
  get_property(known GLOBAL PROPERTY VELTRA_SUPERNOVA_OF_${name})
  if(known)
    set(${out} ${known} PARENT_SCOPE)
    return()
  endif()
  get_target_property(imported ${name} IMPORTED)
  get_target_property(type ${name} TYPE)
  set(variant ${name})
  if(NOT imported)
    get_target_property(links ${name} LINK_LIBRARIES)
    get_target_property(interface_links ${name} INTERFACE_LINK_LIBRARIES)
    foreach(list_name links interface_links)
      if(NOT ${list_name})
        set(${list_name} "")
      endif()
    endforeach()
    _veltra_supernova_items("${links}" mapped_links)
    _veltra_supernova_items("${interface_links}" mapped_interface_links)
    set(differs FALSE)
    if(NOT mapped_links STREQUAL links OR NOT mapped_interface_links STREQUAL interface_links)
      set(differs TRUE)
    endif()
    if(type STREQUAL "STATIC_LIBRARY" AND "veltra_server_headers" IN_LIST links)
      set(variant ${name}_supernova)
      get_target_property(sources ${name} SOURCES)
      get_target_property(source_dir ${name} SOURCE_DIR)
      list(TRANSFORM sources PREPEND "${source_dir}/" REGEX "^[^/$]")
      add_library(${variant} STATIC ${sources})
      _veltra_copy_properties(${name} ${variant} INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
        COMPILE_FEATURES LINKER_LANGUAGE ${_veltra_usage_properties})
      set_target_properties(${variant} PROPERTIES
        LINK_LIBRARIES "${mapped_links}" INTERFACE_LINK_LIBRARIES "${mapped_interface_links}")
    else()
      if(type STREQUAL "STATIC_LIBRARY")
        target_include_directories(${name} BEFORE PRIVATE ${VELTRA_SERVER_NEUTRAL_INCLUDE_DIR})
      endif()
      if(differs)
        set(variant ${name}_supernova)
        add_library(${variant} INTERFACE)
        _veltra_copy_properties(${name} ${variant} ${_veltra_usage_properties})
        if(type STREQUAL "STATIC_LIBRARY")
          # The archive itself, by file: linking the target would bring in its
          # scsynth links too.
          set(mapped_interface_links "$<TARGET_FILE:${name}>" ${mapped_interface_links})
          add_dependencies(${variant} ${name})
        endif()
        set_target_properties(${variant} PROPERTIES INTERFACE_LINK_LIBRARIES "${mapped_interface_links}")
      endif()
    endif()
  endif()
  set_property(GLOBAL PROPERTY VELTRA_SUPERNOVA_OF_${name} ${variant})
  set(${out} ${variant} PARENT_SCOPE)
endfunction()
