#pragma once
// One numbered instance: its client and its parameters.
//
// `parameters` belongs to the real-time side: the set-parameters command and
// the query unit write it (both on the server's real-time thread), and the
// client's processing reads it there. After every change the real-time side
// calls publishParameters(), which copies the set into a triple buffer
// without waiting; an analysis (non-real-time) takes latestParameters() as
// its consistent snapshot. The client hands its own analysis results to its
// processing (ModelHandover); the framework adds no lock between them.
//
// One unit plays an instance at a time: supernova runs the units of a
// parallel group on several threads at once, and two units of one instance
// would otherwise write its parameters and playback state together. A unit
// takes `playing` for its block with one try and, finding it taken, stays
// silent for that block instead of waiting.
#include "framework/TripleBuffer.hpp"
#include "parameters/ParameterSet.hpp"

#include <atomic>

namespace veltra::client {

template <class Client>
struct CacheEntry {
  // Non-real-time thread: constructs the client (may be slow, may throw).
  explicit CacheEntry(const ParameterSet& initial) : parameters(initial), snapshots(initial), client(parameters) {}
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;

  // Real-time side, after changing `parameters`. Allocation-free, wait-free.
  void publishParameters() { snapshots.publish(parameters); }

  // Non-real-time side (one analysis at a time).
  const ParameterSet& latestParameters() { return snapshots.latest(); }

  ParameterSet parameters;
  TripleBuffer<ParameterSet> snapshots;
  Client client;
  CacheEntry* reclaimNext = nullptr; // link for DeferredReclaim
  std::atomic<bool> playing{false};  // a unit is running this instance's block
};

} // namespace veltra::client
