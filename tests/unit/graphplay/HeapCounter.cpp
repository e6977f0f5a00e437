/*
 * Replaces the process's malloc-family functions with versions that add one to a shared atomic
 * counter and then forward to the C library's own allocator. Since free forwards without counting,
 * the total only grows, and a test compares readings taken before and after the code it checks.
 */
#include "tests/unit/graphplay/HeapCounter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

// The GNU C library's allocator itself, which the replacements forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<std::int64_t> gAllocations{0};
// Must not allocate, because it runs inside malloc itself. Relaxed order keeps the total exact
// across threads but orders no other memory.
void count() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
} // namespace

extern "C" {
void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count();
  void* pointer = __libc_memalign(alignment, size);
  // Failure is reported through the return value, and *out stays untouched.
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace veltra::client::graphplay::testing {
std::int64_t heapAllocations() { return gAllocations.load(std::memory_order_relaxed); }
} // namespace veltra::client::graphplay::testing
