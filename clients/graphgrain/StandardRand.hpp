#pragma once
// The integer generator behind the k-means start and the RTPGHI starting
// phases: values 0 .. 32767 inclusive, one value per call, drawn from one
// process-wide sequence that is never seeded.
//
// The C library's rand() serialises its callers with a lock, and the RTPGHI
// phase generator draws on the audio thread, so the sequence lives here in a
// single atomic word advanced by compare-and-swap: wait-free for a lone caller,
// lock-free under contention, never blocking, never allocating. Every call
// consumes exactly one step of the sequence, whichever thread makes it.
//
// The generator is the classic linear congruential one (state * 1103515245 +
// 12345 modulo 2^32, output bits 16 .. 30). It is cheap and sufficient for
// starting assignments and starting phases; it is not meant for anything that
// needs statistical quality.
#include <atomic>
#include <cstdint>

namespace veltra::client::graphgrain {

inline constexpr int kStandardRandMax = 32767;

// One sequence of the generator above. Thread-safe; copying is not offered
// because two copies would hand out the same values.
class LockFreeRand {
public:
  // The starting state 1 matches a C library generator that was never seeded.
  constexpr explicit LockFreeRand(std::uint32_t state = 1) : mState(state) {}
  LockFreeRand(const LockFreeRand&) = delete;
  LockFreeRand& operator=(const LockFreeRand&) = delete;

  // Back to `state` (tests that compare runs restart the sequence).
  void restart(std::uint32_t state = 1) { mState.store(state, std::memory_order_relaxed); }

  // Next value, 0 .. kStandardRandMax.
  int next() {
    std::uint32_t current = mState.load(std::memory_order_relaxed);
    std::uint32_t advanced = step(current);
    while (!mState.compare_exchange_weak(current, advanced, std::memory_order_relaxed))
      advanced = step(current);
    return static_cast<int>((advanced >> 16) & 0x7fffu);
  }

private:
  static constexpr std::uint32_t step(std::uint32_t state) { return state * 1103515245u + 12345u; }

  static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
                "the generator must never take a lock");
  std::atomic<std::uint32_t> mState{1};
};

// Next value of the process-wide sequence, 0 .. kStandardRandMax. Real-time safe.
int standardRand();

// Tests: restarts the process-wide sequence as it was when the process
// started, so that two analyses in one process can be compared.
void restartStandardRand();

} // namespace veltra::client::graphgrain
