#pragma once
// Eight-lane float arithmetic for the float distance kernel, and its
// natural logarithm with a stated error.
//
// The lanes are compiler vector extensions (GCC, clang): the same source
// becomes AVX2 in a function compiled for that target and pairs of SSE (or
// NEON) operations elsewhere. No fused multiply-add is written, and the build
// forbids contraction, so every operation rounds once, as the error bounds of
// its users count it.
//
// Header-only, allocation-free, noexcept: fit for any thread.
#include <cstring>
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace veltra::algorithm::floatlanes {

typedef float Floats __attribute__((vector_size(32)));
typedef int Ints __attribute__((vector_size(32)));
typedef double Doubles __attribute__((vector_size(32)));
typedef float HalfFloats __attribute__((vector_size(16)));

inline constexpr int kLanes = 8;

// ln x for eight positive, normal, finite floats, by a table of eight
// centres: x = 2^k (c + d) with c = 1 + j/8 the centre nearest the scaled
// mantissa (rounded half up, so x 2^-k lies in [15/16, 31/16)), then
//   ln x = k ln 2 + ln c + ln(1 + f),   f = d / c,  |f| <= 1/16,
// ln(1 + f) by the degree-4 polynomial f + f^2 (c2 + c3 f + c4 f^2) fitted
// for the least largest error on [-1/16, 1/16], c, 1/c and ln c from
// eight-entry tables, and k times the float nearest ln 2 added last. With
// u = 2^-24:
//
//   |logOf(x) - ln x| <= u (2.05 |ln x| + 2.2).
//
// Why (in units of u): c, the scaled mantissa m and d = m - c are exact (m
// and c lie within a factor of two, Sterbenz); f = fl(d fl(1/c)) is within 2u
// of d/c relatively, which moves ln(1 + f) by at most 0.14; the polynomial
// lies within 0.43 of ln(1 + f) (the tests measure it); its roundings
// (f^2 (...) below 2^-8, the sum with f below 2^-3) add 0.08; ln c's float is
// within 0.26 of ln c; adding it (a sum below 1) rounds 0.5. The float of
// ln 2 is 0.032 from ln 2, and |k| <= 1.443 |ln x| + 0.96, so k times it is
// off by at most 0.047 |ln x| + 0.031. The product k ln 2 rounds up to
// |k ln 2| <= |ln x| + 0.67 where it is not fused with the last addition, and
// that addition rounds at most |result|. In all 2.05 |ln x| + 2.2 (the fused
// version, whose product is exact, stays within 1.05 |ln x| + 1.5); measured
// over every mantissa at several exponents well below (see the tests). ln 1
// is exactly 0 (k = 0, c = 1, f = 0, ln c = 0). Zero, subnormals,
// infinities, NaN and negatives give garbage: callers keep them out.
//
// The chain is short (no dependency longer than the polynomial's three
// steps), so a loop over independent bands keeps the processor's units busy
// without a separate pass per step.
inline constexpr double kLogRelativeError = 2.05; // the bound's factor of |ln x|, in u
inline constexpr double kLogAbsoluteError = 2.2;  // and its constant part

// result[l] = table[index[l] mod 8]: one permute instruction with AVX2, two
// byte-table lookups with NEON. GCC has the permute as a builtin; clang
// recognises the masked lanes gathered from a vector as one on x86.
inline __attribute__((always_inline)) void lookUp(const Floats& table, const Ints& index, Floats& result) {
#if defined(__aarch64__)
  // Each lane's four bytes: 4 i, 4 i + 1, 4 i + 2, 4 i + 3 (little-endian).
  const Ints bytes = (index & (kLanes - 1)) * 0x04040404 + 0x03020100;
  uint8x16x2_t t;
  uint8x16_t lowBytes, highBytes;
  std::memcpy(&t, &table, sizeof t);
  std::memcpy(&lowBytes, &bytes, sizeof lowBytes);
  std::memcpy(&highBytes, reinterpret_cast<const char*>(&bytes) + sizeof lowBytes, sizeof highBytes);
  const uint8x16_t low = vqtbl2q_u8(t, lowBytes);
  const uint8x16_t high = vqtbl2q_u8(t, highBytes);
  std::memcpy(&result, &low, sizeof low);
  std::memcpy(reinterpret_cast<char*>(&result) + sizeof low, &high, sizeof high);
#elif defined(__clang__)
  const Ints i = index & (kLanes - 1);
  result = Floats{table[i[0]], table[i[1]], table[i[2]], table[i[3]], table[i[4]], table[i[5]], table[i[6]], table[i[7]]};
#else
  result = __builtin_shuffle(table, index); // GCC: the index is taken modulo 8
#endif
}

inline __attribute__((always_inline)) void logOf(const Floats& x, Floats& result) {
  const Floats reciprocals = {1.000000000e+00f, 8.888888955e-01f, 8.000000119e-01f, 7.272727489e-01f,
                              6.666666865e-01f, 6.153846383e-01f, 5.714285970e-01f, 5.333333611e-01f};
  const Floats centres = {1.0f, 1.125f, 1.25f, 1.375f, 1.5f, 1.625f, 1.75f, 1.875f};
  const Floats logsOfCentres = {0.0f,            1.177830324e-01f, 2.231435478e-01f, 3.184537292e-01f,
                                4.054650962e-01f, 4.855078161e-01f, 5.596157908e-01f, 6.286086440e-01f};
  Ints bits;
  std::memcpy(&bits, &x, sizeof bits);
  const Ints rounded = bits + 0x00080000;        // half a table step: the nearest centre, carried into k
  const Ints exponent = (rounded >> 23) - 127;   // the sign bit is clear
  const Ints scaledBits = bits - exponent * 0x00800000; // x 2^-k
  const Ints index = rounded >> 20; // the centre's three bits, and above them bits the lookup ignores
  Floats m, c, reciprocal, logOfCentre;
  std::memcpy(&m, &scaledBits, sizeof m);
  lookUp(centres, index, c);
  lookUp(reciprocals, index, reciprocal);
  lookUp(logsOfCentres, index, logOfCentre);
  const Floats f = (m - c) * reciprocal;
  const Floats z = f * f;
  const Floats y = f + z * (-4.999986589e-01f + f * (3.340140581e-01f + f * -2.509940565e-01f));
  const Floats k = __builtin_convertvector(exponent, Floats);
  result = k * 0.693147182f + (logOfCentre + y);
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

// The lower and upper four lanes, widened exactly to doubles. A shuffle
// where the compiler has one (a register half: no trip through memory).
inline __attribute__((always_inline)) void widen(const Floats& x, Doubles& low, Doubles& high) {
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
  typedef double WideDoubles __attribute__((vector_size(64)));
  const WideDoubles wide = __builtin_convertvector(x, WideDoubles);
  low = __builtin_shufflevector(wide, wide, 0, 1, 2, 3);
  high = __builtin_shufflevector(wide, wide, 4, 5, 6, 7);
#else
  HalfFloats half;
  std::memcpy(&half, &x, sizeof half);
  low = __builtin_convertvector(half, Doubles);
  std::memcpy(&half, reinterpret_cast<const char*>(&x) + sizeof half, sizeof half);
  high = __builtin_convertvector(half, Doubles);
#endif
}

} // namespace veltra::algorithm::floatlanes
