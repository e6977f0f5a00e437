// Analyses running at the same time count each other's memory.
#include "clients/MemoryReservation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <new>
#include <optional>
#include <string>

namespace veltra::client {
namespace {

// Reads how much memory Linux reports as available, in bytes; the kernel lists it in units of 1024
// bytes. Returns -1 if the entry is not found, on which the test skips itself.
double availableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  double kilobytes = 0.0;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") return kilobytes * 1024.0;
  }
  return -1.0;
}

TEST(MemoryReservation, ARunningAnalysisCountsUntilItEnds) {
  const double available = availableBytes();
  if (available <= 0.0) GTEST_SKIP() << "no MemAvailable on this system";
  const double share = 0.6 * available; // two shares do not fit, one does
  // The optional lets the test end this reservation at a chosen moment with reset.
  std::optional<MemoryReservation> first;
  first.emplace(share);
  // A reservation is counted in whole bytes, rounded up.
  EXPECT_EQ(MemoryReservation::reservedBytes(), std::ceil(share));
  EXPECT_THROW(MemoryReservation second(share), std::bad_alloc);
  EXPECT_EQ(MemoryReservation::reservedBytes(), std::ceil(share)) << "a refused one reserves nothing";
  first.reset();
  // Expecting exactly 0 requires that nothing else in the process holds a reservation.
  EXPECT_EQ(MemoryReservation::reservedBytes(), 0.0);
  EXPECT_NO_THROW(MemoryReservation again(share));
}

} // namespace
} // namespace veltra::client
