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
// An analysis running with a PublishGate (a background job) has the gate
// perform the exchange; the model it replaces still dies on the analysing
// thread, after the gate let go. Two analyses of one instance may overlap
// (a cancelled one unwinding while its successor starts), so the non-real-time
// operations also exclude each other through the busy flag; a waiter backs
// off to sleeping, so it never spins against a holder of lower priority.
//
// Promises on the audio thread (`takeOver`, `live`): no lock waited on, no
// allocation, constant time. `Model` must be cheaply swappable (std::swap
// of its members, as Eigen and standard containers are).
#include "algorithm/Parallel.hpp"
#include "framework/PublishGate.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace veltra::client {

template <class Model>
class ModelHandover {
public:
  // Non-real-time side. Moves `model` into the fresh slot, replacing an
  // analysis that playback had not taken over yet. The replaced contents are
  // destroyed after the busy flag is released, on the calling thread. With a
  // publish gate installed the gate performs the exchange; when it refuses
  // (the analysis was cancelled) nothing changes and AnalysisCancelled is
  // thrown.
  void publish(Model&& model) {
    if (PublishGate* gate = currentPublishGate()) {
      struct Exchange {
        ModelHandover* self;
        Model* model;
      } exchange{this, &model};
      const bool admitted = gate->admit(
          [](void* context) {
            auto& e = *static_cast<Exchange*>(context);
            e.self->exchangeFresh(*e.model);
          },
          &exchange);
      if (!admitted) throw algorithm::AnalysisCancelled();
      return; // `model` holds the previous fresh contents and dies here
    }
    exchangeFresh(model);
    // `model` now holds the previous fresh contents; it dies here, off the
    // audio thread.
  }

  // Non-real-time thread, before an analysis builds its model. Frees the
  // model that a hand-over displaced into the fresh slot, unless an analysis
  // is waiting there, so that a re-analysis does not hold three models at once.
  void releaseDisplaced() {
    Model displaced;
    acquireBusy();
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

  // Non-real-time side: `read(model)` on the newest model, the one waiting
  // for the next block when there is one, else the live one, while the slots
  // cannot be exchanged: it stays where it is and alive for the call (a
  // hand-over waits for a later block, a publish or releaseDisplaced for the
  // call's end). The audio thread may go on playing the live model
  // meanwhile: `read` may use only what playback never changes (the
  // analysis's results, not the walk).
  template <class Read>
  decltype(auto) readNewest(Read&& read) {
    acquireBusy();
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy.store(false, std::memory_order_release); }
    } release{mBusy};
    return read(static_cast<const Model&>(mReady.load(std::memory_order_relaxed) ? mFresh : mLive));
  }

  // Audio thread only.
  Model& live() { return mLive; }
  const Model& live() const { return mLive; }

private:
  // Non-real-time side: waits for the busy flag. The audio thread holds it
  // for a swap only; another analysis for as long as its own swap, unless it
  // was preempted, hence the sleep after a few tries.
  void acquireBusy() {
    for (int tries = 0; mBusy.exchange(true, std::memory_order_acquire); ++tries) {
      if (tries < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }

  void exchangeFresh(Model& model) {
    acquireBusy();
    using std::swap;
    swap(mFresh, model);
    mReady.store(true, std::memory_order_release);
    mBusy.store(false, std::memory_order_release);
  }

  Model mLive{};
  Model mFresh{};
  std::atomic<bool> mReady{false};
  std::atomic<bool> mBusy{false};
};

} // namespace veltra::client
