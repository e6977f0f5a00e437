/*
 * Replaces the program's heap entry points so that tests can count allocations through one
 * process-wide atomic counter. In glibc builds without address or thread sanitizer the malloc
 * family is defined here, adds to the counter and forwards to glibc's __libc_ functions; otherwise
 * only the operators below count. Each form of operator new goes through allocate or
 * allocateAligned, which count and then take memory from the malloc family, and each operator
 * delete hands it back to free. Releases are not counted, so a test compares two readings of
 * allocationCount.
 */
#include "AllocationCounter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialised, so allocations made by static constructors before main are counted too; it
// must not come to need a run-time constructor.
std::atomic<long> gAllocations{0};
void note() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
} // namespace

namespace veltra::test {
long allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
} // namespace veltra::test

// ---------------------------------------------------------------------------
// malloc family, forwarded to glibc's own allocator.

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
  note();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  note();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  note();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  note();
  // Zero and anything else below a pointer's size is refused, then anything that is not a power of
  // two: 24 & 23 is 16, refused, while 32 & 31 is 0. *out is written only on success.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
namespace veltra::test {
bool countsMalloc() { return true; }
} // namespace veltra::test
#else
namespace veltra::test {
bool countsMalloc() { return false; }
} // namespace veltra::test
#endif

// ---------------------------------------------------------------------------
// Global operator new and delete.

namespace {

void* allocate(std::size_t size) {
  // When the malloc family is counted, std::malloc below notes the same request again, so one new
  // adds two; otherwise it adds one. A difference therefore tells zero from non-zero, not the
  // number of objects.
  note();
  // malloc(0) may return null, which would be taken for exhaustion, whereas new must return a
  // non-null pointer.
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  note();
  // posix_memalign refuses alignments below a pointer's size, so on a 64-bit target a request for
  // 4 is raised to 8.
  const std::size_t a = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                           : static_cast<std::size_t>(alignment);
  void* p = nullptr;
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Memory from posix_memalign is released with plain free, so the aligned, sized and array forms
// need no handling of their own.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
