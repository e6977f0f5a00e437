#include "clients/ForgetMemory.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/Types.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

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

// The plain form the bars had before they were kept per bar: one expiry per
// transition, T x T.
class DenseExpiries {
public:
  explicit DenseExpiries(Index frames)
      : mFrames(frames), mExpiry(static_cast<std::size_t>(frames * frames), 0) {}
  bool barred(Index from, Index to, std::int64_t hop) const { return at(from, to) > hop; }
  std::int64_t remaining(Index from, Index to, std::int64_t hop) const {
    return std::max<std::int64_t>(at(from, to) - hop, 0);
  }
  void bar(Index from, Index to, std::int64_t hops, std::int64_t hop) {
    at(from, to) = hop + std::clamp<std::int64_t>(hops, 0, kLongest);
  }
  void clearRow(Index from) {
    for (Index to = 0; to < mFrames; ++to) at(from, to) = 0;
  }

private:
  std::int64_t& at(Index from, Index to) { return mExpiry[static_cast<std::size_t>(from * mFrames + to)]; }
  std::int64_t at(Index from, Index to) const { return mExpiry[static_cast<std::size_t>(from * mFrames + to)]; }
  Index mFrames = 0;
  std::vector<std::int64_t> mExpiry;
};

// A walk's use, at most one bar per hop: every hop scans one row, then clears
// it (a dead end) or bars a transition, mostly from the row scanned.
struct UseCase {
  const char* what;
  Index frames;
  Index capacity; // 0: the one resize(frames) chooses
  std::int64_t shortest;
  std::int64_t longest;
  int clearPercent;
  int leapPercent;    // hops that leap about 2^31 ahead
  int otherRowPercent; // bars made from another row than the one scanned
};

TEST(ForgetMemory, AgreesWithTheDenseExpiriesWhileThePoolHasRoom) {
  const UseCase cases[] = {
      {"forget 1", 7, 0, 1, 1, 2, 0, 10},
      {"forget 2", 7, 0, 2, 2, 2, 0, 10},
      {"forget -2 .. 60 with dead ends", 9, 0, -2, 60, 5, 0, 20},
      {"large forget, 7 frames: room for every transition", 7, 0, 1'000'000, 1'000'000, 1, 0, 20},
      {"large forget, 40 frames: room for every transition", 40, 0, 100'000, 1'000'000'000, 1, 0, 10},
      {"forget of 3/4 of a small pool", 64, 256, 192, 192, 1, 0, 10},
      {"forget up to 3/4 of a small pool", 64, 256, 1, 192, 1, 0, 10},
      {"bars of 2^31 hops and leaps of as many", 7, 0, kLongest - 40, kLongest + 40, 2, 3, 10},
  };
  for (const UseCase& c : cases) {
    std::mt19937 random(11);
    std::uniform_int_distribution<Index> frame(0, c.frames - 1);
    std::uniform_int_distribution<std::int64_t> forget(c.shortest, c.longest);
    std::uniform_int_distribution<std::int64_t> leap(kLongest - 40, kLongest + 40);
    std::uniform_int_distribution<int> percent(0, 99);
    ForgetMemory memory;
    if (c.capacity > 0) {
      memory.resize(c.frames, c.capacity);
    } else {
      memory.resize(c.frames);
    }
    DenseExpiries dense(c.frames);
    Index barredSeen = 0, mostHeld = 0;
    std::int64_t hop = 0;
    constexpr int kHops = 20000;
    for (int step = 0; step < kHops; ++step) {
      hop += percent(random) < c.leapPercent ? leap(random) : 1;
      if (step == kHops / 2) { // a copy carries on alike
        ForgetMemory copy = memory;
        memory = std::move(copy);
      }
      const Index from = frame(random);
      const ForgetMemory::Row bars = memory.row(from, hop);
      for (Index to = 0; to < c.frames; ++to) {
        ASSERT_EQ(bars.barred(to), dense.barred(from, to, hop)) << c.what << ", hop " << hop;
        barredSeen += bars.barred(to);
      }
      const Index otherFrom = frame(random), otherTo = frame(random);
      ASSERT_EQ(memory.remaining(otherFrom, otherTo, hop), dense.remaining(otherFrom, otherTo, hop)) << c.what;
      if (percent(random) < c.clearPercent) {
        memory.clearRow(from);
        dense.clearRow(from);
        continue;
      }
      const Index barFrom = percent(random) < c.otherRowPercent ? otherFrom : from;
      const Index to = frame(random);
      const std::int64_t hops = forget(random);
      memory.bar(barFrom, to, hops, hop);
      dense.bar(barFrom, to, hops, hop);
      // Still the same at the hop the bar was made, when it bars only that hop.
      const ForgetMemory::Row after = memory.row(barFrom, hop);
      for (Index j = 0; j < c.frames; ++j) {
        ASSERT_EQ(after.barred(j), dense.barred(barFrom, j, hop)) << c.what << ", hop " << hop;
        ASSERT_EQ(memory.remaining(barFrom, j, hop), dense.remaining(barFrom, j, hop)) << c.what;
      }
      mostHeld = std::max(mostHeld, memory.held());
    }
    if (c.longest > 1) { // a bar of one hop holds only at the hop it is made
      EXPECT_GT(barredSeen, 1000) << c.what;
    }
    if (c.capacity > 0) {
      EXPECT_GT(mostHeld, c.capacity / 2) << c.what << ": the pool was not put to the test";
    }
  }
}

