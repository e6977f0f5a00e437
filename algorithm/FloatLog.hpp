#pragma once
// Eight-lane float arithmetic for the float distance kernel, and its
// natural logarithm with a stated error.
//
// The lanes are compiler vector extensions (GCC, clang): the same source
// becomes AVX2 in a function compiled for that target and pairs of SSE
// operations elsewhere. No fused multiply-add is written, and the build
// forbids contraction, so every operation rounds once, as the error bounds of
// its users count it.
//
// Header-only, allocation-free, noexcept: fit for any thread.
#include <cstring>

namespace veltra::algorithm::floatlanes {

typedef float Floats __attribute__((vector_size(32)));
typedef int Ints __attribute__((vector_size(32)));
typedef double Doubles __attribute__((vector_size(32)));
typedef float HalfFloats __attribute__((vector_size(16)));

inline constexpr int kLanes = 8;

// ln x for eight positive, normal, finite floats: x = 2^k (1 + f) with
// sqrt(2)/2 <= 1 + f <= sqrt(2), then log(1 + f) = f - f^2/2 + f^3 P(f) with
// the degree-8 minimax polynomial P of the Cephes single-precision log
// (evaluated by Estrin's scheme), and
// k ln 2 added in two parts (0.693359375 has 9 bits, so k times it is exact
// for |k| < 2^15). With u = 2^-24:
//
//   |logOf(x) - ln x| <= u (|ln x| + 1).
//
// Why: the reduction is exact (f = m - 1 by Sterbenz); the polynomial part
// y - f^2/2 is below 0.09 in magnitude over the interval, so its roundings and
// the polynomial's own error stay below 0.2 u (the tests measure f + y - z/2
// against ln(1 + f) for every mantissa); adding k times the short tail of
// ln 2 (|k| <= 150: below 0.04 in magnitude, its float's error below 1e-11 |k|)
// and then f rounds at most u (0.35 + 0.04); the last addition of k
// 0.693359375 rounds at most u |result|. Measured over every mantissa at
// several exponents: below u (|ln x| + 0.38). ln 1 is exactly 0. Zero,
// subnormals, infinities, NaN and negatives give garbage: callers keep them
// out.
// The logarithm comes in two steps so that a loop can take the first for a
// run of values before the second: the whole chain of one logarithm is long
// enough that, taken in one go, a few of them fill the processor's window
// while its units idle. First step: x = 2^k (1 + f).
inline __attribute__((always_inline)) void reduceForLog(const Floats& x, Floats& f, Floats& k) {
  Ints bits;
  std::memcpy(&bits, &x, sizeof bits);
  Ints exponent = (bits >> 23) - 127; // the sign bit is clear
  Ints mantissa = (bits & 0x007FFFFF) | 0x3F800000;
  const Ints halve = mantissa > 0x3FB504F3; // all ones where the mantissa exceeds float(sqrt 2)
  mantissa -= halve & 0x00800000;
  exponent -= halve;
  Floats m;
  std::memcpy(&m, &mantissa, sizeof m);
  k = __builtin_convertvector(exponent, Floats);
  f = m - 1.0f;
}

// Second step: log(1 + f) + k ln 2.
inline __attribute__((always_inline)) void finishLog(const Floats& f, const Floats& k, Floats& result) {
  const Floats z = f * f;
  // Estrin's scheme rather than Horner's: a third of the dependency chain.
  const Floats z2 = z * z;
  const Floats p01 = 3.3333331174E-1f - 2.4999993993E-1f * f;
  const Floats p23 = 2.0000714765E-1f - 1.6668057665E-1f * f;
  const Floats p45 = 1.4249322787E-1f - 1.2420140846E-1f * f;
  const Floats p67 = 1.1676998740E-1f - 1.1514610310E-1f * f;
  const Floats p03 = p01 + p23 * z;
  const Floats p47 = p45 + p67 * z;
  const Floats p08 = (p03 + p47 * z2) + (7.0376836292E-2f * z2) * z2;
  const Floats y = p08 * f * z;
  result = (f + ((y + k * -2.12194440E-4f) - 0.5f * z)) + k * 0.693359375f;
}

inline __attribute__((always_inline)) void logOf(const Floats& x, Floats& result) {
  Floats f, k;
  reduceForLog(x, f, k);
  finishLog(f, k, result);
}

// Out-parameters rather than vector return values: a vector returned by value
// would change the ABI between the clones.
inline __attribute__((always_inline)) void load(const float* from, Floats& to) { std::memcpy(&to, from, sizeof to); }

inline __attribute__((always_inline)) void broadcast(float value, Floats& to) {
  to = Floats{value, value, value, value, value, value, value, value};
}

// |x|, lane by lane (the sign bits cleared).
inline __attribute__((always_inline)) void absolute(const Floats& x, Floats& result) {
  Ints bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0x7FFFFFFF;
  std::memcpy(&result, &bits, sizeof result);
}

// The lower and upper four lanes, widened exactly to doubles.
inline __attribute__((always_inline)) void widen(const Floats& x, Doubles& low, Doubles& high) {
  HalfFloats half;
  std::memcpy(&half, &x, sizeof half);
  low = __builtin_convertvector(half, Doubles);
  std::memcpy(&half, reinterpret_cast<const char*>(&x) + sizeof half, sizeof half);
  high = __builtin_convertvector(half, Doubles);
}

} // namespace veltra::algorithm::floatlanes
