# the worker pool, cancellation and progress (also run under ThreadSanitizer)
find_package(Threads REQUIRED)
veltra_add_unit_test(veltra_parallel_tests RUN_SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parallel/ParallelTest.cpp
  LIBRARIES veltra_algorithm Threads::Threads)
