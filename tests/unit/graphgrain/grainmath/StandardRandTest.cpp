/*
 * Compares draws from a lock-free generator with a plain reference, then checks range, spread and
 * behaviour under several threads. Tests that own their generator can demand exact sequences,
 * since a seed fixes the draws that follow. The process-wide function is neither seeded nor reset
 * here, so only its range and variety are tested.
 */
#include "clients/graphgrain/StandardRand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace veltra::client::graphgrain {
namespace {

// The portable generator printed in the C standard, written out plainly.
struct PortableRand {
  unsigned long next = 1;
  int operator()() {
    // The mask holds the state to 32 bits where unsigned long is wider. From state 1 the next
    // state is 1103527590, whose upper half gives 16838 as the first draw.
    next = (next * 1103515245ul + 12345ul) & 0xfffffffful;
    return static_cast<int>((next / 65536ul) % 32768ul);
  }
};

TEST(StandardRand, FollowsThePortableSequenceFromAnUnseededStart) {
  LockFreeRand generator;
  PortableRand reference;
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(generator.next(), reference()) << "draw " << i;
}

TEST(StandardRand, CoversTheWholeRangeEvenly) {
  LockFreeRand generator(12345);
  constexpr int kDraws = 1 << 20;
  constexpr int kBuckets = 64;
  std::vector<int> buckets(kBuckets, 0);
  int lowest = kStandardRandMax, highest = 0;
  for (int i = 0; i < kDraws; ++i) {
    const int r = generator.next();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, kStandardRandMax);
    lowest = std::min(lowest, r);
    highest = std::max(highest, r);
    // With a maximum of 32767 a bucket spans 512 neighbouring values: 511 falls in bucket 0, 512
    // in bucket 1 and 32767 in bucket 63.
    ++buckets[r * kBuckets / (kStandardRandMax + 1)];
  }
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, kStandardRandMax);
  // Chi-square with 63 degrees of freedom: 110 is far beyond the 99.9 % point (~103).
  const double expected = static_cast<double>(kDraws) / kBuckets;
  double chiSquare = 0.0;
  for (int count : buckets) chiSquare += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chiSquare, 110.0);
}

TEST(StandardRand, ConcurrentCallersShareOneSequenceWithoutLosingOrRepeatingSteps) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  LockFreeRand shared(777);
  // Sized before the threads start, so the outer vector never moves while each thread appends to
  // its own element.
  std::vector<std::vector<int>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      drawn[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(shared.next());
    });
  for (std::thread& t : threads) t.join();

  std::vector<int> together;
  for (const auto& d : drawn) together.insert(together.end(), d.begin(), d.end());
  LockFreeRand alone(777);
  std::vector<int> sequential(kThreads * kPerThread);
  for (int& v : sequential) v = alone.next();
  // Which thread gets which draw varies between runs, so only the sorted collections are
  // comparable.
  std::sort(together.begin(), together.end());
  std::sort(sequential.begin(), sequential.end());
  EXPECT_EQ(together, sequential);
  // And the shared generator stands exactly where the lone one does.
  EXPECT_EQ(shared.next(), alone.next());
}

TEST(StandardRand, ProcessWideSequenceStaysInRange) {
  std::vector<int> values(1000);
  for (int& v : values) v = standardRand();
  EXPECT_GE(*std::min_element(values.begin(), values.end()), 0);
  EXPECT_LE(*std::max_element(values.begin(), values.end()), kStandardRandMax);
  std::sort(values.begin(), values.end());
  // unique drops only neighbouring equals, hence the sort. About 15 chance repeats are expected in
  // 1000 draws from 32768 values, so 900 leaves ample room.
  EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 900);
}

} // namespace
} // namespace veltra::client::graphgrain
