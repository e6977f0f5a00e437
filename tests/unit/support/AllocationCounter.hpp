#pragma once
// Counts the heap allocations and releases of the whole test program, on every
// thread, so that a test can check that a real-time path neither allocates
// nor frees.
//
// Linking the counter (veltra_add_unit_test(... COUNTS_ALLOCATIONS ...))
// replaces the C allocator's entry points (malloc, calloc, realloc, memalign,
// aligned_alloc, posix_memalign, free) with counting ones that forward to
// glibc's own. Every form of operator new and Eigen's aligned allocator end
// there, so each allocation is counted exactly once, whatever made it.
//
// Where the allocator cannot be replaced -- sanitizer builds, which own it,
// and C libraries other than glibc -- nothing is replaced, the counts stay 0
// and allocationsCounted() is false; a counting test then skips itself:
//
//   if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
//   const test::AllocationWatch watch;
//   runTheRealTimePath();
//   EXPECT_EQ(watch.count(), 0);
#include <cstdint>

namespace veltra::test {

inline constexpr const char* kAllocationsNotCounted =
    "allocations are not counted in this build (sanitizer, or not glibc)";

bool allocationsCounted();

// Totals since the program started; releases are frees of non-null pointers.
std::int64_t allocationCount();
std::int64_t releaseCount();

// Allocations and releases made, on any thread, since construction.
class AllocationWatch {
public:
  AllocationWatch() : mAllocationsStart(allocationCount()), mReleasesStart(releaseCount()) {}
  std::int64_t count() const { return allocationCount() - mAllocationsStart; }
  std::int64_t releases() const { return releaseCount() - mReleasesStart; }

private:
  std::int64_t mAllocationsStart = 0;
  std::int64_t mReleasesStart = 0;
};

} // namespace veltra::test
