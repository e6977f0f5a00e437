/*
 * Checks a table of jump bars that count down with the hop number the caller passes in. bar() sets
 * the count for one pair of frames, catchUp() brings a frame's row to the given hop and returns
 * it, and remaining() reads one entry. The expected values come from hop arithmetic and from a
 * dense matrix that is lowered at every hop.
 */
#include "clients/graphplay/ForgetMemory.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "algorithm/Types.hpp"

namespace veltra::client::graphplay {
namespace {

using algorithm::RealMatrix;

// Bars a jump at hop 10 and counts the later hops at which it is still barred.
TEST(ForgetMemory, BarLastsForgetMinusOneHops) {
  struct Case {
    std::int64_t forget;
    std::int64_t barredHops;
  };
  // A count of 30 set at hop 10 reads 29 at hop 11, 1 at hop 39 and 0 at hop 40, so 29 hops are
  // barred. Zero and negative values bar nothing.
  const Case cases[] = {{1, 0}, {2, 1}, {30, 29}, {0, 0}, {-4, 0}, {500, 499}};
  for (const Case& c : cases) {
    ForgetMemory memory;
    memory.resize(4);
    memory.catchUp(2, 10);
    memory.bar(2, 3, c.forget, 10);
    std::int64_t barred = 0;
    for (std::int64_t hop = 11; hop < 1000; ++hop) {
      const bool isBarred = memory.catchUp(2, hop)[3] > 0;
      EXPECT_EQ(memory.remaining(2, 3, hop), memory.catchUp(2, hop)[3]);
      if (isBarred) {
        EXPECT_EQ(barred, hop - 11) << "bars only the hops right after the jump";
        ++barred;
      }
    }
    EXPECT_EQ(barred, c.barredHops) << "forget " << c.forget;
  }
}

// Random jumps against the plain form: a dense matrix of doubles, every
// entry lowered by one (down to 0) at every hop.
TEST(ForgetMemory, AgreesWithCountsLoweredEveryHop) {
  const Index frames = 7;
  std::mt19937 random(5);
  ForgetMemory memory;
  memory.resize(frames);
  RealMatrix plain = RealMatrix::Zero(frames, frames);
  std::uniform_int_distribution<Index> frame(0, frames - 1);
  std::uniform_int_distribution<std::int64_t> forget(-2, 60);
  std::bernoulli_distribution jumpNow(0.3);
  for (std::int64_t hop = 1; hop <= 20000; ++hop) {
    plain = plain.array().cwiseMax(1.0) - 1.0;
    if (!jumpNow(random)) continue;
    const Index from = frame(random);
    const std::int32_t* counts = memory.catchUp(from, hop);
    for (Index to = 0; to < frames; ++to) {
      ASSERT_EQ(static_cast<double>(counts[to]), plain(from, to)) << "hop " << hop;
    }
    const Index other = frame(random);
    // Row `other` may not have been caught up for many hops, so this read has to allow for the
    // hops since then by itself.
    ASSERT_EQ(static_cast<double>(memory.remaining(other, from, hop)), plain(other, from));
    const Index to = frame(random);
    const std::int64_t hops = forget(random);
    memory.bar(from, to, hops, hop);
    plain(from, to) = std::max<double>(static_cast<double>(hops), 0.0);
  }
}

TEST(ForgetMemory, VeryLongBarsAreHeldAtTheLongestCount) {
  ForgetMemory memory;
  memory.resize(2);
  memory.bar(0, 1, std::numeric_limits<std::int64_t>::max(), 1);
  EXPECT_EQ(memory.remaining(0, 1, 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(memory.catchUp(0, 1000000001)[1], std::numeric_limits<std::int32_t>::max() - 1000000000);
  // The elapsed hops no longer fit in 32 bits here; the count must stop at 0 instead of wrapping.
  EXPECT_EQ(memory.catchUp(0, std::int64_t{1} << 40)[1], 0);
}

} // namespace
} // namespace veltra::client::graphplay
