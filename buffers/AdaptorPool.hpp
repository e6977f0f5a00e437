#pragma once
// Storage for the adaptors that buffer parameters hold, so that binding a
// buffer on the audio thread neither allocates nor frees:
//
//   std::shared_ptr<SCBufferAdaptor> a =
//       std::allocate_shared<SCBufferAdaptor>(PoolAllocator<SCBufferAdaptor>{}, ...);
//
// The allocation (the shared pointer's control block with the adaptor in it)
// takes one cell of a fixed store in the plug-in's static memory, and the
// last reference gives it back, on whichever thread drops it. Taking and
// giving are lock-free: a stack of free cells whose head carries a counter
// against reuse races (ABA). When every cell is in use the allocation comes
// from the heap instead, so a binding is never lost; that takes more
// adaptors alive at once than hundreds of playing instances hold.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace veltra::client {

class CellPool {
public:
  static constexpr std::size_t kCellBytes = 128;
  static constexpr std::uint32_t kCells = 4096;

  constexpr CellPool() = default;
  CellPool(const CellPool&) = delete;
  CellPool& operator=(const CellPool&) = delete;

  // A free cell, or null when all are in use. Lock-free, no allocation.
  void* take() noexcept;
  // Returns a cell; false (and nothing done) when `p` is not one of ours.
  bool give(void* p) noexcept;
  std::uint32_t inUse() const noexcept { return mInUse.load(std::memory_order_relaxed); }

private:
  static constexpr std::uint64_t kNone = 0; // the head and links hold index + 1
  struct alignas(std::max_align_t) Cell {
    unsigned char bytes[kCellBytes];
  };

  Cell mCells[kCells]{};
  std::atomic<std::uint32_t> mNext[kCells]{};
  std::atomic<std::uint64_t> mHead{kNone}; // counter << 32 | (index + 1)
  std::atomic<std::uint32_t> mNeverUsed{0}; // cells from here on were never taken
  std::atomic<std::uint32_t> mInUse{0};
};

// The store of this plug-in's buffer adaptors (constant-initialised static
// storage: usable from the first call on any thread).
CellPool& adaptorCells() noexcept;

// Allocator for std::allocate_shared over adaptorCells().
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= CellPool::kCellBytes && alignof(T) <= alignof(std::max_align_t),
                  "a pooled allocation must fit one cell");
    if (n == 1) {
      if (void* cell = adaptorCells().take()) return static_cast<T*>(cell);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t) noexcept {
    if (!adaptorCells().give(p)) ::operator delete(p);
  }
};

template <class T, class U>
bool operator==(const PoolAllocator<T>&, const PoolAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const PoolAllocator<T>&, const PoolAllocator<U>&) noexcept {
  return false;
}

} // namespace veltra::client
