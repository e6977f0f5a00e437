#pragma once
// Where the models a hand-over displaced go to be destroyed: off the audio
// thread, soon after playback let go of them, and not on the server's
// non-real-time thread, whose replies would wait behind the tens of
// milliseconds that unmapping a model of gigabytes takes.
//
// The path of a displaced model (ModelHandover):
//   audio thread      the hand-over swaps the old live model into the parcel
//                     the new one came in and pushes the parcel here (push);
//   a non-real-time   the next settle (PluginState, scheduled by the query
//   stage             unit when something is pending) passes what was pushed
//                     to the disposer thread and wakes it (handOff);
//   disposer thread   at the lowest priority the process may set, destroys
//                     the parcels.
// An analysis about to allocate first destroys on its own thread whatever is
// still on the way, and waits for a parcel the disposer is destroying
// (disposeAll), so that a re-analysis holds at most the live model and the
// one it builds.
//
// Nothing is destroyed without a handOff or a disposeAll: a client driven
// without a server (tests, benchmarks) keeps its displaced model until its
// next analysis, as the memory it measures expects.
//
// Promises: push is lock-free, allocation-free and constant time (one
// compare-exchange loop and one atomic increment). handOff never waits for
// the disposer (an atomic count and a notify, as the background runner's
// submit) and takes the lifecycle mutex, which only shutdown otherwise holds,
// just to close. shutdown (the library's unload) joins the thread and
// destroys what is left on the caller; from then on handOff destroys on its
// caller.
#include "framework/LockFreeStack.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace veltra::client {

// A displaced model in its parcel: ModelHandover's parcels derive from it.
class DisplacedModel {
public:
  DisplacedModel() = default;
  DisplacedModel(const DisplacedModel&) = delete;
  DisplacedModel& operator=(const DisplacedModel&) = delete;
  virtual ~DisplacedModel() = default;

  DisplacedModel* disposalNext = nullptr; // link for the disposal's stacks
};

class ModelDisposal {
public:
  // How long disposeAll waits for a parcel the disposer thread destroys: a
  // starved idle-priority thread must not hold an analysis for long (the
  // memory check then sees the model still there).
  static constexpr std::chrono::milliseconds kDisposeWaitBound{1000};
  // A notify lost between the disposer's look at its count and its sleep
  // delays a disposal at most this much.
  static constexpr std::chrono::milliseconds kLostWakeupBound{100};

  ModelDisposal() = default;
  ~ModelDisposal();
  ModelDisposal(const ModelDisposal&) = delete;
  ModelDisposal& operator=(const ModelDisposal&) = delete;

  // Audio thread (any thread). Takes ownership of `model`.
  void push(DisplacedModel* model) noexcept;

  // Any thread: parcels were pushed and not handed off yet.
  bool pending() const noexcept { return !mDisplaced.empty(); }

  // Non-real-time stage: passes every pushed parcel to the disposer thread,
  // starting it on first use (or, when it cannot start or after shutdown,
  // destroys them on the calling thread).
  void handOff();

  // Off the audio thread, before an analysis allocates: destroys every parcel
  // still on the way on the calling thread, then waits (at most
  // kDisposeWaitBound) until none is left being destroyed elsewhere.
  void disposeAll();

  // The library's unload: stops and joins the thread, destroys what is left.
  // Idempotent.
  void shutdown();

  // For tests: after shutdown, hand off to a disposer thread again.
  void reopen();

  // Parcels pushed and not destroyed yet.
  std::size_t outstanding() const noexcept { return mOutstanding.load(std::memory_order_acquire); }

  // For tests: the disposer thread's id (default while none runs).
  std::thread::id disposerThread();

private:
  using Stack = LockFreeStack<DisplacedModel, &DisplacedModel::disposalNext>;

  void destroy(DisplacedModel* list) noexcept;
  bool close(); // false when already closed
  void disposerLoop();
  void waitForWakeup();

  Stack mDisplaced; // pushed by the audio side
  Stack mHanded;    // passed to the disposer thread
  std::atomic<std::size_t> mOutstanding{0};

  std::mutex mLifecycle; // handOff (start, hand) against shutdown (close)
  bool mClosed = false;
  std::thread mThread;

  std::mutex mWakeMutex; // the disposer thread's alone, for its sleep
  std::condition_variable mWake;
  std::atomic<std::size_t> mWakeups{0};
  std::atomic<bool> mStopping{false};
};

// The disposal of this plug-in library (one per library), made when the
// library is loaded.
ModelDisposal& modelDisposal();

} // namespace veltra::client
