#pragma once
// Counts the heap allocations and releases of the whole test program, on every
// thread, so that a test can check that a real-time path neither allocates
// nor frees.
//
// Linking the counter (veltra_add_unit_test(... COUNTS_ALLOCATIONS ...))
// replaces the global operator new and delete, every form of them, with
// counting ones: what containers, smart pointers and strings allocate is
// counted wherever the C++ runtime lets a program replace them (GCC, clang,
// MinGW). On glibc the C allocator's entry points (malloc, calloc, realloc,
// memalign, aligned_alloc, posix_memalign, free) are replaced too, forwarding
// to glibc's own, so that what Eigen allocates (through malloc) is counted
// as well; each allocation is counted exactly once, whatever made it.
//
// Where operator new cannot be replaced -- sanitizer builds, which own the
// allocator -- nothing is replaced, the counts stay 0 and
// allocationsCounted() is false; a counting test then skips itself:
//
//   if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
//   const test::AllocationWatch watch;
//   runTheRealTimePath();
//   EXPECT_EQ(watch.count(), 0);
#include <cstdint>

namespace veltra::test {

inline constexpr const char* kAllocationsNotCounted =
    "allocations are not counted in this build (a sanitizer owns the allocator)";
inline constexpr const char* kCAllocationsNotCounted =
    "malloc is not counted here (only glibc lets a program replace it): Eigen's allocations go unseen";

// True when operator new and delete are counted (checked once, by watching
// one allocation).
bool allocationsCounted();

// True when the C allocator is counted too (glibc), so that Eigen's
// allocations are seen.
bool cAllocationsCounted();

// Makes `pointer` escape, so that an allocation made only to be counted is
// not removed by the compiler (it may drop a new/delete pair it can see
// through).
void keepAlive(const void* pointer);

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
