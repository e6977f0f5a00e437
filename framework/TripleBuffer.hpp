#pragma once
// Wait-free hand-over of the latest value from one writer thread to one
// reader thread, through three slots: the writer fills its back slot and
// swaps it with the middle one; the reader, when the middle slot is fresh,
// swaps it with its front slot. Neither side ever waits or fails, and each
// only touches slots it owns.
//
// Promises: publish and latest are constant time and lock-free (one atomic
// exchange); they allocate only if copying a T does. Exactly one thread
// writes and one reads at any time (the writer role may pass to another
// thread through a synchronising hand-over, such as a lock).
#include <array>
#include <atomic>

namespace veltra::client {

template <class T>
class TripleBuffer {
public:
  explicit TripleBuffer(const T& initial) : mSlots{initial, initial, initial} {}
  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

  // Writer: makes a copy of `value` the latest.
  void publish(const T& value) {
    mSlots[mBack] = value;
    mBack = mMiddle.exchange(mBack | kFresh, std::memory_order_acq_rel) & kIndexMask;
  }

  // Reader: the most recently published value (or the one it last saw when
  // nothing new was published). Stays valid until the next call.
  const T& latest() {
    if (mMiddle.load(std::memory_order_relaxed) & kFresh) {
      mFront = mMiddle.exchange(mFront, std::memory_order_acq_rel) & kIndexMask;
    }
    return mSlots[mFront];
  }

private:
  static constexpr unsigned kFresh = 4;
  static constexpr unsigned kIndexMask = 3;

  std::array<T, 3> mSlots;
  std::atomic<unsigned> mMiddle{1};
  unsigned mBack = 0;  // writer's
  unsigned mFront = 2; // reader's
};

} // namespace veltra::client
