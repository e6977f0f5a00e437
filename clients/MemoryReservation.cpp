/*
 * Adds each reservation to one shared atomic total and takes the same whole number of bytes off
 * again when it ends.
 */
#include "clients/MemoryReservation.hpp"

#include "clients/AnalysisSupport.hpp"

#include <atomic>
#include <cmath>
#include <limits>

namespace veltra::client {
namespace {
std::atomic<long long> gReserved{0};

long long wholeBytes(double bytes) {
  // Written as a negation so that not-a-number gives 0 too.
  if (!(bytes > 0.0)) return 0;
  // The cap keeps infinity out of the integer conversion and leaves room for adding reservations
  // up.
  const double limit = static_cast<double>(std::numeric_limits<long long>::max() / 4);
  return bytes >= limit ? static_cast<long long>(limit) : static_cast<long long>(std::ceil(bytes));
}
} // namespace

MemoryReservation::MemoryReservation(double bytes) : mBytes(wholeBytes(bytes)) {
  long long reserved = gReserved.load(std::memory_order_acquire);
  // A failed exchange reloads `reserved`, so the check runs again on the new total. A throw comes
  // before anything is added, and the destructor does not run then.
  do {
    requireMemory(static_cast<double>(mBytes) + static_cast<double>(reserved));
  } while (!gReserved.compare_exchange_weak(reserved, reserved + mBytes, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
}

MemoryReservation::~MemoryReservation() { gReserved.fetch_sub(mBytes, std::memory_order_acq_rel); }

double MemoryReservation::reservedBytes() { return static_cast<double>(gReserved.load(std::memory_order_acquire)); }

} // namespace veltra::client
