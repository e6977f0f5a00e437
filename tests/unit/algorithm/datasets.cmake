# labelled point sets
veltra_add_unit_test(veltra_datasets_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datasets/DataSetTest.cpp
  LIBRARIES veltra_algorithm)
