// The memory check of the analyses: the margin it keeps free, the test-only
// limit, and one account for every library of the process.
#include "clients/MemoryReservation.hpp"
#include "platform/ProcessShared.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace veltra::client {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

TEST(MemoryReservation, KeepsTenPercentOrOneGibibyteFree) {
  struct Case {
    // Sizes are in bytes, and total 0 stands for an unknown machine size.
    double total, available, bytes;
    bool fits;
    const char* what;
  };
  // A request fits when it is at most the available memory less the margin, and the margin is the
  // larger of 1 GiB and a tenth of the total. With 8 GiB in all and 6 available, the tenth is only
  // 0.8 GiB, so the floor applies and 5 GiB fits exactly. With 32 GiB and 20 available, 3.2 GiB
  // stays free and 16.8 GiB fits.
  const Case cases[] = {
      {8 * kGiB, 6 * kGiB, 5 * kGiB, true, "small machine: 1 GiB stays free exactly"},
      {8 * kGiB, 6 * kGiB, 5 * kGiB + 1, false, "one byte into the 1 GiB floor"},
      {32 * kGiB, 20 * kGiB, 16.8 * kGiB, true, "large machine: 10 % (3.2 GiB) stays free"},
      {32 * kGiB, 20 * kGiB, 17 * kGiB, false, "beyond 10 % of a large machine, though 3 GiB would stay"},
      {0.0, 2 * kGiB, 1 * kGiB, true, "no total known: the floor alone"},
      {4 * kGiB, 0.5 * kGiB, 0.0, false, "less free than the margin: nothing fits, not even nothing"},
      {4 * kGiB, -1 * kGiB, 1.0, false, "a limit below what the process holds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitsInMemory(c.bytes, MemoryFigures{c.total, c.available}), c.fits) << c.what;
  }
  EXPECT_EQ(memoryMargin(8 * kGiB), kGiB);
  // A tenth has no exact binary form, so this comparison allows for rounding; the floor above is
  // compared exactly.
  EXPECT_DOUBLE_EQ(memoryMargin(64 * kGiB), 6.4 * kGiB);
}

TEST(MemoryReservation, ReadsTheLimitAsAPositiveByteCount) {
  struct Case {
    const char* text;
    std::optional<double> bytes;
  };
  // Text counts only when the whole of it reads as a finite number above zero: "3 GB" fails on
  // what follows the digit, and "1e999" is beyond the range of a double.
  const Case cases[] = {{"3000000000", 3.0e9}, {"3e9", 3.0e9}, {"1536000000.5", 1536000000.5},
                        {nullptr, std::nullopt}, {"", std::nullopt}, {"0", std::nullopt},
                        {"-5", std::nullopt}, {"3 GB", std::nullopt}, {"inf", std::nullopt},
                        {"nan", std::nullopt}, {"1e999", std::nullopt}};
  // The null case needs a text of its own here, as a null character pointer must not be streamed.
  for (const Case& c : cases) EXPECT_EQ(memoryLimitFrom(c.text), c.bytes) << (c.text ? c.text : "(unset)");
}

TEST(MemoryReservation, ARunningAnalysisCountsUntilItEndsAndARefusedOneReservesNothing) {
  const MemoryFigures figures{8 * kGiB, 3 * kGiB}; // 2 GiB to promise
  const double share = 1.2 * kGiB;                   // two shares do not fit, one does
  const double before = MemoryReservation::reservedBytes();
  // Held in an optional so that the reservation can end in the middle of the test.
  std::optional<MemoryReservation> first;
  first.emplace(share, figures);
  // The account holds whole bytes, rounded up: 1.2 GiB is 1288490188.8 bytes and counts as
  // 1288490189.
  EXPECT_EQ(MemoryReservation::reservedBytes(), before + std::ceil(share));
  // Two shares make 2.4 GiB against the 2 GiB there are. No destructor runs for an object whose
  // constructor throws, so the constructor itself must leave the account as it found it.
  EXPECT_THROW(MemoryReservation second(share, figures), std::bad_alloc);
  EXPECT_EQ(MemoryReservation::reservedBytes(), before + std::ceil(share)) << "a refused one reserves nothing";
  // 1.2 and 0.5 GiB make 1.7 GiB. This reservation ends with its statement, before the first one
  // is released.
  EXPECT_NO_THROW(MemoryReservation small(0.5 * kGiB, figures)) << "what still fits beside it";
  first.reset();
  EXPECT_EQ(MemoryReservation::reservedBytes(), before);
  EXPECT_NO_THROW(MemoryReservation again(share, figures));
  EXPECT_NO_THROW(MemoryReservation unchecked(1.0e30, std::nullopt)) << "without figures nothing is refused";
}

// A part of the analysis that shows only on the way is reserved when it is
// counted: the thread's current reservation grows, or refuses and stays as it
// was; nested reservations give the current one back in order.
TEST(MemoryReservation, GrowsOnTheWayOrRefusesUnchanged) {
  const MemoryFigures figures{8 * kGiB, 3 * kGiB}; // 2 GiB to promise
  const double before = MemoryReservation::reservedBytes();
  EXPECT_EQ(MemoryReservation::current(), nullptr);
  EXPECT_NO_THROW(reserveMoreMemory(1.0e30)) << "without a reservation nothing is checked";
  // Starts the record afresh, so that reservations of earlier tests cannot hide the figure read
  // below.
  MemoryReservation::resetLargestHeld();
  {
    MemoryReservation outer(0.5 * kGiB, figures);
    EXPECT_EQ(MemoryReservation::current(), &outer);
    outer.grow(1.0 * kGiB, figures);
    EXPECT_EQ(MemoryReservation::reservedBytes(), before + std::ceil(1.5 * kGiB));
    // 1.5 GiB is held already, and 0.75 more would make 2.25 GiB, over the 2 GiB limit.
    EXPECT_THROW(outer.grow(0.75 * kGiB, figures), std::bad_alloc);
    EXPECT_EQ(outer.bytes(), std::ceil(0.5 * kGiB) + std::ceil(1.0 * kGiB)) << "a refused growth changes nothing";
    {
      MemoryReservation inner(1.0, figures);
      EXPECT_EQ(MemoryReservation::current(), &inner);
    }
    EXPECT_EQ(MemoryReservation::current(), &outer);
    // The inner byte is not added although both were held at once: the record is the largest
    // single reservation, not the sum of nested ones.
    EXPECT_EQ(MemoryReservation::largestHeld(), outer.bytes());
  }
  EXPECT_EQ(MemoryReservation::current(), nullptr);
  EXPECT_EQ(MemoryReservation::reservedBytes(), before) << "the grown part goes back with the reservation";
}

TEST(MemoryReservation, OneAccountForEveryLibraryOfTheProcess) {
  if (!MemoryReservation::sharedByProcess()) GTEST_SKIP() << "the system gives no process-wide block";
  // Another library of this process: its own mapping of the process's block.
  const platform::ProcessSharedCounters otherLibrary("memory");
  ASSERT_NE(otherLibrary.counters(), nullptr);
  // The first counter of the block is the account of reserved bytes.
  std::atomic<std::int64_t>& theirs = otherLibrary.counters()[0];
  const MemoryFigures figures{8 * kGiB, 3 * kGiB};
  {
    const MemoryReservation mine(0.75 * kGiB, figures);
    EXPECT_EQ(static_cast<double>(theirs.load()), MemoryReservation::reservedBytes());
    EXPECT_GE(theirs.load(), static_cast<std::int64_t>(0.75 * kGiB)) << "the other library sees this one's promise";
  }
  theirs.fetch_add(static_cast<std::int64_t>(1.5 * kGiB)); // an analysis running over there
  // 1.5 GiB over there and 0.75 here exceed the 2 GiB, though this library holds nothing itself.
  EXPECT_THROW(MemoryReservation refused(0.75 * kGiB, figures), std::bad_alloc);
  // Nothing else takes this amount back, and the block outlives the test: left in place, it would
  // count against every later reservation in the process.
  theirs.fetch_sub(static_cast<std::int64_t>(1.5 * kGiB));
  EXPECT_NO_THROW(MemoryReservation admitted(0.75 * kGiB, figures));
}

// The environment of the test process, set for one scope.
class LimitSetting {
public:
  explicit LimitSetting(const char* value) { set(value); }
  // Removes the variable, whatever value it had before the scope.
  ~LimitSetting() { set(nullptr); }

private:
  static void set(const char* value) {
#ifdef _WIN32
    // On Windows, setting an empty value removes the variable.
    _putenv_s("VELTRA_MEMORY_LIMIT", value ? value : "");
#else
    if (value) setenv("VELTRA_MEMORY_LIMIT", value, 1);
    else unsetenv("VELTRA_MEMORY_LIMIT");
#endif
  }
};

TEST(MemoryReservation, TheLimitStandsForTheMachineAndCountsWhatTheProcessHolds) {
  const std::optional<std::uint64_t> resident = platform::residentMemory();
  if (!resident) GTEST_SKIP() << "the system does not say what the process holds";
  const LimitSetting limit("3e9");
  const std::optional<MemoryFigures> figures = currentMemoryFigures();
  ASSERT_TRUE(figures.has_value());
  // The process may grow or shrink between the two readings, hence the tolerance of 64 MB.
  EXPECT_EQ(figures->total, 3.0e9);
  // What the process holds (its program, and any model playing) is taken off.
  EXPECT_NEAR(figures->available, 3.0e9 - static_cast<double>(*resident), 64.0e6);
  EXPECT_LT(figures->available, 3.0e9);
  // This amount would fit exactly if the process held nothing; what it does hold is enough to
  // refuse it.
  EXPECT_THROW(MemoryReservation refused(3.0e9 - memoryMargin(3.0e9)), std::bad_alloc);
  // Takes off the resident size too, and 256 MB more for what changes between readings.
  EXPECT_NO_THROW(MemoryReservation admitted(3.0e9 - memoryMargin(3.0e9) - static_cast<double>(*resident) - 256.0e6));
}

TEST(MemoryReservation, TheMachineRefusesWhatItCannotGive) {
  const std::optional<MemoryFigures> figures = currentMemoryFigures();
  if (!figures) GTEST_SKIP() << "the system does not say how much memory is available";
  EXPECT_THROW(MemoryReservation refused(1.0e30), std::bad_alloc);
  EXPECT_GE(figures->total, figures->available);
  // Available memory moves while the test runs, so a megabyte of room is asked for before 4096
  // bytes are expected to fit.
  if (figures->available - memoryMargin(figures->total) < 1.0e6) GTEST_SKIP() << "this machine is full";
  EXPECT_NO_THROW(MemoryReservation admitted(4096.0));
}

} // namespace
} // namespace veltra::client
