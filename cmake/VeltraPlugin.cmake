# veltra_add_plugin(<Name> SOURCES <files...> LIBRARIES <libs...>)
# Makes the server plug-in <Name>.so for scsynth and, with VELTRA_SUPERNOVA,
# <Name>_supernova.so for supernova (the same sources with SUPERNOVA defined,
# see ServerVariants.cmake): MODULE libraries that export only the three entry
# points the servers look for and leave no symbol unresolved. Both install
# side by side; each server loads only the one built for it.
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
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/plugins)
  target_link_libraries(${target} PRIVATE ${ARGN} veltra_build_id veltra_options)
  target_link_options(${target} PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  install(TARGETS ${target} LIBRARY DESTINATION ${VELTRA_INSTALL_PLUGIN_DIR})
endfunction()

if(NOT DEFINED VELTRA_INSTALL_PLUGIN_DIR)
  set(VELTRA_INSTALL_PLUGIN_DIR "VeltraGraph/plugins")
endif()
