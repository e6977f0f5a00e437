#pragma once
// ForgetMemory: which transitions i -> j of a walk are barred, and for how
// many more hops (the walks' `forgetMemory`).
//
// A walk bars a transition for `hops` hops after taking it: in the hop-by-hop
// form its count is set to `hops`, every hop lowers every count by one down to
// 0, and the transition is allowed while its count is 0. Lowering all T x T
// counts at every hop would cost T^2 per hop, so each entry holds instead the
// hop from which the transition is allowed again (its expiry): it is barred at
// hop h exactly while its expiry lies ahead of h, and the count of the
// hop-by-hop form is max(expiry - h, 0).
//
// Layout: row-major T x T int32 (row = frame left, contiguous, since a walk
// scans the transitions leaving one frame), each row's values relative to a
// 64-bit base hop of that row: 4 T^2 + 8 T bytes, 107 MB at T = 5168, half of
// one T x T matrix of doubles. A row is re-based, in O(T), when an expiry no
// longer fits 31 bits above its base, so the hop count itself never wraps. A
// bar longer than 2^31 - 1 hops is held for 2^31 - 1 hops (beyond 12 hours
// even at a hop of one sample at 48 kHz).
//
// Usage, per hop h of a walk on frame c:
//   const ForgetMemory::Row bars = memory.row(c, h);
//   ... a candidate j qualifies while !bars.barred(j) ...
//   memory.bar(c, next, forget, h);   // barred at hops h+1 .. h+forget-1
//
// Real-time: `resize` allocates and belongs to set-up; `row`, `bar`,
// `clearRow` and `remaining` never allocate, lock or throw; `row` and
// `remaining` are O(1), `bar` is O(1) except for a rare O(T) re-base,
// `clearRow` is O(T). Copies are complete; moves and swaps are O(1).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "algorithm/Types.hpp"

namespace veltra::client {

using algorithm::Index;

class ForgetMemory {
public:
  ForgetMemory() = default;
  ForgetMemory(const ForgetMemory&) = default;
  ForgetMemory(ForgetMemory&&) = default;
  ForgetMemory& operator=(const ForgetMemory&) = default;
  ForgetMemory& operator=(ForgetMemory&&) = default;
  // Non-real-time: the expiries' pages go back on the analysis threads first.
  ~ForgetMemory();

  // The transitions leaving one frame as of one hop: `barred(j)` tells whether
  // the transition to frame j is barred. Valid until the next `bar`,
  // `clearRow` or `resize`.
  struct Row {
    const std::int32_t* expiry = nullptr;
    std::int32_t now = 0; // the hop relative to the row's base, held to 31 bits
    bool barred(Index to) const { return expiry[to] > now; }
  };

  // Non-real-time. Room for `frames` frames (0 for negative), every
  // transition allowed as of hop 0. Throws std::bad_alloc when the memory is
  // not there, leaving the old contents.
  void resize(Index frames);

  Index frames() const { return mFrames; }

  Row row(Index from, std::int64_t hop) const {
    constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
    const std::int64_t now = hop - mBase[static_cast<std::size_t>(from)];
    return Row{mExpiry.data() + offset(from, 0), static_cast<std::int32_t>(std::clamp(now, kLow, kHigh))};
  }

  // Bars from -> to during the `hops` hops that follow hop `hop`: barred at
  // hops hop+1 .. hop+hops-1 and allowed from hop+hops on. `hops` of 0 or 1
  // bars nothing; negative counts as 0.
  void bar(Index from, Index to, std::int64_t hops, std::int64_t hop) {
    const std::int64_t length = std::clamp<std::int64_t>(hops, 0, kLongestBar);
    const std::int64_t& base = mBase[static_cast<std::size_t>(from)];
    if (hop + length - base > kLongestBar) rebase(from, hop);
    mExpiry[static_cast<Index>(offset(from, to))] = static_cast<std::int32_t>(hop + length - base);
  }

  // Allows every transition leaving `from`.
  void clearRow(Index from) { std::fill_n(mExpiry.data() + offset(from, 0), mFrames, 0); }

  // Hops for which from -> to stays barred as of hop `hop` (0 when allowed):
  // the count of the hop-by-hop form.
  std::int64_t remaining(Index from, Index to, std::int64_t hop) const {
    const std::int64_t expiry =
        mBase[static_cast<std::size_t>(from)] + mExpiry[static_cast<Index>(offset(from, to))];
    return std::max<std::int64_t>(expiry - hop, 0);
  }

private:
  static constexpr std::int64_t kLongestBar = std::numeric_limits<std::int32_t>::max();

  std::size_t offset(Index from, Index to) const {
    return static_cast<std::size_t>(from) * static_cast<std::size_t>(mFrames) + static_cast<std::size_t>(to);
  }

  // Moves the base of row `from` to `hop` (never before the old base), keeping
  // every expiry that still lies ahead and flooring the others at the new base.
  void rebase(Index from, std::int64_t hop);

  Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> mExpiry{}; // not zeroed by resize: filled in parallel
  std::vector<std::int64_t> mBase{};
  Index mFrames = 0;
};

} // namespace veltra::client
