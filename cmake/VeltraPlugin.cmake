# veltra_add_plugin(<Name> SOURCES <files...> LIBRARIES <libs...>)
# Makes the server plug-in <Name>.so: a MODULE library that exports only the
# three entry points the server looks for and leaves no symbol unresolved.
function(veltra_add_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/plugins)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} veltra_server_headers veltra_build_id veltra_options)
  target_link_options(${name} PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  install(TARGETS ${name} LIBRARY DESTINATION ${VELTRA_INSTALL_PLUGIN_DIR})
endfunction()

if(NOT DEFINED VELTRA_INSTALL_PLUGIN_DIR)
  set(VELTRA_INSTALL_PLUGIN_DIR "VeltraGraph/plugins")
endif()
