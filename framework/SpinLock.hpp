#pragma once
// The instance store's lock: a one-byte atomic flag, taken by exchanging in 1
// and, while that fails, spinning on plain (relaxed) reads until it looks
// free; released by storing 0. The audio thread only ever tries it once.
#include <atomic>
#include <cstdint>

namespace veltra::client {

class SpinLock {
public:
  void lock() {
    while (mFlag.exchange(1, std::memory_order_acquire) != 0) {
      while (mFlag.load(std::memory_order_relaxed) != 0) {
      }
    }
  }
  bool try_lock() { return mFlag.exchange(1, std::memory_order_acquire) == 0; }
  void unlock() { mFlag.store(0, std::memory_order_release); }

private:
  std::atomic<std::uint8_t> mFlag{0};
};

} // namespace veltra::client
