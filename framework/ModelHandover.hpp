#pragma once
// Hand-over of an analysed model from the non-real-time thread to the audio
// thread.
//
// The analysis publishes a complete model into the fresh slot and then raises
// the ready flag (release). At the start of a block the audio thread, seeing
// the flag (acquire), exchanges the live and fresh slots in constant time.
// Publishing and the exchange exclude each other through a busy flag that the
// audio thread only tries: if an analysis is publishing at that moment, the
// exchange waits for a later block. The model displaced from the live slot
// stays in the fresh slot and is destroyed by the next publish, on the
// non-real-time thread, so the audio thread never frees a model.
//
// Promises on the audio thread (`takeOver`, `live`): no lock waited on, no
// allocation, constant time. `Model` must be cheaply swappable (std::swap
// of its members, as Eigen and standard containers are).
#include <atomic>
#include <thread>
#include <utility>

namespace veltra::client {

template <class Model>
class ModelHandover {
public:
  // Non-real-time thread. Moves `model` into the fresh slot, replacing an
  // analysis that playback had not taken over yet. The replaced contents are
  // destroyed after the busy flag is released.
  void publish(Model&& model) {
    while (mBusy.exchange(true, std::memory_order_acquire)) {
      std::this_thread::yield(); // the audio side holds it for a swap only
    }
    using std::swap;
    swap(mFresh, model);
    mReady.store(true, std::memory_order_release);
    mBusy.store(false, std::memory_order_release);
    // `model` now holds the previous fresh contents; it dies here, off the
    // audio thread.
  }

  // Non-real-time thread, before an analysis builds its model. Frees the
  // model that a hand-over displaced into the fresh slot, unless an analysis
  // is waiting there, so that a re-analysis does not hold three models at once.
  void releaseDisplaced() {
    Model displaced;
    while (mBusy.exchange(true, std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    if (!mReady.load(std::memory_order_relaxed)) {
      using std::swap;
      swap(mFresh, displaced);
    }
    mBusy.store(false, std::memory_order_release);
  }

  // Audio thread, at the start of a block. Returns true when a new model
  // became live in this call.
  bool takeOver() {
    if (!mReady.load(std::memory_order_acquire)) return false;
    if (mBusy.exchange(true, std::memory_order_acquire)) return false; // try later
    using std::swap;
    swap(mLive, mFresh);
    mReady.store(false, std::memory_order_relaxed);
    mBusy.store(false, std::memory_order_release);
    return true;
  }

  bool ready() const { return mReady.load(std::memory_order_acquire); }

  // Audio thread only.
  Model& live() { return mLive; }
  const Model& live() const { return mLive; }

private:
  Model mLive{};
  Model mFresh{};
  std::atomic<bool> mReady{false};
  std::atomic<bool> mBusy{false};
};

} // namespace veltra::client
