#pragma once
// Values a controlling program can send, drawn from fuzz input: integers as
// an OSC int or a truncated float can carry them (32-bit range), reals of any
// 32- or 64-bit pattern (NaN, infinities, denormals), each class favouring
// the edges where parameter rules change.
#include "parameters/ArgumentSource.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace veltra::client::fuzz {

inline std::int64_t fuzzInteger(FuzzedDataProvider& in) {
  static constexpr std::int64_t kEdges[] = {0,    1,    -1,   2,     3,     4,       5,        -7,         7,
                                            8,    16,   63,   64,    65,    100,     255,      256,        512,
                                            1000, 1023, 1024, 2048,  4096,  16384,   65536,    1 << 20,    1 << 30,
                                            2147483647, -2147483647 - 1, 1073741825, -1024, -65536};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
  case 0: return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
  case 1: return in.ConsumeIntegralInRange<std::int64_t>(-8, 300);
  case 2: { // a float control, truncated as the query unit reads it
    const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return truncateToInteger(f);
  }
  default: return in.ConsumeIntegral<std::int32_t>();
  }
}

inline double fuzzReal(FuzzedDataProvider& in) {
  static const double kEdges[] = {0.0,    -0.0,   0.5,  1.0,   1.5,  -0.25, 0.3,  0.999999, 1e-300, 1e300, -1e300,
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                                  2147483648.0, -2147483649.0, 1.1e12};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
  case 0: return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
  case 1: return in.ConsumeFloatingPointInRange<double>(-2.0, 2.0);
  case 2: {
    const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  default: {
    const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  }
}

} // namespace veltra::client::fuzz
