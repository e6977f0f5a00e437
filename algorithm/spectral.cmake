# FFT, windows, STFT/ISTFT, streaming resynthesis
target_sources(veltra_algorithm PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Types.hpp)
