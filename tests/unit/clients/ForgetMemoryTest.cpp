#include "clients/ForgetMemory.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "algorithm/Types.hpp"

namespace veltra::client {
namespace {

using algorithm::RealMatrix;

constexpr std::int64_t kLongest = std::numeric_limits<std::int32_t>::max();

// Bars a transition at hop 10 and counts the later hops at which it is still barred.
TEST(ForgetMemory, BarLastsForgetMinusOneHops) {
  struct Case {
    std::int64_t forget;
    std::int64_t barredHops;
  };
  const Case cases[] = {{1, 0}, {2, 1}, {30, 29}, {0, 0}, {-4, 0}, {500, 499}};
  for (const Case& c : cases) {
    ForgetMemory memory;
    memory.resize(4);
    memory.bar(2, 3, c.forget, 10);
    std::int64_t barred = 0;
    for (std::int64_t hop = 11; hop < 1000; ++hop) {
      const bool isBarred = memory.row(2, hop).barred(3);
      EXPECT_EQ(memory.remaining(2, 3, hop) > 0, isBarred);
      if (isBarred) {
        EXPECT_EQ(barred, hop - 11) << "bars only the hops right after the transition";
        ++barred;
      }
    }
    EXPECT_EQ(barred, c.barredHops) << "forget " << c.forget;
  }
}

// Random bars, cleared rows and now and then a bar long enough to re-base its
// row, against the plain form: a dense matrix of doubles, every entry lowered
// by one (down to 0) at every hop.
TEST(ForgetMemory, AgreesWithCountsLoweredEveryHop) {
  const Index frames = 7;
  std::mt19937 random(5);
  ForgetMemory memory;
  memory.resize(frames);
  RealMatrix plain = RealMatrix::Zero(frames, frames);
  std::uniform_int_distribution<Index> frame(0, frames - 1);
  std::uniform_int_distribution<std::int64_t> forget(-2, 60);
  std::uniform_int_distribution<int> action(0, 99);
  Index rebases = 0;
  for (std::int64_t hop = 1; hop <= 20000; ++hop) {
    plain = plain.array().cwiseMax(1.0) - 1.0;
    const int what = action(random);
    if (what >= 30) continue;
    const Index from = frame(random);
    const ForgetMemory::Row bars = memory.row(from, hop);
    for (Index to = 0; to < frames; ++to) {
      ASSERT_EQ(bars.barred(to), plain(from, to) > 0.0) << "hop " << hop;
      ASSERT_EQ(static_cast<double>(memory.remaining(from, to, hop)), plain(from, to)) << "hop " << hop;
    }
    if (what == 0) {
      memory.clearRow(from);
      plain.row(from).setZero();
      continue;
    }
    const Index to = frame(random);
    std::int64_t hops = forget(random);
    if (what == 1) {
      hops = kLongest - static_cast<std::int64_t>(frame(random));
      if (hop + hops > kLongest) ++rebases;
    }
    memory.bar(from, to, hops, hop);
    plain(from, to) = static_cast<double>(std::max<std::int64_t>(hops, 0));
  }
  EXPECT_GT(rebases, 20);
}

TEST(ForgetMemory, KeepsLongBarsAcrossARebaseAndFloorsExpiredOnes) {
  ForgetMemory memory;
  memory.resize(3);
  memory.bar(0, 1, 5, 10);     // allowed again from hop 15
  memory.bar(0, 2, 1'000, 10); // allowed again from hop 1010
  EXPECT_EQ(memory.remaining(0, 1, 12), 3);
  EXPECT_FALSE(memory.row(0, 15).barred(1));
  EXPECT_TRUE(memory.row(0, 14).barred(1));

  // A bar that does not fit 31 bits above the row's base moves the base.
  memory.bar(0, 0, kLongest, 500);
  EXPECT_EQ(memory.remaining(0, 0, 500), kLongest);
  EXPECT_EQ(memory.remaining(0, 1, 500), 0);   // expired before the move
  EXPECT_EQ(memory.remaining(0, 2, 500), 510); // still ahead, kept
  EXPECT_TRUE(memory.row(0, 1009).barred(2));
  EXPECT_FALSE(memory.row(0, 1010).barred(2));
  // Longer bars are held for 2^31 - 1 hops; far later hops see everything free.
  memory.bar(1, 2, std::numeric_limits<std::int64_t>::max(), 7);
  EXPECT_EQ(memory.remaining(1, 2, 7), kLongest);
  EXPECT_EQ(memory.remaining(1, 2, 1000000007), kLongest - 1000000000);
  EXPECT_FALSE(memory.row(1, 7 + kLongest).barred(2));
  EXPECT_FALSE(memory.row(0, std::int64_t{1} << 40).barred(0));
  // Other rows are untouched; a cleared row is free.
  EXPECT_EQ(memory.remaining(2, 1, 0), 0);
  memory.clearRow(0);
  for (Index j = 0; j < 3; ++j) EXPECT_EQ(memory.remaining(0, j, 500), 0);
}

} // namespace
} // namespace veltra::client
