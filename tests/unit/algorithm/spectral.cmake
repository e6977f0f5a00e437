# the portable sine, cosine, exp and log, FFT, windows, STFT/ISTFT, streaming resynthesis
veltra_add_unit_test(veltra_spectral_tests COUNTS_ALLOCATIONS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/spectral/PortableMathTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spectral/FFTTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spectral/WindowsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spectral/STFTTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spectral/OverlapAddStreamTest.cpp
  LIBRARIES veltra_algorithm)
