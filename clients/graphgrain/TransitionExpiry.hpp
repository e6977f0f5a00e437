#pragma once
// Which transitions of the granular walk are barred, and until when.
//
// The walk bars a transition i -> j for `forgetfulness` hops after taking it.
// Counting every T x T bar down at every hop would cost T^2 per hop, so each
// entry holds instead the hop count from which the transition is allowed again
// (its expiry): the transition is barred at hop h exactly while its expiry lies
// ahead of h. The remaining count of the hop-by-hop form is max(expiry - h, 0).
//
// Layout: row-major T x T int32 (row = frame left, contiguous, since the walk
// scans the transitions leaving one frame), each row's values relative to a
// 64-bit base hop of that row: 4 T^2 + 8 T bytes, 107 MB at T = 5168, half of
// one T x T matrix of doubles. A row is re-based, in O(T), when an expiry no
// longer fits 31 bits above its base, so the hop count itself never wraps. A
// bar longer than 2^31 - 1 hops is held for 2^31 - 1 hops (beyond 12 hours even
// at a hop of one sample at 48 kHz).
//
// Real-time: `resize` allocates (set-up only); `row`, `bar`, `clearRow` and
// `remaining` never allocate, lock or throw; `bar` is O(1) except for a rare
// O(T) re-base, `clearRow` is O(T).
#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/Types.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;

class TransitionExpiry {
public:
  TransitionExpiry() = default;
  TransitionExpiry(const TransitionExpiry&) = default;
  TransitionExpiry(TransitionExpiry&&) = default;
  TransitionExpiry& operator=(const TransitionExpiry&) = default;
  TransitionExpiry& operator=(TransitionExpiry&&) = default;
  // Non-real-time: the expiries' pages go back on the analysis threads first.
  ~TransitionExpiry() {
    algorithm::releasePages(mExpiry.data(), static_cast<std::size_t>(mExpiry.size()) * sizeof(std::int32_t));
  }

  // The transitions leaving one frame at one hop: `barred(j)` tells whether
  // the transition to frame j is barred.
  struct Row {
    const std::int32_t* expiry = nullptr;
    std::int64_t now = 0; // the hop, relative to the row's base
    bool barred(Index to) const { return expiry[to] > now; }
  };

  // Non-real-time. Room for `frames` frames, every transition allowed.
  // Throws std::bad_alloc when the memory is not there.
  void resize(Index frames) {
    const auto count = static_cast<std::size_t>(frames);
    decltype(mExpiry) expiry(static_cast<Index>(count * count));
    algorithm::parallelFill(expiry.data(), expiry.size(), std::int32_t{0});
    mExpiry.swap(expiry);
    mBase.assign(count, 0);
    mFrames = frames;
  }

  Index frames() const { return mFrames; }

  Row row(Index from, std::int64_t hop) const {
    return Row{mExpiry.data() + offset(from, 0), hop - mBase[static_cast<std::size_t>(from)]};
  }

  // Bars from -> to during the `hops` hops that follow hop `hop`: barred at
  // hops hop+1 .. hop+hops-1 and allowed from hop+hops on. `hops` of 0 or 1
  // bars nothing; negative counts as 0.
  void bar(Index from, Index to, std::int64_t hops, std::int64_t hop) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::int64_t length = std::clamp<std::int64_t>(hops, 0, kMax);
    std::int64_t& base = mBase[static_cast<std::size_t>(from)];
    if (hop + length - base > kMax) rebase(from, hop);
    mExpiry[offset(from, to)] = static_cast<std::int32_t>(hop + length - base);
  }

  // Allows every transition leaving `from`.
  void clearRow(Index from) {
    std::fill_n(mExpiry.data() + offset(from, 0), mFrames, 0);
  }

  // Hops for which from -> to stays barred as of hop `hop` (0 when allowed).
  std::int64_t remaining(Index from, Index to, std::int64_t hop) const {
    const std::int64_t expiry = mBase[static_cast<std::size_t>(from)] + mExpiry[offset(from, to)];
    return std::max<std::int64_t>(expiry - hop, 0);
  }

private:
  std::size_t offset(Index from, Index to) const {
    return static_cast<std::size_t>(from) * static_cast<std::size_t>(mFrames) + static_cast<std::size_t>(to);
  }

  // Moves the base of row `from` to `hop` (never before the old base), keeping
  // every expiry that still lies ahead and flooring the others at the new base.
  void rebase(Index from, std::int64_t hop) {
    std::int64_t& base = mBase[static_cast<std::size_t>(from)];
    const std::int64_t shift = hop - base;
    std::int32_t* values = mExpiry.data() + offset(from, 0);
    for (Index j = 0; j < mFrames; ++j)
      values[j] = static_cast<std::int32_t>(std::max<std::int64_t>(values[j] - shift, 0));
    base = hop;
  }

  Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> mExpiry{}; // not zeroed by resize: filled in parallel
  std::vector<std::int64_t> mBase{};
  Index mFrames = 0;
};

} // namespace veltra::client::graphgrain
