#pragma once
// The numbered instances of one plug-in, kept in two tables without a lock:
//
//   the live table, owned by the audio thread: an intrusive hash table of
//     nodes (ID, shared reference to the entry, chain link). The set-
//     parameters handler and the query unit look instances up in it; stage 3
//     of new links a node in, stage 3 of free unlinks one, flush empties it
//     at its arrival.
//   the registry, owned by the non-real-time side (the NRT stages): ID ->
//     node. It answers the questions the NRT stages ask, in command order:
//     is the ID in use (new), which entry to analyse (analyze, analyzeInBg),
//     which entry's background analysis to stop (free, flush).
//
// Every node is allocated and freed on the non-real-time side; the audio
// thread only links, unlinks and rehashes. The bucket array grows the same
// way: stage 2 of new allocates the larger array, stage 3 rehashes into it
// (linear in the instance count, allocation-free) and hands the old one back
// for stage 4 to free.
//
// Why the two never disagree in a way that matters: both change in command
// order, the registry at a command's stage 2 and the live table at its stage
// 3 (or, for flush, at its arrival: a flushed instance is gone at once), and
// every NRT stage first settles the flushes that arrived before it
// (settleFlushed). So an NRT stage sees every new whose stage 2 ran before
// it (new then analyze in one bundle works), no ID a flush or a free before it
// removed, and an ID is never linked twice: the registry refuses a second new
// until free's stage 2 or a settled flush removed the first. Between a new's
// stage 2 and 3 the instance is in the registry only; its reply is sent in
// stage 2 and its completion message runs after stage 3. A free unlinks the
// node by ID and serial number, so a node that a flush took meanwhile, or a
// later instance of the same ID, is never touched by it; whichever took the
// node out of the live table frees it.
//
// Promises on the audio thread (findLive, install, unlink, takeAll): no lock,
// no allocation, nothing freed; findLive and unlink cost one bucket chain,
// install a rehash when it brings a larger array, takeAll one pass over the
// buckets. The audio thread is one thread at a time (in supernova, handlers
// and stage 3 run between the ticks of the unit threads, which only read).
#include "framework/LockFreeStack.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace veltra::client {

template <class Entry>
struct InstanceNode {
  std::int64_t id = 0;
  std::uint64_t serial = 0; // unique per node: tells two instances of one ID apart
  std::shared_ptr<Entry> entry;
  InstanceNode* next = nullptr; // live-table chain, then the flushed list
};

// Buckets of the live table; moved, never copied, between the threads.
template <class Entry>
struct InstanceBuckets {
  std::unique_ptr<InstanceNode<Entry>*[]> heads;
  std::size_t count = 0; // a power of two, or 0 before the first instance
};

template <class Entry>
class InstanceStore {
public:
  using Node = InstanceNode<Entry>;
  using Buckets = InstanceBuckets<Entry>;

  // What stage 2 of new hands to its stage 3.
  struct Insertion {
    Node* node = nullptr;
    Buckets larger; // empty unless the live table must grow first
  };

  InstanceStore() = default;
  InstanceStore(const InstanceStore&) = delete;
  InstanceStore& operator=(const InstanceStore&) = delete;
  // At unload: every node still held, wherever it is.
  ~InstanceStore() {
    std::unordered_set<Node*> nodes;
    for (auto& registered : mRegistry) nodes.insert(registered.second);
    for (std::size_t b = 0; b < mLive.count; ++b) {
      for (Node* n = mLive.heads[b]; n; n = n->next) nodes.insert(n);
    }
    for (Node* n = mFlushed.takeAll(); n; n = n->next) nodes.insert(n);
    for (Node* n : nodes) delete n;
  }

  // ---- non-real-time side ----

  std::shared_ptr<Entry> find(std::int64_t id) const {
    auto it = mRegistry.find(id);
    return it == mRegistry.end() ? nullptr : it->second->entry;
  }
  bool contains(std::int64_t id) const { return mRegistry.count(id) != 0; }
  std::size_t size() const { return mRegistry.size(); }

  // Registers the instance (the ID must be free) and makes what stage 3
  // needs to link it. May allocate; may throw, leaving nothing changed.
  Insertion prepareInsertion(std::int64_t id, std::shared_ptr<Entry> entry) {
    Insertion insertion;
    if (2 * (mNodes.load(std::memory_order_relaxed) + 1) > mPlannedBuckets) { // load at most 1/2: short chains
      const std::size_t count = mPlannedBuckets == 0 ? kFirstBuckets : 2 * mPlannedBuckets;
      insertion.larger.heads = std::make_unique<Node*[]>(count); // zeroed
      insertion.larger.count = count;
    }
    auto node = std::make_unique<Node>();
    node->id = id;
    node->serial = ++mLastSerial;
    node->entry = std::move(entry);
    mRegistry.emplace(id, node.get());
    insertion.node = node.release();
    mNodes.fetch_add(1, std::memory_order_relaxed);
    if (insertion.larger.count != 0) mPlannedBuckets = insertion.larger.count;
    return insertion;
  }

