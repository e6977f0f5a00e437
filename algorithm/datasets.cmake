# labelled point sets
target_sources(veltra_algorithm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DataSet.hpp
  ${CMAKE_CURRENT_LIST_DIR}/DataSet.cpp)
