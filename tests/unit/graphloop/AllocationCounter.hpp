#pragma once
// Counts every heap allocation and release of the test process (malloc, free
// and friends, which operator new, delete and Eigen all end in), so that a
// test can check that a real-time path neither allocates nor frees.
#include <cstdint>

namespace veltra::testing {

std::int64_t allocationCount();
std::int64_t releaseCount(); // frees of non-null pointers

// Allocations and releases made while it lives.
class AllocationWatch {
public:
  AllocationWatch() : mStart(allocationCount()), mReleasesStart(releaseCount()) {}
  std::int64_t count() const { return allocationCount() - mStart; }
  std::int64_t releases() const { return releaseCount() - mReleasesStart; }

private:
  std::int64_t mStart = 0;
  std::int64_t mReleasesStart = 0;
};

} // namespace veltra::testing
