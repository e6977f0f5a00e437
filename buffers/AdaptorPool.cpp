/*
 * Hands out fixed cells of static storage through a lock-free stack. take() pops a returned cell
 * first and otherwise advances mNeverUsed; give() pushes a cell back. Links are index + 1, so 0
 * marks the empty stack, and both operations raise the counter in the head, so that an exchange
 * based on a stale head fails.
 */
#include "buffers/AdaptorPool.hpp"

#include <cstdint>

namespace veltra::client {
namespace {

constexpr std::uint64_t pack(std::uint64_t counter, std::uint64_t link) { return counter << 32 | link; }
constexpr std::uint32_t linkOf(std::uint64_t head) { return static_cast<std::uint32_t>(head); }
constexpr std::uint64_t counterOf(std::uint64_t head) { return head >> 32; }

CellPool gAdaptorCells; // constant-initialised: no constructor runs at load

} // namespace

CellPool& adaptorCells() noexcept { return gAdaptorCells; }

void* CellPool::take() noexcept {
  std::uint64_t head = mHead.load(std::memory_order_acquire);
  while (linkOf(head) != kNone) {
    const std::uint32_t index = linkOf(head) - 1;
    // This link may be out of date if another thread pops the cell meanwhile; the exchange then
    // fails and reloads `head`.
    const std::uint32_t next = mNext[index].load(std::memory_order_relaxed);
    if (mHead.compare_exchange_weak(head, pack(counterOf(head) + 1, next), std::memory_order_acquire,
                                    std::memory_order_acquire)) {
      mInUse.fetch_add(1, std::memory_order_relaxed);
      return mCells[index].bytes;
    }
  }
  // No cell was given back yet: hand out one never used, while there are any.
  std::uint32_t fresh = mNeverUsed.load(std::memory_order_relaxed);
  while (fresh < kCells) {
    if (mNeverUsed.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed)) {
      mInUse.fetch_add(1, std::memory_order_relaxed);
      return mCells[fresh].bytes;
    }
  }
  return nullptr;
}

bool CellPool::give(void* p) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto first = reinterpret_cast<std::uintptr_t>(mCells);
  // Null and heap pointers fall outside the array; false tells PoolAllocator to use operator
  // delete.
  if (at < first || at >= first + sizeof(mCells)) return false;
  const auto index = static_cast<std::uint32_t>((at - first) / sizeof(Cell));
  std::uint64_t head = mHead.load(std::memory_order_relaxed);
  do {
    // Written before the release exchange publishes the cell, which pairs with the acquire in
    // take().
    mNext[index].store(linkOf(head), std::memory_order_relaxed);
  } while (!mHead.compare_exchange_weak(head, pack(counterOf(head) + 1, index + 1), std::memory_order_release,
                                        std::memory_order_relaxed));
  mInUse.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

} // namespace veltra::client
