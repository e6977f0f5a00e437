# the granular client's model, walk and playback
veltra_add_unit_test(veltra_graingraph_tests COUNTS_ALLOCATIONS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/graingraph/GraphGrainModelTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graingraph/GraphGrainWalkTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graingraph/GraphGrainAnalysisTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graingraph/GraphGrainClientTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graingraph/GraphGrainRepresentationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/graingraph/GrainModelFileTest.cpp
  LIBRARIES veltra_graphgrain veltra_algorithm veltra_reference)
