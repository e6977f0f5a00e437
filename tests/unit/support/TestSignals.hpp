#pragma once
// Deterministic sources for tests: the same call gives the same samples on
// every run and every machine that uses the standard MT19937 engine.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace veltra::test {

// n samples uniform in [-1, 1), drawn in order from MT19937 seeded with `seed`.
inline std::vector<double> randomSignal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = u(rng);
  return x;
}

// Partials at 220, 1375 and 3100 Hz, the upper two cross-fading at 1.5 Hz, so
// that successive analysis frames differ a little; peak below 0.6.
inline std::vector<float> partialsTone(std::int64_t length, double rate = 44100.0) {
  std::vector<float> samples(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double mix = 0.5 + 0.5 * std::sin(2.0 * M_PI * 1.5 * t);
    samples[static_cast<std::size_t>(i)] = static_cast<float>(
        0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.2 * mix * std::sin(2.0 * M_PI * 1375.0 * t) +
        0.1 * (1.0 - mix) * std::sin(2.0 * M_PI * 3100.0 * t));
  }
  return samples;
}

} // namespace veltra::test
