#pragma once
// Memory promised to the analyses that run at the same time in this server
// process, whichever of the plug-in libraries runs them (one account for the
// process: platform::ProcessSharedCounters). Each analysis reserves what its
// estimate says before it allocates and keeps the reservation until it ends;
// a new one is refused when its own estimate plus everything the running
// ones reserved would leave less free than the margin: 10 % of the physical
// memory, or 1 GiB where that is more. A running analysis counts in full,
// even for the part it has already allocated (which the available memory no
// longer shows): refusing one that would have fitted is the safe side of the
// check. Models already built and playing are not reserved: they are part
// of what is no longer available.
//
// VELTRA_MEMORY_LIMIT=<bytes> in the server's environment (for tests) makes
// the process behave as if it ran alone on a machine of that many bytes:
// the total is the limit, and the available memory is the limit less what
// the process holds resident now. Where the system does not say how much is
// available (and no limit is set), nothing is refused and the analysis
// meets the allocator's own refusal instead.
//
// Lock-free; non-real-time side only.
#include <atomic>
#include <cstdint>
#include <optional>

namespace veltra::client {

// What the check weighs an analysis against, in bytes.
struct MemoryFigures {
  double total = 0.0;     // physical memory: sets the margin
  double available = 0.0; // what could be given to the process now without swapping
};

// The free memory an analysis must leave: 10 % of `total`, at least 1 GiB.
double memoryMargin(double total);

// True when `bytes` more can be promised under `figures`.
bool fitsInMemory(double bytes, const MemoryFigures& figures);

// VELTRA_MEMORY_LIMIT's value: a positive number of bytes ("3000000000" or
// "3e9"), else nothing.
std::optional<double> memoryLimitFrom(const char* text);

// The figures now: under VELTRA_MEMORY_LIMIT, or the system's; nothing when
// neither says.
std::optional<MemoryFigures> currentMemoryFigures();

class MemoryReservation {
public:
  // Throws std::bad_alloc (and reserves nothing) when `bytes`, with what
  // the running analyses reserved, do not fit the current figures.
  explicit MemoryReservation(double bytes);
  // The same against given figures (nothing: no check).
  MemoryReservation(double bytes, const std::optional<MemoryFigures>& figures);
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Adds `bytes` to this reservation, checked as the constructor checks; an
  // analysis whose size shows only on the way (Loop's candidate loops,
  // Grain's linked pairs: both follow from the distances) reserves that
  // part once it has counted it and before it allocates it. Throws
  // std::bad_alloc and leaves the reservation as it was when they do not fit.
  void grow(double bytes);
  void grow(double bytes, const std::optional<MemoryFigures>& figures);

  // Bytes this reservation holds.
  double bytes() const { return static_cast<double>(mBytes); }

  // The innermost reservation made on the calling thread and still held, or
  // null (an analysis run without the guard: tests, benchmarks).
  static MemoryReservation* current();

  // Bytes the analyses of the process hold reserved now.
  static double reservedBytes();

  // The most one reservation of this library has held since the last reset
  // (tests: an estimate's figure, the parts reserved on the way included).
  static double largestHeld();
  static void resetLargestHeld();

  // True when the account is the process's, shared by every library;
  // false where the system gave none and each library keeps its own.
  static bool sharedByProcess();

private:
  std::atomic<std::int64_t>* mAccount = nullptr;
  std::int64_t mBytes = 0;
  MemoryReservation* mOuter = nullptr; // current() before this one
};

// Grows the calling thread's current reservation by `bytes` (nothing when
// there is none). Throws std::bad_alloc when they do not fit.
void reserveMoreMemory(double bytes);

} // namespace veltra::client
