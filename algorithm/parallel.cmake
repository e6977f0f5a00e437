# worker threads, cancellation and progress of analyses
find_package(Threads REQUIRED)
target_sources(veltra_algorithm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Parallel.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Parallel.cpp)
target_link_libraries(veltra_algorithm PUBLIC Threads::Threads PRIVATE veltra_platform)
target_sources(veltra_algorithm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PageAdvice.hpp
  ${CMAKE_CURRENT_LIST_DIR}/PageAdvice.cpp)
