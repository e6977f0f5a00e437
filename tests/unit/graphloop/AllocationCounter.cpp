/*
 * Puts counting versions of the C allocation functions in front of glibc's own: each adds to a
 * process-wide atomic counter and then forwards the request. The two query functions read those
 * counters, so the difference between two readings includes the activity of other threads.
 */
#include "AllocationCounter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

// The C library's own allocator entry points (glibc), which the replacements
// below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
// Constant-initialised, so allocations made by static constructors already find a working counter.
std::atomic<std::int64_t> gAllocations{0};
std::atomic<std::int64_t> gReleases{0};
// Must not allocate, or it would re-enter malloc without end. It runs before the request is
// forwarded, so failed allocations count too.
void counted() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
} // namespace

extern "C" {
void* malloc(std::size_t size) {
  counted();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  counted();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  // Counts as one allocation and no release, even if the block moves.
  counted();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  counted();
  void* pointer = __libc_memalign(alignment, size);
  // The error is the return value; out keeps its old content.
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) {
  if (pointer != nullptr) gReleases.fetch_add(1, std::memory_order_relaxed);
  __libc_free(pointer);
}
}

namespace veltra::testing {
std::int64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
std::int64_t releaseCount() { return gReleases.load(std::memory_order_relaxed); }
} // namespace veltra::testing
