# mel bands, distances, source analysis, running median, peaks, the uniform draw
veltra_add_unit_test(veltra_features_tests COUNTS_ALLOCATIONS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/features/MelFilterbankTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/DistancesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/JensenShannonTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/JensenShannonBracketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/FloatDistancesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/DistanceCodesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/KernelSetsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/SourceAnalysisTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/RunningMedianTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/PeaksTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/features/UnitUniformTest.cpp
  LIBRARIES veltra_algorithm veltra_reference)
