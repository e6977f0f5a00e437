# unit tests of the granular client's numeric parts
veltra_add_unit_test(veltra_grainmath_tests COUNTS_ALLOCATIONS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/grainmath/StandardRandTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grainmath/RTPGHITest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grainmath/KMeansTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grainmath/SpectralClusteringTest.cpp
  LIBRARIES veltra_graphgrain veltra_algorithm veltra_reference)
