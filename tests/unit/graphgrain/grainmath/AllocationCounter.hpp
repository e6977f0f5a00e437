#pragma once
// Counts heap allocations (malloc and its relatives, which operator new and
// Eigen's aligned allocator both end in) made on any thread while a counting
// scope is open, so that tests can check that a real-time path allocates nothing.
#include <cstddef>

namespace veltra::test {

class CountAllocations {
public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  // Allocations since this scope opened.
  std::size_t count() const;

private:
  std::size_t mStart = 0;
};

} // namespace veltra::test
