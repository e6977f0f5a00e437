// Interposes glibc's allocator entry points and forwards to its internal ones.
#include "AllocationCount.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// With 0 the interposed functions below are left out and supported() answers false, so a caller
// can tell "not counted" from "counted none".
#define VELTRA_COUNT_ALLOCATIONS 0
#else
#define VELTRA_COUNT_ALLOCATIONS 1
#endif

namespace {
// Number of AllocationCount objects alive now. Scopes may overlap or nest: counting stops only
// when the last one closes.
std::atomic<int> gOpenScopes{0};
// Grows while a scope is open and is not reset, since another open scope may still be measuring
// against it.
std::atomic<std::size_t> gAllocations{0};

// Relaxed order is enough, as the tally publishes no other data. It must not allocate, or malloc
// would call itself without end.
[[maybe_unused]] inline void count() {
  if (gOpenScopes.load(std::memory_order_relaxed) > 0) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if VELTRA_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

extern "C" {
void* malloc(std::size_t size) noexcept {
  count();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  count();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) noexcept { __libc_free(pointer); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  count();
  void* p = __libc_memalign(alignment, size);
  // The error is the return value here, and *out keeps its old content on failure.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
}
#endif

namespace veltra::client::graphgrain::testing {

// Each scope remembers the total at its opening: opened at 5 and read at 8, it reports 3.
AllocationCount::AllocationCount() : mStart(gAllocations.load()) { gOpenScopes.fetch_add(1); }
AllocationCount::~AllocationCount() { gOpenScopes.fetch_sub(1); }
std::size_t AllocationCount::count() const { return gAllocations.load() - mStart; }
bool AllocationCount::supported() { return VELTRA_COUNT_ALLOCATIONS != 0; }

} // namespace veltra::client::graphgrain::testing
