#pragma once
// Where objects go to be destroyed off the audio thread. A shared reference
// made with ReclaimDeleter does not delete its object when the last owner lets
// go; it pushes the object onto a lock-free list, and the non-real-time side
// deletes everything on it with drain().
//
// T supplies the link: a member `T* reclaimNext`.
//
// Promises: push is lock-free and allocation-free (one compare-exchange loop
// that only retries when drain took the list meanwhile); drain runs on the
// non-real-time thread and costs one delete per object.
#include <atomic>
#include <cstddef>
#include <new>

namespace veltra::client {

template <class T>
class DeferredReclaim {
public:
  void push(T* object) {
    object->reclaimNext = mHead.load(std::memory_order_relaxed);
    while (!mHead.compare_exchange_weak(object->reclaimNext, object, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
  }

  bool pending() const { return mHead.load(std::memory_order_relaxed) != nullptr; }

  void drain() {
    T* list = mHead.exchange(nullptr, std::memory_order_acquire);
    while (list) {
      T* next = list->reclaimNext;
      delete list;
      list = next;
    }
  }

private:
  std::atomic<T*> mHead{nullptr};
};

template <class T>
struct ReclaimDeleter {
  DeferredReclaim<T>* reclaim = nullptr;
  void operator()(T* object) const { reclaim->push(object); }
};

// Raw memory to be freed off the audio thread: the control blocks of shared
// references made with ReclaimAllocator. A query unit's weak reference can
// be the last owner of one (the instance died first), and letting it go
// would otherwise free the block on the audio thread. push is lock-free and
// allocation-free (the block's own first bytes hold the link); drain frees
// everything pushed so far, off the audio thread.
class DeferredFree {
public:
  void push(void* memory) {
    auto* block = static_cast<Block*>(memory);
    block->next = mHead.load(std::memory_order_relaxed);
    while (!mHead.compare_exchange_weak(block->next, block, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  bool pending() const { return mHead.load(std::memory_order_relaxed) != nullptr; }

  void drain() {
    Block* list = mHead.exchange(nullptr, std::memory_order_acquire);
    while (list) {
      Block* next = list->next;
      ::operator delete(static_cast<void*>(list));
      list = next;
    }
  }

private:
  struct Block {
    Block* next;
  };
  std::atomic<Block*> mHead{nullptr};
};

// The allocator of a shared reference's control block: allocates from the
// heap (the reference is made off the audio thread), returns through a
// DeferredFree.
template <class T>
struct ReclaimAllocator {
  using value_type = T;

  explicit ReclaimAllocator(DeferredFree* list) : frees(list) {}
  template <class U>
  ReclaimAllocator(const ReclaimAllocator<U>& other) : frees(other.frees) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) >= sizeof(void*), "room for the link");
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t) { frees->push(memory); }

  template <class U>
  bool operator==(const ReclaimAllocator<U>& other) const {
    return frees == other.frees;
  }
  template <class U>
  bool operator!=(const ReclaimAllocator<U>& other) const {
    return frees != other.frees;
  }

  DeferredFree* frees = nullptr;
};

} // namespace veltra::client
