# The version command prints a 40-hex-digit identifier of the source revision,
# fixed when the project is configured.
set(VELTRA_BUILD_ID "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _veltra_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _veltra_rev_result ERROR_QUIET)
  if(_veltra_rev_result EQUAL 0 AND _veltra_rev MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_veltra_rev}" _veltra_rev_length)
    if(_veltra_rev_length EQUAL 40)
      set(VELTRA_BUILD_ID "${_veltra_rev}")
    endif()
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildId.hpp.in
  ${PROJECT_BINARY_DIR}/generated/framework/BuildId.hpp @ONLY)
add_library(veltra_build_id INTERFACE)
target_include_directories(veltra_build_id INTERFACE ${PROJECT_BINARY_DIR}/generated)
