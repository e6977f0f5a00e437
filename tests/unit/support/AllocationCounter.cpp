// Replaces glibc's allocator entry points with counting ones that forward to
// its internal ones (__libc_*), outside sanitizer builds.
#include "tests/unit/support/AllocationCounter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELTRA_SANITIZED 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VELTRA_SANITIZED)
#define VELTRA_COUNT_ALLOCATIONS 1
#else
#define VELTRA_COUNT_ALLOCATIONS 0
#endif

namespace {
// Constant-initialised, so they are ready before the first allocation of the
// program, which comes before any dynamic initialiser runs.
std::atomic<std::int64_t> gAllocations{0};
std::atomic<std::int64_t> gReleases{0};

[[maybe_unused]] inline void countAllocation() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
} // namespace

#if VELTRA_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) noexcept {
  countAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  countAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  countAllocation();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  countAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  countAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  countAllocation();
  // The checks glibc's own posix_memalign makes; __libc_memalign makes none.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) noexcept {
  if (pointer != nullptr) gReleases.fetch_add(1, std::memory_order_relaxed);
  __libc_free(pointer);
}
}
#endif

namespace veltra::test {

bool allocationsCounted() { return VELTRA_COUNT_ALLOCATIONS != 0; }
std::int64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
std::int64_t releaseCount() { return gReleases.load(std::memory_order_relaxed); }

} // namespace veltra::test
