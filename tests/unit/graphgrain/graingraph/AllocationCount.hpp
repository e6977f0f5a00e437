#pragma once
// Counts the heap allocations of the whole test program (every path of
// operator new and of Eigen's allocator ends in the C allocator, which this
// program interposes) while a scope is open, to check that a real-time path
// allocates nothing.
#include <cstddef>

namespace veltra::client::graphgrain::testing {

class AllocationCount {
public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  // Allocations since the scope opened.
  std::size_t count() const;
  // False where the allocator cannot be interposed (under AddressSanitizer,
  // which owns it): count() is then always 0.
  static bool supported();

private:
  std::size_t mStart = 0;
};

} // namespace veltra::client::graphgrain::testing
