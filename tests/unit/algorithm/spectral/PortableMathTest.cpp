#include "algorithm/PortableMath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

// The portable functions against long double (where it is wider than double:
// x87 extended on x86, quad on Arm; the accuracy tests step aside where it is
// not), and their exact values. That they give the same bits on every system
// is what the golden model digests check, run on each of them.

namespace veltra::algorithm {
namespace {

using Wide = long double;

constexpr Wide kWidePi = 3.141592653589793238462643383279502884L;

bool wideIsWider() { return std::numeric_limits<Wide>::digits > 60; }

std::uint64_t bitsOf(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// |got - want| in ulps of want; where want is below 2^-50 in magnitude (the
// zeros of sine and cosine), in units of 2^-53 instead.
double ulpsOff(double got, Wide want) {
  const double rounded = static_cast<double>(want);
  const double magnitude = std::fabs(rounded);
  if (magnitude < 0x1p-50) return static_cast<double>(std::fabs(static_cast<Wide>(got) - want) / 0x1p-53L);
  const double ulp = std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
  return static_cast<double>(std::fabs(static_cast<Wide>(got) - want) / static_cast<Wide>(ulp));
}

// sin and cos of numerator / denominator turns in long double, reduced
// exactly to within an eighth of a turn of a quarter-turn multiple first (a
// long double angle of several radians would itself be off by more than the
// double results' ulp near the zeros).
SineCosine wideSineCosine(Index numerator, Index denominator, Wide& sine, Wide& cosine) {
  Index turn = numerator % denominator;
  if (turn < 0) turn += denominator;
  const Index quarter = (4 * turn + denominator / 2) / denominator;
  const Wide angle = 2.0L * kWidePi * static_cast<Wide>(4 * turn - quarter * denominator) /
                     (4.0L * static_cast<Wide>(denominator));
  const Wide s = std::sin(angle), c = std::cos(angle);
  switch (quarter % 4) {
  case 0: sine = s; cosine = c; break;
  case 1: sine = c; cosine = -s; break;
  case 2: sine = -s; cosine = -c; break;
  default: sine = -c; cosine = s; break;
  }
  return sineCosineOfTurns(numerator, denominator);
}

TEST(PortableMath, SineAndCosineOfTurnsWithinTheirBound) {
  if (!wideIsWider()) GTEST_SKIP() << "long double is no wider than double here";
  // Powers of two (the FFT's twiddles) and others (windows of any size,
  // whose fraction of a turn does not divide exactly), each over more than a
  // whole turn, negative numerators too.
  const Index denominators[] = {8, 64, 1024, 1 << 16, Index(1) << 29, 3, 7, 999, 1000, 1500, 44100, 1000003};
  for (const Index q : denominators) {
    SCOPED_TRACE("denominator " + std::to_string(q));
    const Index step = q > 2048 ? q / 2048 + 1 : 1;
    double worst = 0.0;
    for (Index p = -q - 3; p <= 2 * q + 3; p += step) {
      Wide sine, cosine;
      const SineCosine got = wideSineCosine(p, q, sine, cosine);
      worst = std::max(worst, std::max(ulpsOff(got.sine, sine), ulpsOff(got.cosine, cosine)));
    }
    EXPECT_LE(worst, 1.0);
  }
}

TEST(PortableMath, SineAndCosineAreExactOnTheAxesAndDiagonals) {
  const double half = 0.70710678118654757; // the double nearest sqrt(1/2)
  const struct {
    Index numerator, denominator;
    double sine, cosine;
  } cases[] = {
      {0, 1, 0.0, 1.0},      {0, 1024, 0.0, 1.0},   {1, 4, 1.0, 0.0},     {256, 1024, 1.0, 0.0},
      {1, 2, 0.0, -1.0},     {3, 4, -1.0, 0.0},     {-1, 4, -1.0, 0.0},   {5, 4, 1.0, 0.0},
      {7, 1, 0.0, 1.0},      {-3, 3, 0.0, 1.0},     {1, 8, half, half},   {3, 8, half, -half},
      {5, 8, -half, -half},  {7, 8, -half, half},   {375, 3000, half, half},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
    const SineCosine got = sineCosineOfTurns(c.numerator, c.denominator);
    // Bits, not values: a zero is +0 in every octant.
    EXPECT_EQ(bitsOf(got.sine), bitsOf(c.sine));
    EXPECT_EQ(bitsOf(got.cosine), bitsOf(c.cosine));
  }
}

TEST(PortableMath, SineAndCosineKeepTheirSymmetriesBitForBit) {
  // The reduction is exact, so a whole turn more, a negated angle and the
  // complement to a quarter turn (sine and cosine exchanged) give the very
  // same magnitudes.
  for (const Index q : {Index(12), Index(1000), Index(4096), Index(44100)}) {
    for (Index p = 1; p < q; p += q / 12 + 1) {
      SCOPED_TRACE(std::to_string(p) + "/" + std::to_string(q));
      const SineCosine a = sineCosineOfTurns(p, q);
      const SineCosine later = sineCosineOfTurns(p + 3 * q, q);
      const SineCosine negated = sineCosineOfTurns(-p, q);
      const SineCosine complement = sineCosineOfTurns(q - 4 * p, 4 * q); // 1/4 - p/q of a turn
      EXPECT_EQ(bitsOf(later.sine), bitsOf(a.sine));
      EXPECT_EQ(bitsOf(later.cosine), bitsOf(a.cosine));
      EXPECT_EQ(negated.sine, -a.sine);
      EXPECT_EQ(bitsOf(negated.cosine), bitsOf(a.cosine));
      EXPECT_EQ(complement.sine, a.cosine);
      EXPECT_EQ(complement.cosine, a.sine);
    }
  }
}

TEST(PortableMath, ExponentialAndLogarithmsWithinTheirBound) {
  if (!wideIsWider()) GTEST_SKIP() << "long double is no wider than double here";
  std::mt19937_64 rng(7);
  const struct {
    const char* what;
    double from, to; // uniform arguments (exp) or exponents of 2 (the logarithms)
    double boundUlps;
    bool exponential;
  } cases[] = {
      {"exp near 0", -1.0, 1.0, 1.0, true},
      {"exp of the mel scale's range", 0.0, 4.0, 1.0, true},
      {"exp, every normal result", -708.0, 709.7, 1.0, true},
      {"log near 1", -1.0, 1.0, 1.0, false},
      {"log, every normal and subnormal argument", -1074.0, 1023.9, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uniform_real_distribution<double> uniform(c.from, c.to);
    double worstLog = 0.0, worstLog10 = 0.0, worstExp = 0.0;
    for (int i = 0; i < 20000; ++i) {
      const double u = uniform(rng);
      if (c.exponential) {
        worstExp = std::max(worstExp, ulpsOff(portableExp(u), std::exp(static_cast<Wide>(u))));
      } else {
        const double x = std::exp2(u);
        worstLog = std::max(worstLog, ulpsOff(portableLog(x), std::log(static_cast<Wide>(x))));
        worstLog10 = std::max(worstLog10, ulpsOff(portableLog10(x), std::log10(static_cast<Wide>(x))));
      }
    }
    EXPECT_LE(worstExp, c.boundUlps);
    EXPECT_LE(worstLog, c.boundUlps);
    EXPECT_LE(worstLog10, 2.0 * c.boundUlps); // a product with 1/ln 10 more
  }
  // Subnormal results: within one unit of the smallest subnormal.
  for (const double x : {-709.0, -720.5, -740.0, -744.4}) {
    const Wide want = std::exp(static_cast<Wide>(x));
    EXPECT_LE(std::fabs(static_cast<Wide>(portableExp(x)) - want), 0x1p-1074L) << x;
  }
}

TEST(PortableMath, ExponentialAndLogarithmsExactValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(portableExp(0.0), 1.0);
  EXPECT_EQ(portableExp(-0.0), 1.0);
  EXPECT_EQ(portableExp(inf), inf);
  EXPECT_EQ(bitsOf(portableExp(-inf)), bitsOf(0.0));
  EXPECT_EQ(portableExp(710.0), inf);
  EXPECT_TRUE(std::isfinite(portableExp(709.78)));
  EXPECT_EQ(portableExp(-746.0), 0.0);
  EXPECT_TRUE(std::isnan(portableExp(nan)));

  EXPECT_EQ(bitsOf(portableLog(1.0)), bitsOf(0.0));
  EXPECT_EQ(bitsOf(portableLog10(1.0)), bitsOf(0.0));
  for (double (*log)(double) : {&portableLog, &portableLog10}) {
    EXPECT_EQ(log(0.0), -inf);
    EXPECT_EQ(log(-0.0), -inf);
    EXPECT_EQ(log(inf), inf);
    EXPECT_TRUE(std::isnan(log(-1.0)));
    EXPECT_TRUE(std::isnan(log(-inf)));
    EXPECT_TRUE(std::isnan(log(nan)));
  }
  // Powers of ten that doubles hold exactly have their whole logarithm.
  double power = 1.0;
  for (int k = 0; k <= 22; ++k, power *= 10.0) EXPECT_EQ(portableLog10(power), static_cast<double>(k)) << k;
}

} // namespace
} // namespace veltra::algorithm