  // Frees a node that was taken out of the live table (or never entered it).
  // Any thread but the audio thread: supernova runs stage 4 on its own
  // thread, beside the stages 2 of later commands.
  void release(Node* node) {
    if (!node) return;
    delete node;
    mNodes.fetch_sub(1, std::memory_order_relaxed);
  }

  // Unregisters the ID; returns its node's ID and serial for unlink, and its
  // entry (empty when the ID was not registered).
  struct Removal {
    std::int64_t id = 0;
    std::uint64_t serial = 0;
    std::shared_ptr<Entry> entry;
  };
  Removal prepareRemoval(std::int64_t id) {
    auto it = mRegistry.find(id);
    if (it == mRegistry.end()) return {};
    Removal removal{id, it->second->serial, it->second->entry};
    mRegistry.erase(it);
    return removal;
  }

  // Settles the flushes that arrived so far: every node they took leaves
  // the registry (unless a later instance holds its ID) with
  // `removed(id, entry)` called for it, and is freed.
  template <class Removed>
  void settleFlushed(Removed&& removed) {
    Node* node = mFlushed.takeAll();
    while (node) {
      Node* next = node->next;
      auto it = mRegistry.find(node->id);
      if (it != mRegistry.end() && it->second == node) {
        mRegistry.erase(it);
        removed(node->id, *node->entry);
      }
      release(node);
      node = next;
    }
  }

  // ---- audio thread ----

  const std::shared_ptr<Entry>* findLive(std::int64_t id) const {
    if (mLive.count == 0) return nullptr;
    for (Node* n = mLive.heads[slot(id, mLive.count)]; n; n = n->next) {
      if (n->id == id) return &n->entry;
    }
    return nullptr;
  }

  // Links the prepared node, rehashing first into the larger buckets when
  // they came along; the old buckets are left in `insertion.larger`.
  void install(Insertion& insertion) {
    if (insertion.larger.count > mLive.count) {
      for (std::size_t b = 0; b < mLive.count; ++b) {
        for (Node* n = mLive.heads[b]; n;) {
          Node* next = n->next;
          linkInto(insertion.larger, n);
          n = next;
        }
        mLive.heads[b] = nullptr;
      }
      std::swap(mLive, insertion.larger);
    }
    if (insertion.node) {
      linkInto(mLive, insertion.node);
      ++mLiveCount;
    }
    insertion.node = nullptr;
  }

  // Unlinks the node of this ID and serial and returns it, for the caller
  // to hand to release(); null when it is not in the live table (a flush
  // took it, or it never got there).
  Node* unlink(std::int64_t id, std::uint64_t serial) {
    if (mLive.count == 0) return nullptr;
    for (Node** link = &mLive.heads[slot(id, mLive.count)]; *link; link = &(*link)->next) {
      Node* node = *link;
      if (node->id == id && node->serial == serial) {
        *link = node->next;
        node->next = nullptr;
        --mLiveCount;
        return node;
      }
    }
    return nullptr;
  }

  // Empties the live table at once; its nodes wait for settleFlushed.
  void takeAll() {
    Node* first = nullptr;
    Node* last = nullptr;
    for (std::size_t b = 0; b < mLive.count; ++b) {
      for (Node* n = mLive.heads[b]; n;) {
        Node* next = n->next;
        n->next = first;
        if (!first) last = n;
        first = n;
        n = next;
      }
      mLive.heads[b] = nullptr;
    }
    mLiveCount = 0;
    if (first) mFlushed.pushChain(first, last);
  }

  std::size_t liveCount() const { return mLiveCount; }

  // Either side: a flush waits to be settled.
  bool flushPending() const { return !mFlushed.empty(); }

private:
  static constexpr std::size_t kFirstBuckets = 16;

  static std::size_t slot(std::int64_t id, std::size_t count) {
    // Fibonacci hashing: consecutive IDs spread over the buckets.
    const auto mixed = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 32) & (count - 1);
  }

  static void linkInto(Buckets& buckets, Node* n) {
    Node*& head = buckets.heads[slot(n->id, buckets.count)];
    n->next = head;
    head = n;
  }

  // audio thread
  Buckets mLive;
  std::size_t mLiveCount = 0;
  // non-real-time side
  std::unordered_map<std::int64_t, Node*> mRegistry;
  std::atomic<std::size_t> mNodes{0}; // allocated and not yet freed: at least the live count
  std::size_t mPlannedBuckets = 0; // the bucket count once every prepared insertion is installed
  std::uint64_t mLastSerial = 0;
  // audio thread -> non-real-time side
  LockFreeStack<Node, &Node::next> mFlushed;
};

} // namespace veltra::client
