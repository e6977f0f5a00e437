#pragma once
// Powers of two as the parameter rules use them: on the low 32 bits of the
// number, unsigned. nextPowerOfTwo is the smallest power of two not below the
// number (0 for 0, and 0 when it does not fit in 32 bits);
// previousPowerOfTwo the largest power of two strictly below it (0 for 0 and 1).
#include <cstdint>

namespace veltra::client {

constexpr std::int64_t nextPowerOfTwo(std::int64_t number) {
  auto v = static_cast<std::uint32_t>(number);
  v--;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  v++;
  return static_cast<std::int64_t>(v);
}

constexpr std::int64_t previousPowerOfTwo(std::int64_t number) {
  auto v = static_cast<std::uint32_t>(number);
  if (v <= 1) return 0;
  std::uint32_t below = v - 1;
  std::uint32_t top = 1;
  while (below >>= 1) top <<= 1;
  return static_cast<std::int64_t>(top);
}

constexpr bool isPowerOfTwo(std::int64_t number) { return number > 0 && (number & (number - 1)) == 0; }

} // namespace veltra::client
