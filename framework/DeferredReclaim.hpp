#pragma once
// Where objects go to be destroyed off the audio thread. A shared reference
// made with ReclaimDeleter does not delete its object when the last owner lets
// go; it pushes the object onto a lock-free list, and the non-real-time side
// deletes everything on it with drain().
//
// T supplies the link: a member `T* reclaimNext`.
//
// Promises: push is lock-free and allocation-free (LockFreeStack); drain
// runs on the non-real-time thread and costs one delete per object.
#include "framework/LockFreeStack.hpp"

#include <cstddef>
#include <new>

namespace veltra::client {

template <class T>
class DeferredReclaim {
public:
  void push(T* object) { mObjects.push(object); }

  bool pending() const { return !mObjects.empty(); }

  void drain() {
    T* list = mObjects.takeAll();
    while (list) {
      T* next = list->reclaimNext;
      delete list;
      list = next;
    }
  }

private:
  LockFreeStack<T, &T::reclaimNext> mObjects;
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
  void push(void* memory) { mBlocks.push(static_cast<Block*>(memory)); }

  bool pending() const { return !mBlocks.empty(); }

  void drain() {
    Block* list = mBlocks.takeAll();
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
  LockFreeStack<Block, &Block::next> mBlocks;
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
