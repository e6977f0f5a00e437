#include "algorithm/FloatDistances.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace veltra::algorithm {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint32_t bitsOf(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float below(float f) { return std::nextafter(f, -kInf); }
float above(float f) { return std::nextafter(f, kInf); }

TEST(RoundDownToFloat, LargestFloatNotAbove) {
  const double denormMin = static_cast<double>(std::numeric_limits<float>::denorm_min());
  struct Case {
    double x;
    float expected;
  };
  const Case cases[] = {
      {0.0, 0.0f},
      {-0.0, -0.0f},
      {1.0, 1.0f},
      {0.5, 0.5f},
      {0.1, below(0.1f)}, // 0.1f = 0.10000000149 lies above 0.1
      {-0.1, -0.1f},
      {std::nextafter(1.0, 2.0), 1.0f},          // just above a float
      {std::nextafter(1.0, 0.0), below(1.0f)},   // just below a float
      {denormMin, std::numeric_limits<float>::denorm_min()},
      {0.5 * denormMin, 0.0f},
      {1e-300, 0.0f},
      {-1e-300, -std::numeric_limits<float>::denorm_min()},
      {static_cast<double>(kMax), kMax},
      {std::nextafter(static_cast<double>(kMax), 1e300), kMax},
      {1e300, kMax},
      {-1e300, -kInf},
      {std::numeric_limits<double>::infinity(), kInf},
      {-std::numeric_limits<double>::infinity(), -kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(roundDownToFloat(c.x)), bitsOf(c.expected)) << c.x;
  }
  EXPECT_TRUE(std::isnan(roundDownToFloat(kNaN)));

  // Random doubles of every scale inside the float range: the float is not
  // above, and the next float is above.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> exponent(-140.0, 127.0);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  for (int i = 0; i < 20000; ++i) {
    const double x = (i % 2 ? -1.0 : 1.0) * mantissa(rng) * std::exp2(std::floor(exponent(rng)));
    const float f = roundDownToFloat(x);
    ASSERT_LE(static_cast<double>(f), x) << x;
    ASSERT_GT(static_cast<double>(above(f)), x) << x;
  }
}

TEST(FloatThreshold, TableOfThresholdsAndStoredValues) {
  const float tenthDown = roundDownToFloat(0.1);
  using V = ThresholdVerdict;
  struct Case {
    double t;
    float stored;
    V expected;
  };
  const Case cases[] = {
      // t exactly a float: the float decides every case.
      {0.5, below(0.5f), V::Below},
      {0.5, 0.5f, V::NotBelow},
      {0.5, above(0.5f), V::NotBelow},
      // t between floats: only the float just below t is undecided.
      {0.1, below(tenthDown), V::Below},
      {0.1, tenthDown, V::Undecided},
      {0.1, above(tenthDown), V::NotBelow},
      // 0: nothing stored at 0 or above is below it.
      {0.0, 0.0f, V::NotBelow},
      {0.0, 0.3f, V::NotBelow},
      {0.0, -std::numeric_limits<float>::denorm_min(), V::Below},
      // Not a number: never below, nor anything below it.
      {kNaN, 0.0f, V::NotBelow},
      {kNaN, -kInf, V::NotBelow},
      {0.5, std::numeric_limits<float>::quiet_NaN(), V::NotBelow},
      // Infinities and the end of the float range.
      {std::numeric_limits<double>::infinity(), kMax, V::Below},
      {std::numeric_limits<double>::infinity(), kInf, V::NotBelow},
      {-std::numeric_limits<double>::infinity(), -kMax, V::NotBelow},
      {1e300, kMax, V::Undecided},
      {1e300, below(kMax), V::Below},
  };
  for (const Case& c : cases) {
    const FloatThreshold threshold(c.t);
    EXPECT_EQ(threshold.classify(c.stored), c.expected) << "t " << c.t << " stored " << c.stored;
  }
  EXPECT_TRUE(FloatThreshold(0.5).exact());
  EXPECT_FALSE(FloatThreshold(0.1).exact());
  EXPECT_EQ(FloatThreshold(0.1).tDown(), tenthDown);
  EXPECT_FALSE(FloatThreshold(kNaN).exact());
  EXPECT_TRUE(std::isnan(FloatThreshold(kNaN).tDown()));
  EXPECT_EQ(FloatThreshold().classify(0.0f), V::NotBelow);
}

// Distances and thresholds a few double ulps apart, so that most pairs share
// their float, against the plain double comparison.
TEST(FloatThreshold, AgreesWithTheExactComparison) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> uniform(0.0, 0.84);
  std::uniform_int_distribution<int> ulps(-40, 40);
  std::uniform_int_distribution<int> pick(0, 3);
  int undecided = 0;
  int exactAsked = 0;
  for (int i = 0; i < 200000; ++i) {
    double t = uniform(rng);
    if (pick(rng) == 0) t = static_cast<double>(static_cast<float>(t)); // t itself a float
    double d = t;
    switch (pick(rng)) {
    case 0: d = uniform(rng); break;
    case 1: d = static_cast<double>(static_cast<float>(t)); break; // d on t's float
    default:
      for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1) d = std::nextafter(d, k > 0 ? 1.0 : -1.0);
      break;
    }
    const FloatThreshold threshold(t);
    const float stored = roundDownToFloat(d);
    const ThresholdVerdict verdict = threshold.classify(stored);
    undecided += verdict == ThresholdVerdict::Undecided;
    if (verdict == ThresholdVerdict::Below) {
      ASSERT_LT(d, t);
    }
    if (verdict == ThresholdVerdict::NotBelow) {
      ASSERT_FALSE(d < t) << d << " " << t;
    }
    bool asked = false;
    const bool result = threshold.below(stored, [&] {
      asked = true;
      return d;
    });
    ASSERT_EQ(result, d < t) << d << " " << t;
    ASSERT_EQ(asked, verdict == ThresholdVerdict::Undecided);
    exactAsked += asked;
  }
  // The undecided case must have come up often enough to matter, and rarely
  // enough to be worth it.
  EXPECT_GT(undecided, 1000);
  EXPECT_LT(undecided, 150000);
  EXPECT_EQ(exactAsked, undecided);
}

} // namespace
} // namespace veltra::algorithm
