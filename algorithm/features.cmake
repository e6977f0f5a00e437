# mel bands, distances, source analysis, running median, peaks
target_sources(veltra_algorithm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MelFilterbank.hpp
  ${CMAKE_CURRENT_LIST_DIR}/MelFilterbank.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Distances.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Distances.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JensenShannon.hpp
  ${CMAKE_CURRENT_LIST_DIR}/LogCoefficients.hpp
  ${CMAKE_CURRENT_LIST_DIR}/JensenShannon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KernelSets.hpp
  ${CMAKE_CURRENT_LIST_DIR}/KernelSets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JensenShannonBracket.hpp
  ${CMAKE_CURRENT_LIST_DIR}/JensenShannonBracket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FloatLog.hpp
  ${CMAKE_CURRENT_LIST_DIR}/FloatDistances.hpp
  ${CMAKE_CURRENT_LIST_DIR}/DistanceCodes.hpp
  ${CMAKE_CURRENT_LIST_DIR}/DistanceCodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DistanceCodeTiles.hpp
  ${CMAKE_CURRENT_LIST_DIR}/SourceAnalysis.hpp
  ${CMAKE_CURRENT_LIST_DIR}/SourceAnalysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RunningMedian.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Peaks.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Peaks.cpp)
# The bracket's square roots are vectorised only without errno (nothing there
# reads it).
if(NOT MSVC)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/JensenShannonBracket.cpp PROPERTIES COMPILE_OPTIONS "-fno-math-errno;-ffp-contract=fast")
endif()
