#pragma once
// The walk's draw on [0, 1) from its MT19937 engine.
//
// u = (x1 + x2 * 2^32) / 2^64 from the engine's next two 32-bit outputs x1 and
// x2, the sum rounded to a double before the exact division, and a value that
// rounds up to 1 replaced by the largest double below 1. This is what
// std::uniform_real_distribution<double> gives with std::mt19937 in the GNU
// standard library; written out so that a seeded walk plays the same frames
// whatever library it is built with.
//
// Real-time: two engine calls and a few floating-point operations; no state.
#include <cmath>
#include <cstdint>
#include <random>

namespace veltra::client::graphgrain {

struct UnitUniform {
  double operator()(std::mt19937& engine) const {
    constexpr double kTwo32 = 4294967296.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    const auto first = static_cast<double>(static_cast<std::uint32_t>(engine()));
    const auto second = static_cast<double>(static_cast<std::uint32_t>(engine()));
    const double u = (first + second * kTwo32) / kTwo64;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
  }
};

} // namespace veltra::client::graphgrain
