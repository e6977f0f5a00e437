// Analyses running at the same time count each other's memory.
#include "clients/MemoryReservation.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>

namespace veltra::client {
namespace {

TEST(MemoryReservation, ARunningAnalysisCountsUntilItEnds) {
  const std::optional<std::uint64_t> free = platform::availablePhysicalMemory();
  if (!free || *free == 0) GTEST_SKIP() << "the system does not say how much memory is available";
  const double available = static_cast<double>(*free);
  const double share = 0.6 * available; // two shares do not fit, one does
  std::optional<MemoryReservation> first;
  first.emplace(share);
  EXPECT_EQ(MemoryReservation::reservedBytes(), std::ceil(share));
  EXPECT_THROW(MemoryReservation second(share), std::bad_alloc);
  EXPECT_EQ(MemoryReservation::reservedBytes(), std::ceil(share)) << "a refused one reserves nothing";
  first.reset();
  EXPECT_EQ(MemoryReservation::reservedBytes(), 0.0);
  EXPECT_NO_THROW(MemoryReservation again(share));
}

} // namespace
} // namespace veltra::client
