#include "algorithm/PortableMath.hpp"

#include "algorithm/LogCoefficients.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

// The kernels, reductions and coefficients are those of fdlibm (Sun
// Microsystems' freely distributable mathematical library), written with the
// bit patterns of whole doubles instead of 32-bit halves.

namespace veltra::algorithm {
namespace {

std::uint64_t bitsOf(double x) noexcept {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double fromBits(std::uint64_t bits) noexcept {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

constexpr double kPiOver4 = 7.85398163397448278999e-01;    // the double nearest pi/4
constexpr double kPiOver4Lo = 3.06161699786838301793e-17;  // pi/4 - kPiOver4
constexpr double kSqrtHalf = 7.07106781186547572737e-01;   // the double nearest sqrt(1/2)

// a b = product + error exactly (Dekker's product with Veltkamp's split:
// only multiplications and additions, each rounded once).
void exactProduct(double a, double b, double& product, double& error) noexcept {
  constexpr double splitter = 134217729.0; // 2^27 + 1
  const double ca = splitter * a;
  const double aHi = ca - (ca - a);
  const double aLo = a - aHi;
  const double cb = splitter * b;
  const double bHi = cb - (cb - b);
  const double bLo = b - bHi;
  product = a * b;
  error = ((aHi * bHi - product) + aHi * bLo + aLo * bHi) + aLo * bLo;
}

// sin(x + y) and cos(x + y) for |x + y| <= about pi/4 and |y| below half an
// ulp of x: fdlibm's __kernel_sin and __kernel_cos, each within an ulp.
double sineKernel(double x, double y) noexcept {
  constexpr double s1 = -1.66666666666666324348e-01;
  constexpr double s2 = 8.33333333332248946124e-03;
  constexpr double s3 = -1.98412698298579493134e-04;
  constexpr double s4 = 2.75573137070700676789e-06;
  constexpr double s5 = -2.50507602534068634195e-08;
  constexpr double s6 = 1.58969099521155010221e-10;
  const double z = x * x;
  const double v = z * x;
  const double r = s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)));
  return x - ((z * (0.5 * y - v * r) - y) - v * s1);
}

double cosineKernel(double x, double y) noexcept {
  constexpr double c1 = 4.16666666666666019037e-02;
  constexpr double c2 = -1.38888888888741095749e-03;
  constexpr double c3 = 2.48015872894767294178e-05;
  constexpr double c4 = -2.75573143513906633035e-07;
  constexpr double c5 = 2.08757232129817482790e-09;
  constexpr double c6 = -1.13596475577881948265e-11;
  const double z = x * x;
  const double w = z * z;
  const double r = z * (c1 + z * (c2 + z * c3)) + w * w * (c4 + z * (c5 + z * c6));
  const double hz = 0.5 * z;
  const double one = 1.0 - hz;
  return one + (((1.0 - one) - hz) + (z * r - x * y));
}

using logcoefficients::kLn2Hi;
using logcoefficients::kLn2Lo;

// x = 2^k m with sqrt(2)/2 <= m < sqrt(2), for a positive finite x
// (subnormals included): returns m and sets `exponent` to k. Exact.
double reduceToMantissa(double x, int& exponent) noexcept {
  std::uint64_t bits = bitsOf(x);
  int k = 0;
  if (bits < 0x0010000000000000ull) { // subnormal: scale into the normal range
    x *= 0x1p54;
    bits = bitsOf(x);
    k -= 54;
  }
  std::uint32_t high = static_cast<std::uint32_t>(bits >> 32);
  k += static_cast<int>(high >> 20) - 1023;
  high &= 0x000fffffu;
  // Mantissas above sqrt(2) are halved (the exponent taken one higher).
  const std::uint32_t halve = (high + 0x95f64u) & 0x100000u;
  k += static_cast<int>(halve >> 20);
  high |= halve ^ 0x3ff00000u;
  exponent = k;
  return fromBits((static_cast<std::uint64_t>(high) << 32) | (bits & 0xffffffffull));
}

} // namespace

SineCosine sineCosineOfTurns(Index numerator, Index denominator) noexcept {
  Index turn = numerator % denominator;
  if (turn < 0) turn += denominator;
  // Eighths of a turn: octant o, and the remainder r / denominator of an
  // eighth, both exact.
  const Index eighths = 8 * turn;
  const int octant = static_cast<int>(eighths / denominator);
  const Index remainder = eighths - static_cast<Index>(octant) * denominator;
  // In odd octants the angle is measured back from the octant's end.
  const Index part = (octant % 2 == 0) ? remainder : denominator - remainder;
  double s; // sin and cos of the part's angle, in [0, pi/4]
  double c;
  if (part == 0) {
    s = 0.0;
    c = 1.0;
  } else if (part == denominator) {
    s = kSqrtHalf;
    c = kSqrtHalf;
  } else {
    // The angle (part / denominator) pi/4 as x + y, y carrying what the
    // quotient and the product with pi/4 round away (both found exactly).
    const double numerator = static_cast<double>(part);
    const double divisor = static_cast<double>(denominator);
    const double fraction = numerator / divisor;
    double back, backError;
    exactProduct(fraction, divisor, back, backError);
    const double fractionError = ((numerator - back) - backError) / divisor;
    double x, productError;
    exactProduct(fraction, kPiOver4, x, productError);
    const double y = productError + (fractionError * kPiOver4 + fraction * kPiOver4Lo);
    s = sineKernel(x, y);
    c = cosineKernel(x, y);
  }
  // Negated as 0 - v, so that a zero stays +0 in every octant.
  switch (octant) {
  case 0: return {s, c};
  case 1: return {c, s};
  case 2: return {c, 0.0 - s};
  case 3: return {s, 0.0 - c};
  case 4: return {0.0 - s, 0.0 - c};
  case 5: return {0.0 - c, 0.0 - s};
  case 6: return {0.0 - c, s};
  default: return {0.0 - s, c};
  }
}

