#pragma once
// Process-wide state of one plug-in, one set per plug-in definition: the
// host's interface table (kept from `load` for the life of the process), the
// instance store, the queue of text the audio thread wrote, and the list of
// instances waiting to be destroyed off the audio thread.
//
// Threads (scsynth): plug-in command handlers, stage 3 and clean-up of
// asynchronous commands and the query unit run on the real-time thread;
// stages 2 and 4 on the non-real-time thread. In supernova the handlers,
// stage 3 and clean-up run on the driver thread between ticks; units run
// during a tick on several threads at once. An instance is never destroyed
// on the real-time thread: every CacheEntry is owned through ReclaimDeleter,
// so the last owner letting go only queues it, and its reference's control
// block goes the same way (ReclaimAllocator).
//
// The real-time side never prints: its text goes to `printQueue` (through a
// QueuedText stream). Every non-real-time stage calls settle() before it
// prints, so the queued lines come out before its own, in the order they
// would have had, and settle() again at its end; a real-time caller that may
// have left work behind (text, a flush, an instance to destroy, a model a
// hand-over displaced) calls scheduleSettle(), which schedules one
// asynchronous command whose stage 2 settles (at most one in flight). A
// displaced model is not destroyed by settle itself: it passes it to the
// library's disposer thread (ModelDisposal), so no reply waits behind the
// freeing of a large model. unload prints what is left.
#include "framework/BackgroundRunner.hpp"
#include "framework/CacheEntry.hpp"
#include "framework/CommandNames.hpp"
#include "framework/DeferredReclaim.hpp"
#include "framework/InstanceStore.hpp"
#include "framework/ModelDisposal.hpp"
#include "framework/PrintQueue.hpp"
#include "framework/ServerInterface.hpp"

#include <atomic>
#include <iostream>
#include <memory>

namespace veltra::client {

template <class Definition>
struct PluginState {
  using Client = typename Definition::Client;
  using Entry = CacheEntry<Client>;

  static inline InterfaceTable* table = nullptr;
  static inline DeferredReclaim<Entry> reclaim;
  static inline DeferredFree controlBlocks; // of the entries' shared references
  static inline std::atomic<bool> settleScheduled{false};
  static inline InstanceStore<Entry> store;
  static inline PrintQueue printQueue;

  // Non-real-time thread: a new instance (constructs the client).
  static std::shared_ptr<Entry> makeEntry(const ParameterSet& parameters) {
    return std::shared_ptr<Entry>(new Entry(parameters), ReclaimDeleter<Entry>{&reclaim},
                                  ReclaimAllocator<Entry>(&controlBlocks));
  }

  // Non-real-time side: prints the audio thread's text.
  static void printQueued() { printQueue.print(std::cout, commandNames<Definition>().plugin); }

  // Any thread off the audio thread: destroys the instances nobody owns any
  // more, and frees the control blocks nobody refers to.
  static void drainReclaim() {
    reclaim.drain();
    controlBlocks.drain();
  }

  // Non-real-time stages (the registry is theirs): prints the audio
  // thread's text, settles the flushes that arrived (their instances'
  // background analyses are stopped), destroys unowned instances and hands
  // displaced models to the disposer thread.
  static void settle() {
    printQueued();
    store.settleFlushed([](std::int64_t, Entry& entry) {
      if (std::shared_ptr<BackgroundJob> job = entry.backgroundJob.lock()) job->cancel();
    });
    drainReclaim();
    modelDisposal().handOff();
  }

  // Real-time thread: when something waits for settle(), schedules one
  // asynchronous command whose stage 2 settles (at most one in flight; when
  // the server cannot take the command, a later call tries again).
  static void scheduleSettle(World* world) {
    if (!reclaim.pending() && !controlBlocks.pending() && !printQueue.pending() && !store.flushPending() &&
        !modelDisposal().pending()) {
      return;
    }
    if (settleScheduled.exchange(true, std::memory_order_acq_rel)) return;
    const int refused =
        hostTable(world)->fDoAsynchronousCommand(world, nullptr, commandNames<Definition>().plugin.c_str(), nullptr,
                                                 &settleStage, &proceed, &finish, &nothingToFree, 0, nullptr);
    if (refused != 0) settleScheduled.store(false, std::memory_order_release);
  }

private:
  static bool settleStage(World*, void*) {
    settleScheduled.store(false, std::memory_order_release); // before settling: later work schedules anew
    settle();
    return true;
  }
  static bool proceed(World*, void*) { return true; }
  static bool finish(World*, void*) { return false; }
  static void nothingToFree(World*, void*) {}
};

} // namespace veltra::client
