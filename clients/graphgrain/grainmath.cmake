# Numeric parts of the granular client: the rand sequence, RTPGHI, k-means and
# the spectral clustering of frames.
target_sources(veltra_graphgrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/StandardRand.hpp
  ${CMAKE_CURRENT_LIST_DIR}/StandardRand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTPGHI.hpp
  ${CMAKE_CURRENT_LIST_DIR}/RTPGHI.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTPGHIOrder.hpp
  ${CMAKE_CURRENT_LIST_DIR}/RTPGHIOrder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTPGHIRankQueue.hpp
  ${CMAKE_CURRENT_LIST_DIR}/KMeans.hpp
  ${CMAKE_CURRENT_LIST_DIR}/KMeans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GraphComponents.hpp
  ${CMAKE_CURRENT_LIST_DIR}/GraphComponents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NormalisedLaplacian.hpp
  ${CMAKE_CURRENT_LIST_DIR}/NormalisedLaplacian.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LaplacianArnoldiOp.hpp
  ${CMAKE_CURRENT_LIST_DIR}/LaplacianOperator.hpp
  ${CMAKE_CURRENT_LIST_DIR}/LaplacianOperator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpectralClustering.hpp
  ${CMAKE_CURRENT_LIST_DIR}/SpectralClustering.cpp)
