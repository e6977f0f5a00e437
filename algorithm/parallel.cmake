# worker threads, cancellation and progress of analyses
target_sources(veltra_algorithm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Parallel.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Parallel.cpp)
