#pragma once
// Process-wide state of one plug-in, one set per plug-in definition: the
// host's interface table (kept from `load` for the life of the process), the
// instance store, and the list of instances waiting to be destroyed off the
// audio thread.
//
// Threads (scsynth): plug-in command handlers, stage 3 and clean-up of
// asynchronous commands and the query unit run on the real-time thread;
// stages 2 and 4 on the non-real-time thread. An instance is never destroyed
// on the real-time thread: every CacheEntry is owned through ReclaimDeleter,
// so the last owner letting go only queues it; the non-real-time stages drain
// the queue, and a real-time owner that queued one schedules a drain
// (scheduleReclaim).
#include "framework/CacheEntry.hpp"
#include "framework/CommandNames.hpp"
#include "framework/DeferredReclaim.hpp"
#include "framework/InstanceStore.hpp"
#include "framework/ServerInterface.hpp"

#include <atomic>
#include <memory>

namespace veltra::client {

template <class Definition>
struct PluginState {
  using Client = typename Definition::Client;
  using Entry = CacheEntry<Client>;

  static inline InterfaceTable* table = nullptr;
  static inline DeferredReclaim<Entry> reclaim;
  static inline std::atomic<bool> reclaimScheduled{false};
  static inline InstanceStore<Entry> store;

  // Non-real-time thread: a new instance (constructs the client).
  static std::shared_ptr<Entry> makeEntry(const ParameterSet& parameters) {
    return std::shared_ptr<Entry>(new Entry(parameters), ReclaimDeleter<Entry>{&reclaim});
  }

  // Non-real-time thread: destroys the instances nobody owns any more.
  static void drainReclaim() { reclaim.drain(); }

  // Real-time thread: when instances are waiting, schedules one asynchronous
  // command whose stage 2 destroys them (at most one in flight).
  static void scheduleReclaim(World* world) {
    if (!reclaim.pending() || reclaimScheduled.exchange(true, std::memory_order_acq_rel)) return;
    hostTable(world)->fDoAsynchronousCommand(world, nullptr, commandNames<Definition>().plugin.c_str(), nullptr,
                                      &reclaimStage, &proceed, &finish, &nothingToFree, 0, nullptr);
  }

private:
  static bool reclaimStage(World*, void*) {
    reclaimScheduled.store(false, std::memory_order_release); // before draining: later pushes schedule anew
    drainReclaim();
    return true;
  }
  static bool proceed(World*, void*) { return true; }
  static bool finish(World*, void*) { return false; }
  static void nothingToFree(World*, void*) {}
};

} // namespace veltra::client
