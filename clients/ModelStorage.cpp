/*
 * Fills a model file's header from an analysis, and turns a header read back into settings for
 * playback. The second job runs in stages that lean on each other: the sizes first, then the
 * source length, then the frame count that hop and length imply. The first mismatch throws through
 * refuse(), so settings come back only when every stage agrees.
 */
#include "clients/ModelStorage.hpp"

#include "algorithm/OverlapAddStream.hpp"
#include "algorithm/STFT.hpp"

#include <cstdint>
#include <limits>

namespace veltra::client {

ModelFileHeader modelFileHeader(const char* plugin, const char* codeScheme, const algorithm::SpectralSettings& settings,
                                Index frames, const ModelOrigin& origin,
                                std::vector<std::pair<std::string, double>> parameters) {
  ModelFileHeader header;
  header.plugin = plugin;
  header.codeScheme = codeScheme;
  header.windowSize = settings.windowSize;
  header.hopSize = settings.hopSize;
  header.fftSize = settings.fftSize;
  header.frames = frames;
  header.origin = origin;
  header.parameters = std::move(parameters);
  return header;
}

algorithm::SpectralSettings playableSettings(const ModelFileHeader& header, Index sourceLength) {
  constexpr Index kMaxFrame = algorithm::OverlapAddStream::kMaxFrameSize;
  const algorithm::SpectralSettings s{static_cast<Index>(header.windowSize), static_cast<Index>(header.hopSize),
                                      static_cast<Index>(header.fftSize)};
  // The test for at least 1 is needed because 0 & -1 is also 0. 1024 & 1023 gives 0 and passes;
  // 1000 & 999 gives 992 and fails.
  const bool powerOfTwo = s.fftSize >= 1 && (s.fftSize & (s.fftSize - 1)) == 0;
  // The window needs no upper bound of its own, as it may not exceed the FFT size, itself capped
  // at kMaxFrame. The hop may exceed the window, so it is capped separately.
  if (s.windowSize < 1 || s.hopSize < 1 || s.hopSize > kMaxFrame || !powerOfTwo || s.fftSize < s.windowSize ||
      s.fftSize > kMaxFrame) {
    ModelFileReader::refuse("header", joinText("holds settings playback cannot use (window ", s.windowSize, ", hop ",
                                               s.hopSize, ", FFT size ", s.fftSize, "): a window and hop of at least 1 "
                                               "and a power-of-two FFT size from the window up to ", kMaxFrame));
  }
  if (sourceLength < 1 || header.origin.sourceFrames != sourceLength) {
    ModelFileReader::refuse("header", joinText("names a source of ", header.origin.sourceFrames, " samples, not ",
                                               sourceLength));
  }
  // Reached only with a hop and a source length of at least 1.
  const Index frames = algorithm::STFT::frameCount(sourceLength, s.hopSize);
  // The second test keeps every frame index within a signed 32-bit integer.
  if (header.frames != frames || frames > std::numeric_limits<std::int32_t>::max()) {
    ModelFileReader::refuse("header", joinText("holds ", header.frames, " frames, not the ", frames, " that hop ",
                                               s.hopSize, " makes of ", sourceLength, " samples"));
  }
  return s;
}

} // namespace veltra::client
