/*
 * Synthesises the benchmark signal sample by sample. Note, key and pitch follow from the sample
 * index alone, while the noise floor and the random generator carry state from one sample to the
 * next, so samples have to be made in order from 0.
 */
#include "bench/support/BenchSource.hpp"

#include <cmath>
#include <random>

namespace veltra::bench {

std::vector<float> musicLikeSource(Index length, std::uint32_t seed) {
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kNote = 0.3;       // seconds per note
  constexpr Index kRiff = 8;          // notes per riff
  constexpr double kSection = 15.0;   // seconds per key
  // Pentatonic degrees of the riff, in semitones above the key's root.
  constexpr int kDegrees[kRiff] = {0, 3, 5, 7, 10, 7, 5, 12};
  constexpr int kKeys[4] = {0, 5, -2, 3};

  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> out(static_cast<std::size_t>(length > 0 ? length : 0));
  // 0.3 s at 44100 Hz gives 13230 samples a note.
  const auto notes = static_cast<Index>(kNote * kBenchSampleRate);
  double floorLevel = 0.0;
  for (Index n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / kBenchSampleRate;
    const Index note = n / notes;
    const double sinceNote = static_cast<double>(n - note * notes) / kBenchSampleRate;
    const int key = kKeys[static_cast<Index>(t / kSection) % 4];
    // Degree and key add up in semitones above 220 Hz: degree 12 in key 0 gives 440 Hz, degree 0
    // in key -2 about 196 Hz.
    const double f0 = 220.0 * std::pow(2.0, (kDegrees[note % kRiff] + key) / 12.0);
    double x = 0.0;
    const double envelope = std::exp(-5.0 * sinceNote);
    for (int h = 1; h <= 6; ++h) {
      x += envelope * std::exp(-0.35 * h) * std::sin(kTwoPi * f0 * h * sinceNote);
    }
    // Even notes draw three noise values a sample and odd ones two, so changing the order or
    // number of draws changes the signal for a given seed.
    if (note % 2 == 0) x += 0.6 * std::exp(-60.0 * sinceNote) * noise(rng);
    floorLevel = 0.999 * floorLevel + 0.001 * noise(rng); // low-passed, drifting
    x += 0.3 * floorLevel + 0.003 * noise(rng);
    out[static_cast<std::size_t>(n)] = static_cast<float>(0.3 * x);
  }
  return out;
}

} // namespace veltra::bench
