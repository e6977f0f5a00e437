#pragma once
// The numbered instances of one plug-in: a hash map from instance ID to a
// shared reference, guarded by a SpinLock. Every lookup, insertion, removal
// and clearing happens under the lock and nothing else does: references that
// leave the map are handed back to the caller to drop after the lock is
// released.
//
// Threads: insertions and removals run on the non-real-time thread (they may
// allocate or free map nodes); lookups on any thread; takeAll on the
// real-time thread moves the whole map out without freeing anything; the
// query unit only tries the lock (tryFind).
#include "framework/SpinLock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace veltra::client {

template <class Entry>
class InstanceStore {
public:
  using Map = std::unordered_map<std::int64_t, std::shared_ptr<Entry>>;

  std::shared_ptr<Entry> find(std::int64_t id) {
    std::lock_guard<SpinLock> hold(mLock);
    return findLocked(id);
  }

  bool contains(std::int64_t id) {
    std::lock_guard<SpinLock> hold(mLock);
    return mMap.find(id) != mMap.end();
  }

  // Inserts unless the ID is taken; true when inserted.
  bool insert(std::int64_t id, std::shared_ptr<Entry> entry) {
    std::lock_guard<SpinLock> hold(mLock);
    return mMap.emplace(id, std::move(entry)).second;
  }

  // Removes the ID and returns its reference (empty when absent).
  std::shared_ptr<Entry> erase(std::int64_t id) {
    std::shared_ptr<Entry> removed;
    std::lock_guard<SpinLock> hold(mLock);
    if (auto it = mMap.find(id); it != mMap.end()) {
      removed = std::move(it->second);
      mMap.erase(it);
    }
    return removed;
  }

  // Moves every entry out into `into` (which must be empty); the store is
  // empty at once. Moving a map neither allocates nor frees.
  void takeAll(Map& into) {
    std::lock_guard<SpinLock> hold(mLock);
    into = std::move(mMap);
    mMap = Map();
  }

  // One attempt at the lock: when it is free, runs `f(found)` under it with
  // the entry for `id` (null when absent) and returns true; when it is busy,
  // returns false at once without calling `f`.
  template <class F>
  bool tryFind(std::int64_t id, F&& f) {
    std::unique_lock<SpinLock> hold(mLock, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    f(findLocked(id));
    return true;
  }

  std::size_t size() {
    std::lock_guard<SpinLock> hold(mLock);
    return mMap.size();
  }

private:
  std::shared_ptr<Entry> findLocked(std::int64_t id) const {
    auto it = mMap.find(id);
    return it == mMap.end() ? nullptr : it->second;
  }

  SpinLock mLock;
  Map mMap;
};

} // namespace veltra::client
