#include "framework/ModelDisposal.hpp"

#include "algorithm/Parallel.hpp"

#include <system_error>

namespace veltra::client {

// At process exit without an unload (tests): the thread is joined, and what
// still waits is left to the exit, since a model's destructor may need what
// other libraries' static destructors already took down.
ModelDisposal::~ModelDisposal() { close(); }

void ModelDisposal::push(DisplacedModel* model) noexcept {
  // Counted before it can be seen, so that disposeAll never sees the stacks
  // empty and the count at zero while a parcel is on its way.
  mOutstanding.fetch_add(1, std::memory_order_relaxed);
  mDisplaced.push(model);
}

void ModelDisposal::destroy(DisplacedModel* list) noexcept {
  while (list) {
    DisplacedModel* next = list->disposalNext;
    delete list;
    mOutstanding.fetch_sub(1, std::memory_order_release);
    list = next;
  }
}

void ModelDisposal::handOff() {
  DisplacedModel* list = mDisplaced.takeAll();
  if (!list) return;
  std::unique_lock<std::mutex> hold(mLifecycle);
  if (!mClosed && !mThread.joinable()) {
    // Made on the non-real-time thread, it starts at that thread's priority
    // and lowers itself at once.
    try {
      mThread = std::thread([this] { disposerLoop(); });
    } catch (const std::system_error&) {
    }
  }
  if (mClosed || !mThread.joinable()) {
    hold.unlock();
    destroy(list);
    return;
  }
  DisplacedModel* last = list;
  while (last->disposalNext) last = last->disposalNext;
  mHanded.pushChain(list, last);
  mWakeups.fetch_add(1, std::memory_order_release);
  mWake.notify_one();
}

void ModelDisposal::disposeAll() {
  const auto deadline = std::chrono::steady_clock::now() + kDisposeWaitBound;
  for (;;) {
    destroy(mDisplaced.takeAll());
    destroy(mHanded.takeAll());
    if (outstanding() == 0 || std::chrono::steady_clock::now() >= deadline) return;
    // The disposer thread is inside a parcel: it ends it in tens of
    // milliseconds at most, unless it gets no CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ModelDisposal::close() {
  {
    std::lock_guard<std::mutex> hold(mLifecycle);
    if (mClosed) return false;
    mClosed = true;
  }
  // No handOff starts a thread or hands a parcel from here on, so mThread is
  // this caller's alone.
  if (mThread.joinable()) {
    mStopping.store(true, std::memory_order_release);
    mWakeups.fetch_add(1, std::memory_order_release);
    mWake.notify_one();
    mThread.join();
  }
  return true;
}

void ModelDisposal::shutdown() {
  if (!close()) return;
  destroy(mHanded.takeAll());
  destroy(mDisplaced.takeAll());
}

void ModelDisposal::reopen() {
  std::lock_guard<std::mutex> hold(mLifecycle);
  mClosed = false;
  mStopping.store(false, std::memory_order_release);
}

std::thread::id ModelDisposal::disposerThread() {
  std::lock_guard<std::mutex> hold(mLifecycle);
  return mThread.get_id();
}

void ModelDisposal::waitForWakeup() {
  std::unique_lock<std::mutex> hold(mWakeMutex);
  while (mWakeups.exchange(0, std::memory_order_acquire) == 0) mWake.wait_for(hold, kLostWakeupBound);
}

void ModelDisposal::disposerLoop() {
  // Freeing gives way to everything else in the process and on the machine.
  algorithm::lowerToIdlePriority();
  for (;;) {
    waitForWakeup();
    destroy(mHanded.takeAll());
    if (mStopping.load(std::memory_order_acquire)) return;
  }
}

namespace {
// Made when the library is loaded, so that no first use on the audio thread
// (a hand-over, or the query unit asking whether anything is pending) has to
// construct it.
ModelDisposal libraryDisposal;
} // namespace

ModelDisposal& modelDisposal() { return libraryDisposal; }

} // namespace veltra::client