// More bars alive than the pool holds: each new bar is held, one held before
// gives way, and no transition is ever barred that the plain form allows.
TEST(ForgetMemory, AFullPoolDropsAnOlderBarNeverTheNewOne) {
  const Index frames = 32, capacity = 64;
  const std::int64_t forget = 1'000'000;
  std::mt19937 random(3);
  std::uniform_int_distribution<Index> frame(0, frames - 1);
  ForgetMemory memory;
  memory.resize(frames, capacity);
  DenseExpiries dense(frames);
  Index dropped = 0;
  for (std::int64_t hop = 1; hop <= 3000; ++hop) {
    const Index from = frame(random), to = frame(random);
    const ForgetMemory::Row bars = memory.row(from, hop);
    for (Index j = 0; j < frames; ++j) {
      ASSERT_TRUE(!bars.barred(j) || dense.barred(from, j, hop)) << "hop " << hop;
      dropped += dense.barred(from, j, hop) && !bars.barred(j);
    }
    memory.bar(from, to, forget, hop);
    dense.bar(from, to, forget, hop);
    ASSERT_EQ(memory.remaining(from, to, hop), forget);
    ASSERT_LE(memory.held(), capacity);
  }
  EXPECT_GT(dropped, 0);
  // Every bar is still alive: the pool is full of them, no more and no less.
  Index held = 0;
  for (Index i = 0; i < frames; ++i)
    for (Index j = 0; j < frames; ++j) {
      const std::int64_t left = memory.remaining(i, j, 3001);
      EXPECT_TRUE(left == 0 || left == dense.remaining(i, j, 3001));
      held += left > 0;
    }
  EXPECT_EQ(held, capacity);
}

TEST(ForgetMemory, UsesNoHeapOnceSized) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  for (const Index capacity : {Index(0), Index(16)}) { // the chosen pool, and one that overflows
    const Index frames = 50;
    ForgetMemory memory;
    if (capacity > 0) {
      memory.resize(frames, capacity);
    } else {
      memory.resize(frames);
    }
    std::mt19937 random(8);
    std::uniform_int_distribution<Index> frame(0, frames - 1);
    std::uniform_int_distribution<std::int64_t> forget(0, 400);
    Index barred = 0;
    const test::AllocationWatch watch;
    for (std::int64_t hop = 1; hop <= 20000; ++hop) {
      const Index from = frame(random);
      const ForgetMemory::Row bars = memory.row(from, hop);
      for (Index j = 0; j < frames; ++j) barred += bars.barred(j);
      barred += memory.remaining(frame(random), from, hop) > 0;
      if (hop % 97 == 0) {
        memory.clearRow(from);
      } else {
        memory.bar(from, frame(random), forget(random), hop);
      }
    }
    EXPECT_EQ(watch.count(), 0) << "capacity " << capacity;
    EXPECT_EQ(watch.releases(), 0) << "capacity " << capacity;
    EXPECT_GT(barred, 0);
  }
}

// Five minutes at hop 512, 44.1 kHz: a few MB, where the T x T form took 2.7 GB.
TEST(ForgetMemory, GrowsWithTheFramesNotTheirSquare) {
  EXPECT_LT(ForgetMemory::bytesFor(25840), 11.0e6);
  EXPECT_LT(ForgetMemory::bytesFor(2 * 25840), 2.0 * ForgetMemory::bytesFor(25840) + 1.0);
  EXPECT_EQ(ForgetMemory::bytesFor(0), 0.0);
  ForgetMemory memory;
  memory.resize(25840);
  EXPECT_EQ(memory.capacity(), ForgetMemory::capacityFor(25840));
}

} // namespace
} // namespace veltra::client
