/*
 * Counts reserved bytes in one atomic integer and refuses a request that, added to that count,
 * would cut into the margin. A request is rounded to whole bytes, weighed against figures read
 * once beforehand, and added by a compare-and-swap, so two threads cannot both pass the check on
 * the same count. Each object keeps the account it charged and the amount, and its destructor
 * gives that back. Objects on one thread also form a stack through a thread-local pointer, which
 * is how reserveMoreMemory finds the one to enlarge.
 */
#include "clients/MemoryReservation.hpp"

#include "platform/ProcessShared.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace veltra::client {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMarginShare = 0.1;
constexpr int kReservedCounter = 0; // in the process's "memory" counters

// The account of this library where the process has none to share.
std::atomic<std::int64_t> gLibraryReserved{0};

std::atomic<std::int64_t>& account() {
  // Attached at the first analysis, left when the library unloads.
  static const platform::ProcessSharedCounters shared("memory");
  std::atomic<std::int64_t>* counters = shared.counters();
  return counters ? counters[kReservedCounter] : gLibraryReserved;
}

// NaN, zero and negative amounts become 0, and fractions round up: 10.2 becomes 11. The cap at a
// quarter of the int64 range keeps the cast defined and leaves headroom for the addition to the
// account.
std::int64_t wholeBytes(double bytes) {
  if (!(bytes > 0.0)) return 0;
  const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
  return bytes >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(std::ceil(bytes));
}

} // namespace

// The two terms cross at 10 GiB: a total of 8 GiB gives 1 GiB, one of 64 GiB gives 6.4 GiB.
double memoryMargin(double total) { return std::max(kMarginShare * total, kGiB); }

// With 16 GiB in total and 10 GiB available, up to 8.4 GiB fit. The right side can be negative,
// and then even 0 bytes do not fit.
bool fitsInMemory(double bytes, const MemoryFigures& figures) {
  return bytes <= figures.available - memoryMargin(figures.total);
}

std::optional<double> memoryLimitFrom(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double bytes = std::strtod(text, &end);
  // errno catches values outside the range of a double, and *end catches trailing text, so "3e9x"
  // gives nothing.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(bytes) || !(bytes > 0.0)) return std::nullopt;
  return bytes;
}

std::optional<MemoryFigures> currentMemoryFigures() {
  if (const std::optional<double> limit = memoryLimitFrom(std::getenv("VELTRA_MEMORY_LIMIT"))) {
    // Without the process's own size the whole limit counts as held.
    const std::optional<std::uint64_t> resident = platform::residentMemory();
    return MemoryFigures{*limit, resident ? *limit - static_cast<double>(*resident) : 0.0};
  }
  const std::optional<std::uint64_t> available = platform::availablePhysicalMemory();
  if (!available) return std::nullopt;
  // Without a total the margin is its floor.
  const double total = static_cast<double>(platform::totalPhysicalMemory().value_or(0));
  return MemoryFigures{total, static_cast<double>(*available)};
}

namespace {

thread_local MemoryReservation* tCurrent = nullptr;
std::atomic<std::int64_t> gLargestHeld{0};

// Adds `bytes` to `account` when they fit `figures` beside what it holds.
void reserveOn(std::atomic<std::int64_t>& account, std::int64_t bytes, const std::optional<MemoryFigures>& figures) {
  std::int64_t reserved = account.load(std::memory_order_acquire);
  // A failed exchange loads the current count into `reserved`, so the check runs again on the new
  // sum before the next try.
  do {
    if (figures && !fitsInMemory(static_cast<double>(bytes) + static_cast<double>(reserved), *figures)) {
      throw std::bad_alloc();
    }
  } while (!account.compare_exchange_weak(reserved, reserved + bytes, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
}

void noteHeld(std::int64_t bytes) {
  std::int64_t largest = gLargestHeld.load(std::memory_order_relaxed);
  while (bytes > largest && !gLargestHeld.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
  }
}

} // namespace

MemoryReservation::MemoryReservation(double bytes) : MemoryReservation(bytes, currentMemoryFigures()) {}

MemoryReservation::MemoryReservation(double bytes, const std::optional<MemoryFigures>& figures)
    : mAccount(&account()), mBytes(wholeBytes(bytes)) {
  // Comes before the thread's chain is touched: if it throws, nothing was added and tCurrent still
  // names the outer reservation.
  reserveOn(*mAccount, mBytes, figures);
  noteHeld(mBytes);
  mOuter = tCurrent;
  tCurrent = this;
}

MemoryReservation::~MemoryReservation() {
  mAccount->fetch_sub(mBytes, std::memory_order_acq_rel);
  // Reservations on one thread end in the reverse order of their making.
  if (tCurrent == this) tCurrent = mOuter;
}

void MemoryReservation::grow(double bytes) { grow(bytes, currentMemoryFigures()); }

void MemoryReservation::grow(double bytes, const std::optional<MemoryFigures>& figures) {
  const std::int64_t more = wholeBytes(bytes);
  // Skips the check, which could refuse even 0 bytes when less than the margin is free.
  if (more == 0) return;
  // Charged before mBytes changes, so the destructor subtracts just what was added.
  reserveOn(*mAccount, more, figures);
  mBytes += more;
  noteHeld(mBytes);
}

MemoryReservation* MemoryReservation::current() { return tCurrent; }

double MemoryReservation::largestHeld() { return static_cast<double>(gLargestHeld.load(std::memory_order_relaxed)); }

void MemoryReservation::resetLargestHeld() { gLargestHeld.store(0, std::memory_order_relaxed); }

void reserveMoreMemory(double bytes) {
  if (MemoryReservation* reservation = MemoryReservation::current()) reservation->grow(bytes);
}

double MemoryReservation::reservedBytes() { return static_cast<double>(account().load(std::memory_order_acquire)); }

bool MemoryReservation::sharedByProcess() { return &account() != &gLibraryReserved; }

} // namespace veltra::client
