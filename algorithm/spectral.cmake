# functions with the same bits everywhere, FFT, windows, STFT/ISTFT, streaming resynthesis
target_sources(veltra_algorithm PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Types.hpp)
target_sources(veltra_algorithm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AlignedBuffer.hpp
  ${CMAKE_CURRENT_LIST_DIR}/PortableMath.hpp
  ${CMAKE_CURRENT_LIST_DIR}/PortableMath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FFT.hpp
  ${CMAKE_CURRENT_LIST_DIR}/FFT.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Windows.hpp
  ${CMAKE_CURRENT_LIST_DIR}/Windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/STFT.hpp
  ${CMAKE_CURRENT_LIST_DIR}/STFT.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OverlapAddStream.hpp
  ${CMAKE_CURRENT_LIST_DIR}/OverlapAddStream.cpp)
