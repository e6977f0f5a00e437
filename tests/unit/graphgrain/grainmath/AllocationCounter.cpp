// Interposes the C allocator of the test program (glibc) and forwards to its
// internal entry points.
#include "AllocationCounter.hpp"

#include <atomic>
#include <cerrno>
#include <stdlib.h>

extern "C" {
// Forwarding to these rather than to the public names keeps the replacements below from calling
// themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<int> gScopes{0};
// Shared by all threads and never reset, so nested scopes each measure against their own starting
// value.
std::atomic<std::size_t> gCount{0};

inline void note() {
  if (gScopes.load(std::memory_order_relaxed) > 0) gCount.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(size_t size) noexcept {
  // Noted before forwarding, so a request that fails counts as well.
  note();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  note();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
  note();
  return __libc_realloc(pointer, size);
}
// Releases are not counted, only requests for memory.
void free(void* pointer) noexcept { __libc_free(pointer); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  note();
  void* p = __libc_memalign(alignment, size);
  // Failure is reported through the return value, and `*out` stays untouched.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
}

namespace veltra::test {

// The start value is read before the scope opens; requests made while no scope is open leave the
// total unchanged.
CountAllocations::CountAllocations() : mStart(gCount.load()) { gScopes.fetch_add(1); }
CountAllocations::~CountAllocations() { gScopes.fetch_sub(1); }
std::size_t CountAllocations::count() const { return gCount.load() - mStart; }

} // namespace veltra::test
