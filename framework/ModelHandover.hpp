#pragma once
// Hand-over of an analysed model from the non-real-time side to the audio
// thread.
//
// The analysis publishes a complete model, in a parcel of its own, into the
// fresh slot and then raises the ready flag (release). At the start of a
// block the audio thread, seeing the flag (acquire), swaps the live model
// with the parcel's in constant time and pushes the parcel, which now holds
// the displaced model, to the library's ModelDisposal: the next non-real-time
// stage passes it to the disposer thread, which destroys it within about a
// block and a wake-up, whether or not a command comes. So an idle instance
// holds one model, and the audio thread never frees one. Publishing and the
// exchange exclude each other through a busy flag that the audio thread only
// tries: if an analysis is publishing at that moment, the exchange waits for
// a later block.
//
// A publish replaces a fresh model that playback never took over; the
// replaced parcel dies on the publishing thread. An analysis running with a
// PublishGate (a background job) has the gate perform the exchange; what it
// replaces still dies on the analysing thread, after the gate let go. Two
// analyses of one instance may overlap (a cancelled one unwinding while its
// successor starts), so the non-real-time operations also exclude each other
// through the busy flag; a waiter backs off to sleeping, so it never spins
// against a holder of lower priority.
//
// Promises on the audio thread (`takeOver`, `live`): no lock waited on, no
// allocation, nothing freed, constant time. `Model` must be cheaply
// swappable (std::swap of its members, as Eigen and standard containers
// are). An instance's handover is destroyed off the audio thread, with the
// instance; a displaced model on its way to the disposal belongs to the
// disposal by then, so it outlives neither a free nor a flush wrongly.
#include "algorithm/Parallel.hpp"
#include "framework/ModelDisposal.hpp"
#include "framework/PublishGate.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace veltra::client {

template <class Model>
class ModelHandover {
public:
  ModelHandover() = default;
  ModelHandover(const ModelHandover&) = delete;
  ModelHandover& operator=(const ModelHandover&) = delete;
  // Off the audio thread (the instance dies there).
  ~ModelHandover() { delete mFresh; }

  // Non-real-time side. Moves `model` into the fresh slot, replacing an
  // analysis that playback had not taken over yet; the replaced model is
  // destroyed after the busy flag is released, on the calling thread. With a
  // publish gate installed the gate performs the exchange; when it refuses
  // (the analysis was cancelled) nothing changes and AnalysisCancelled is
  // thrown. Throws std::bad_alloc (nothing published then) when the parcel
  // cannot be made.
  void publish(Model&& model) {
    std::unique_ptr<Parcel> parcel(new Parcel(std::move(model)));
    if (PublishGate* gate = currentPublishGate()) {
      struct Exchange {
        ModelHandover* self;
        std::unique_ptr<Parcel>* parcel;
      } exchange{this, &parcel};
      const bool admitted = gate->admit(
          [](void* context) {
            auto& e = *static_cast<Exchange*>(context);
            e.self->exchangeFresh(*e.parcel);
          },
          &exchange);
      if (!admitted) throw algorithm::AnalysisCancelled();
      return; // `parcel` holds the previous fresh model, if any, and dies here
    }
    exchangeFresh(parcel);
    // `parcel` now holds the previous fresh model, if any; it dies here, off
    // the audio thread.
  }

  // Off the audio thread, before an analysis allocates its model: destroys
  // the displaced models still on their way to the disposer (this library's,
  // on the calling thread) and waits for one being destroyed, so that a
  // re-analysis holds at most the live model and the one it builds. A fresh
  // model that playback has not taken over stays: it plays if this analysis
  // fails.
  void releaseDisplaced() { modelDisposal().disposeAll(); }

  // Audio thread, at the start of a block. Returns true when a new model
  // became live in this call.
  bool takeOver() {
    if (!mReady.load(std::memory_order_acquire)) return false;
    if (mBusy.exchange(true, std::memory_order_acquire)) return false; // try later
    Parcel* parcel = mFresh;
    mFresh = nullptr;
    using std::swap;
    swap(mLive, parcel->model);
    mReady.store(false, std::memory_order_relaxed);
    mBusy.store(false, std::memory_order_release);
    modelDisposal().push(parcel); // the displaced model, to be destroyed elsewhere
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
    return read(static_cast<const Model&>(mReady.load(std::memory_order_relaxed) ? mFresh->model : mLive));
  }

  // Audio thread only.
  Model& live() { return mLive; }
  const Model& live() const { return mLive; }

private:
  struct Parcel final : DisplacedModel {
    explicit Parcel(Model&& m) noexcept : model(std::move(m)) {}
    Model model;
  };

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

  // Puts `parcel` into the fresh slot and gives back what was there.
  void exchangeFresh(std::unique_ptr<Parcel>& parcel) {
    Parcel* previous = nullptr;
    acquireBusy();
    previous = mFresh;
    mFresh = parcel.release();
    mReady.store(true, std::memory_order_release);
    mBusy.store(false, std::memory_order_release);
    parcel.reset(previous);
  }

  Model mLive{};
  Parcel* mFresh = nullptr; // owned; non-null exactly while mReady is set
  std::atomic<bool> mReady{false};
  std::atomic<bool> mBusy{false};
};

} // namespace veltra::client
