/*
 * Checks the mapping of two 32-bit random words to a double in [0, 1), and the generator adaptor
 * that draws those words from an engine. Expected values come from an independent route through a
 * 64-bit integer, and exact equality is required throughout. Where the GNU library is in use, the
 * results must also equal those of its own uniform distribution.
 */
#include "algorithm/UnitUniform.hpp"

#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace veltra::algorithm {
namespace {

// The same value computed from the 64-bit integer the two words form: one
// rounding of the exact sum to a double, then the exact division by 2^64.
double unitByInteger(std::uint32_t first, std::uint32_t second) {
  // The second word is the high half: words (0, 1) form 2^32, which becomes 2^-32 after the
  // division.
  const std::uint64_t word = (static_cast<std::uint64_t>(second) << 32) | first;
  const double u = std::ldexp(static_cast<double>(word), -64);
  // The largest words round up to 2^64 and would give 1.0, which is outside the half-open range,
  // so the largest double below 1 takes its place.
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

TEST(UnitUniform, WordsGiveTheSumOverTwoTo64) {
  struct Case {
    std::uint32_t first, second;
    double expected;
  };
  const Case cases[] = {
      {0u, 0u, 0.0},
      {1u, 0u, std::ldexp(1.0, -64)},
      {0u, 1u, std::ldexp(1.0, -32)},
      {0u, 0x80000000u, 0.5},
      {1u, 0x80000000u, 0.5},                           // 2^63 + 1 rounds to 2^63
      {0xFFFFFFFFu, 0xFFFFFFFFu, std::nextafter(1.0, 0.0)}, // rounds up to 1: kept below 1
      {0xFFFFFC00u, 0xFFFFFFFFu, std::nextafter(1.0, 0.0)}, // 2^64 - 2^10: a tie, to even
      {0x80000000u, 0xFFFFFFFFu, 1.0 - std::ldexp(1.0, -33)},
      {0u, 0xFFFFFFFFu, 1.0 - std::ldexp(1.0, -32)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unitFromWords(c.first, c.second), c.expected) << c.first << " " << c.second;
    EXPECT_EQ(unitFromWords(c.first, c.second), unitByInteger(c.first, c.second));
  }
  std::mt19937 words(7);
  for (int i = 0; i < 100000; ++i) {
    const auto a = static_cast<std::uint32_t>(words());
    const auto b = static_cast<std::uint32_t>(words());
    ASSERT_EQ(unitFromWords(a, b), unitByInteger(a, b)) << a << " " << b;
  }
}

TEST(UnitUniform, DrawsTwoEngineWordsInOrder) {
  // Two engines with the same seed: one feeds the adaptor, the other is read by hand to supply the
  // expected words.
  std::mt19937 engine(2024), raw(2024);
  const UnitUniform uniform;
  for (int i = 0; i < 10000; ++i) {
    const auto first = static_cast<std::uint32_t>(raw());
    const auto second = static_cast<std::uint32_t>(raw());
    ASSERT_EQ(uniform(engine), unitByInteger(first, second)) << "draw " << i;
  }
  // Equal engine states show that each draw took exactly two words, no more and no fewer.
  EXPECT_EQ(engine, raw);
}

#ifdef __GLIBCXX__
// The standard leaves the algorithm of this distribution to the library, so equal values can only
// be expected from the one named in the condition.
TEST(UnitUniform, MatchesTheStandardDistributionOfThisLibrary) {
  std::mt19937 ours(99), theirs(99);
  const UnitUniform uniform;
  std::uniform_real_distribution<double> standard;
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(uniform(ours), standard(theirs)) << "draw " << i;
}
#endif

} // namespace
} // namespace veltra::algorithm