double portableExp(double x) noexcept {
  constexpr double overflowAbove = 7.09782712893383973096e+02;
  constexpr double underflowBelow = -7.45133219101941108420e+02;
  constexpr double inverseLn2 = 1.44269504088896338700e+00;
  constexpr double p1 = 1.66666666666666019037e-01;
  constexpr double p2 = -2.77777777770155933842e-03;
  constexpr double p3 = 6.61375632143793436117e-05;
  constexpr double p4 = -1.65339022054652515390e-06;
  constexpr double p5 = 4.13813679705723846039e-08;
  if (x != x) return x;
  if (x > overflowAbove) return std::numeric_limits<double>::infinity();
  if (x < underflowBelow) return 0.0;
  // x = k ln 2 + r with |r| <= ln 2 / 2, r = hi - lo carried in two parts.
  const double magnitude = x < 0.0 ? -x : x;
  int k = 0;
  double hi = x;
  double lo = 0.0;
  if (magnitude > 0.5 * kLn2Hi) {
    if (magnitude < 1.5 * kLn2Hi) {
      k = x < 0.0 ? -1 : 1;
    } else {
      k = static_cast<int>(inverseLn2 * x + (x < 0.0 ? -0.5 : 0.5));
    }
    const double dk = static_cast<double>(k);
    hi = x - dk * kLn2Hi; // exact: kLn2Hi has 32 low bits zero and |k| < 1100
    lo = dk * kLn2Lo;
  } else if (magnitude < 0x1p-28) {
    return 1.0 + x;
  }
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
  if (k == 0) return 1.0 - ((r * c) / (c - 2.0) - r);
  const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // y 2^k: into the exponent field while the result stays normal, else in
  // two steps whose second rounds once into the subnormal range.
  if (k >= -1021) return fromBits(bitsOf(y) + (static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) << 52));
  return fromBits(bitsOf(y) + (static_cast<std::uint64_t>(static_cast<std::int64_t>(k + 1000)) << 52)) * 0x1p-1000;
}

double portableLog(double x) noexcept {
  using namespace logcoefficients;
  if (x != x || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  int k = 0;
  const double m = reduceToMantissa(x, k);
  const double f = m - 1.0; // exact (Sterbenz)
  const double dk = static_cast<double>(k);
  const std::uint32_t high = static_cast<std::uint32_t>(bitsOf(m) >> 32) & 0x000fffffu;
  if (((high + 2u) & 0x000fffffu) < 3u) { // |f| < 2^-20
    if (f == 0.0) return k == 0 ? 0.0 : dk * kLn2Hi + dk * kLn2Lo;
    const double r = f * f * (0.5 - 0.33333333333333333 * f);
    return k == 0 ? f - r : dk * kLn2Hi - ((r - dk * kLn2Lo) - f);
  }
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const double r = t2 + t1;
  // fdlibm's choice of form: with f^2/2 split off where the mantissa lies
  // far enough from 1.
  const std::int32_t far = static_cast<std::int32_t>(high - 0x6147au) | static_cast<std::int32_t>(0x6b851u - high);
  if (far > 0) {
    const double hfsq = 0.5 * f * f;
    return k == 0 ? f - (hfsq - s * (hfsq + r)) : dk * kLn2Hi - ((hfsq - (s * (hfsq + r) + dk * kLn2Lo)) - f);
  }
  return k == 0 ? f - s * (f - r) : dk * kLn2Hi - ((s * (f - r) - dk * kLn2Lo) - f);
}

double portableLog10(double x) noexcept {
  constexpr double inverseLn10 = 4.34294481903251816668e-01;
  constexpr double log10Of2Hi = 3.01029995663611771306e-01;
  constexpr double log10Of2Lo = 3.69423907715893078616e-13;
  if (x != x || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  // x = 2^k m with m in [1, 2) for k >= 0 and in [1/2, 1) below (fdlibm's
  // split, which keeps log10 of a power of ten whole where it can).
  std::uint64_t bits = bitsOf(x);
  int k = 0;
  if (bits < 0x0010000000000000ull) {
    x *= 0x1p54;
    bits = bitsOf(x);
    k -= 54;
  }
  k += static_cast<int>(bits >> 52) - 1023;
  const int negative = k < 0 ? 1 : 0;
  const double y = static_cast<double>(k + negative);
  const double m = fromBits((bits & 0x000fffffffffffffull) | (static_cast<std::uint64_t>(0x3ff - negative) << 52));
  const double z = y * log10Of2Lo + inverseLn10 * portableLog(m);
  return z + y * log10Of2Hi;
}

} // namespace veltra::algorithm
