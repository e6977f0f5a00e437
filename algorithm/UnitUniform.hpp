#pragma once
// The draw on [0, 1) that decides the random steps of the playback walks.
//
// u = (x1 + x2 * 2^32) / 2^64 from two consecutive 32-bit engine outputs x1, x2,
// the sum rounded to a double before the (exact) division, and a result that
// rounds up to 1 replaced by the largest double below 1. This is, bit for bit,
// what std::uniform_real_distribution<double>(0, 1) gives with std::mt19937 in
// the GNU standard library (generate_canonical with 64 bits). Written out here
// so that a seeded walk plays the same frames whatever library it is built
// with.
//
// Real-time: two engine calls and a few floating-point operations; no state.
#include <cmath>
#include <cstdint>
#include <random>

namespace veltra::algorithm {

// The value for the engine outputs x1 (drawn first) and x2.
inline double unitFromWords(std::uint32_t first, std::uint32_t second) {
  constexpr double kTwo32 = 4294967296.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  const double sum = static_cast<double>(first) + static_cast<double>(second) * kTwo32;
  const double u = sum / kTwo64;
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

struct UnitUniform {
  double operator()(std::mt19937& engine) const {
    const auto first = static_cast<std::uint32_t>(engine());
    const auto second = static_cast<std::uint32_t>(engine());
    return unitFromWords(first, second);
  }
};

} // namespace veltra::algorithm
