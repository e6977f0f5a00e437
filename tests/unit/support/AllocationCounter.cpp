// Counting replacements of the global operator new and delete (every form),
// and on glibc of the C allocator's entry points too, outside sanitizer
// builds.
#include "tests/unit/support/AllocationCounter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELTRA_SANITIZED 1
#endif
#endif

#if !defined(VELTRA_SANITIZED)
#define VELTRA_REPLACE_NEW 1
#else
#define VELTRA_REPLACE_NEW 0
#endif
#if VELTRA_REPLACE_NEW && defined(__GLIBC__)
#define VELTRA_REPLACE_MALLOC 1
#else
#define VELTRA_REPLACE_MALLOC 0
#endif

namespace {
// Constant-initialised, so they are ready before the first allocation of the
// program, which comes before any dynamic initialiser runs.
std::atomic<std::int64_t> gAllocations{0};
std::atomic<std::int64_t> gReleases{0};

[[maybe_unused]] inline void countAllocation() { gAllocations.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] inline void countRelease(void* pointer) {
  if (pointer != nullptr) gReleases.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if VELTRA_REPLACE_MALLOC
// glibc lets a program replace malloc and its kin and reach its own through
// __libc_*: C allocations (Eigen's aligned ones among them) are counted too.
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
  countRelease(pointer);
  __libc_free(pointer);
}
}
#endif

#if VELTRA_REPLACE_NEW
namespace {

// The allocator under operator new, bypassing the counting malloc where
// there is one, so that each allocation is counted once.
void* rawAllocate(std::size_t size) {
#if VELTRA_REPLACE_MALLOC
  return __libc_malloc(size == 0 ? 1 : size);
#else
  return std::malloc(size == 0 ? 1 : size);
#endif
}

void rawRelease(void* pointer) {
#if VELTRA_REPLACE_MALLOC
  __libc_free(pointer);
#else
  std::free(pointer);
#endif
}

// Over-aligned blocks without a system call: the block is over-allocated and
// the start of what malloc gave is kept just below the aligned pointer.
void* rawAllocateAligned(std::size_t size, std::size_t alignment) {
  if (alignment < alignof(void*)) alignment = alignof(void*);
  if (size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
  void* base = rawAllocate(size + alignment + sizeof(void*));
  if (base == nullptr) return nullptr;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  const std::uintptr_t aligned = (first + alignment - 1) / alignment * alignment;
  reinterpret_cast<void**>(aligned)[-1] = base;
  return reinterpret_cast<void*>(aligned);
}

void rawReleaseAligned(void* pointer) {
  if (pointer != nullptr) rawRelease(static_cast<void**>(pointer)[-1]);
}

// operator new's contract: retry through the new-handler, else throw.
void* allocateOrThrow(std::size_t size) {
  countAllocation();
  for (;;) {
    if (void* pointer = rawAllocate(size)) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  countAllocation();
  for (;;) {
    if (void* pointer = rawAllocateAligned(size, static_cast<std::size_t>(alignment))) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* pointer) noexcept {
  countRelease(pointer);
  rawRelease(pointer);
}

void releaseAligned(void* pointer) noexcept {
  countRelease(pointer);
  rawReleaseAligned(pointer);
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAlignedOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAlignedOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(pointer); }
#endif

namespace veltra::test {

namespace {
// Whether the replacement took: the program's operator new may still be
// another (a runtime linked as a DLL keeps its own for what it allocates
// itself, but calls from this program resolve to the replacement), so one
// allocation through it is watched.
bool newIsCounted() {
#if VELTRA_REPLACE_NEW
  const std::int64_t before = allocationCount();
  int* probe = new int(1);
  keepAlive(probe);
  delete probe;
  return allocationCount() > before;
#else
  return false;
#endif
}
} // namespace

bool allocationsCounted() {
  static const bool counted = newIsCounted();
  return counted;
}

bool cAllocationsCounted() { return VELTRA_REPLACE_MALLOC != 0 && allocationsCounted(); }

std::int64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
std::int64_t releaseCount() { return gReleases.load(std::memory_order_relaxed); }

// A volatile store: the compiler must assume the pointer was kept, so the
// allocation behind it is made.
const void* volatile gKept = nullptr;

void keepAlive(const void* pointer) { gKept = pointer; }

} // namespace veltra::test
