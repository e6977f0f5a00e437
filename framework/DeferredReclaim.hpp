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

} // namespace veltra::client
