#pragma once
// Memory promised to the analyses that run at the same time in this plug-in
// library (one on the server's non-real-time thread, one in the background).
// Each analysis reserves what its estimate says before it allocates and keeps
// the reservation until it ends; a new one is refused when its own estimate
// plus everything the running ones reserved is more than the system has
// available. A running analysis counts in full, even for the part it has
// already allocated (which the available memory no longer shows): refusing
// one that would have fitted is the safe side of the check.
//
// Lock-free; non-real-time side only. Analyses of the other plug-in
// libraries in the process are not seen.
namespace veltra::client {

class MemoryReservation {
public:
  // Throws std::bad_alloc (and reserves nothing) when `bytes` do not fit.
  explicit MemoryReservation(double bytes);
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Bytes the analyses of this library hold reserved now.
  static double reservedBytes();

private:
  long long mBytes = 0;
};

} // namespace veltra::client
