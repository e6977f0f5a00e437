#include "platform/ProcessShared.hpp"

#include "platform/SharedSegment.hpp"

#include <chrono>
#include <thread>
#include <type_traits>

namespace veltra::platform {

// The layout every library of the process agrees on; a new layout needs a
// new purpose word, so that libraries of two versions never share a block.
struct ProcessSharedCounters::Block {
  std::atomic<std::uint64_t> owner;    // ownerToken of the process that set the block up; | 1 while it does
  std::atomic<std::int64_t> attached;  // libraries attached
  std::atomic<std::int64_t> counters[kCount];
};

namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the counters are shared by mappings, which only lock-free atomics survive");

// Never 0 (a fresh block) and even (odd marks a set-up in progress).
std::uint64_t ownerToken(const ProcessIdentity& who) {
  std::uint64_t x = who.id * 0x9E3779B97F4A7C15ull ^ who.started;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return (x << 2) | 2u;
}

// A set-up in this process takes microseconds; one that never ends means
// the block cannot be trusted.
constexpr auto kSetUpPatience = std::chrono::seconds(2);

} // namespace

ProcessSharedCounters::ProcessSharedCounters(const char* purpose) noexcept
    : ProcessSharedCounters(purpose, currentProcess()) {}

ProcessSharedCounters::ProcessSharedCounters(const char* purpose, ProcessIdentity who) noexcept {
  static_assert(std::is_standard_layout<Block>::value, "the block is shared memory");
  try {
    mName = detail::sharedSegmentName(purpose, who.id);
  } catch (...) {
    return;
  }
  const detail::MappedSegment segment = detail::openSharedSegment(mName, sizeof(Block));
  if (!segment.address) return;
  // Zero-filled memory is a valid block of atomics on every system we build
  // for (lock-free atomics hold their value and nothing else).
  auto* block = static_cast<Block*>(segment.address);
  const std::uint64_t mine = ownerToken(who);
  const auto giveUp = std::chrono::steady_clock::now() + kSetUpPatience;
  for (;;) {
    std::uint64_t seen = block->owner.load(std::memory_order_acquire);
    if (seen == mine) break;
    if (seen == (mine | 1u)) { // another library of this process is setting it up
      if (std::chrono::steady_clock::now() > giveUp) {
        detail::closeSharedSegment(segment, sizeof(Block));
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    // Fresh, or left by a dead process of this id: set it up as ours.
    if (block->owner.compare_exchange_strong(seen, mine | 1u, std::memory_order_acq_rel)) {
      block->attached.store(0, std::memory_order_relaxed);
      for (auto& counter : block->counters) counter.store(0, std::memory_order_relaxed);
      block->owner.store(mine, std::memory_order_release);
      break;
    }
  }
  block->attached.fetch_add(1, std::memory_order_acq_rel);
  mBlock = block;
  mHandle = segment.handle;
  mAttachedIn = detail::currentProcessId();
}

ProcessSharedCounters::~ProcessSharedCounters() {
  if (!mBlock) return;
  // A forked child only drops its copy of the mapping: the count and the
  // name are its parent's. In the process itself, the last library to leave
  // takes the name away (a library attaching at that very moment would keep
  // a block nobody else finds: libraries arrive at load and leave at
  // unload, never in between).
  if (mAttachedIn == detail::currentProcessId() &&
      mBlock->attached.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    detail::removeSharedSegmentName(mName);
  }
  detail::closeSharedSegment(detail::MappedSegment{mBlock, mHandle}, sizeof(Block));
}

std::atomic<std::int64_t>* ProcessSharedCounters::counters() const noexcept {
  if (!mBlock || mAttachedIn != detail::currentProcessId()) return nullptr;
  return mBlock->counters;
}

std::int64_t ProcessSharedCounters::attachedCount() const noexcept {
  return mBlock ? mBlock->attached.load(std::memory_order_acquire) : 0;
}

ProcessIdentity ProcessSharedCounters::currentProcess() noexcept { return detail::currentProcessIdentity(); }

} // namespace veltra::platform
