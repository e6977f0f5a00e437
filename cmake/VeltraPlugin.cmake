# veltra_add_plugin(<Name> SOURCES <files...> LIBRARIES <libs...>)
# Makes the server plug-in <Name> for scsynth and, with VELTRA_SUPERNOVA,
# <Name>_supernova for supernova (the same sources with SUPERNOVA defined,
# see ServerVariants.cmake): MODULE libraries named as the servers look for
# them (.scx on macOS and Windows, .so elsewhere) that export only the four
# entry points (api_version, server_type, load, unload). Both install side
# by side; each server loads only the one built for it.
#
# Exports and links, per system:
#   ELF (Linux)  a version script (plugin.map); no symbol left unresolved;
#   macOS        an exported-symbols list (plugin.exports); whatever is left
#                unresolved is looked up in the server when it loads;
#   Windows      a module-definition file (plugin.def); Winsock, which the
#                server's reply-address type (a Boost address) needs.
if(APPLE OR WIN32)
  set(VELTRA_PLUGIN_SUFFIX ".scx")
else()
  set(VELTRA_PLUGIN_SUFFIX ".so")
endif()

function(veltra_add_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  _veltra_plugin_target(${name} "${ARG_SOURCES}" ${ARG_LIBRARIES} veltra_server_headers)
  if(VELTRA_SUPERNOVA)
    set(libraries "")
    foreach(library IN LISTS ARG_LIBRARIES ITEMS veltra_server_headers)
      veltra_supernova_variant(${library} variant)
      list(APPEND libraries ${variant})
    endforeach()
    _veltra_plugin_target(${name}_supernova "${ARG_SOURCES}" ${libraries})
  endif()
endfunction()

function(_veltra_plugin_target target sources)
  add_library(${target} MODULE ${sources})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "${VELTRA_PLUGIN_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/plugins)
  target_link_libraries(${target} PRIVATE ${ARGN} veltra_build_id veltra_options)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/plugin.def)
    target_link_libraries(${target} PRIVATE ws2_32)
  elseif(APPLE)
    target_link_options(${target} PRIVATE -undefined dynamic_lookup
      -Wl,-exported_symbols_list,${PROJECT_SOURCE_DIR}/cmake/plugin.exports)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.exports)
  else()
    target_link_options(${target} PRIVATE -Wl,--no-undefined
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${VELTRA_INSTALL_PLUGIN_DIR})
endfunction()

if(NOT DEFINED VELTRA_INSTALL_PLUGIN_DIR)
  set(VELTRA_INSTALL_PLUGIN_DIR "VeltraGraph/plugins")
endif()
