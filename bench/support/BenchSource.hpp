#pragma once
// The source every benchmark analyses: a deterministic, music-like signal.
//
// A riff of eight plucked notes (0.3 s each, six decaying harmonics) repeats
// every 2.4 s; a noise burst on every other note gives the transient detector
// something to find; every 15 s the riff moves to another key, so the frames
// fall into a few sections for the clustering; a quiet noise floor drifts
// underneath. One minute at 44.1 kHz is 2,646,000 samples, T = 5168 frames at
// hop 512, the size the performance figures are quoted for.
#include <cstdint>
#include <vector>

#include "algorithm/Types.hpp"

namespace veltra::bench {

using algorithm::Index;

inline constexpr double kBenchSampleRate = 44100.0;
inline constexpr Index kOneMinute = 2646000;
inline constexpr Index kHop = 512;
// 512 samples at 44.1 kHz, the hop's duration, in microseconds.
inline constexpr double kHopMicros = 1.0e6 * 512.0 / 44100.0;

// `length` samples of the signal above (the same samples for the same seed).
std::vector<float> musicLikeSource(Index length, std::uint32_t seed = 2024);

// Bytes of one T x T matrix of doubles.
inline double matrixBytes(Index frames) {
  return 8.0 * static_cast<double>(frames) * static_cast<double>(frames);
}

// Frames of `length` samples at hop `hop`: floor(L / H) + 1.
inline Index framesOf(Index length, Index hop) { return length / hop + 1; }

} // namespace veltra::bench
