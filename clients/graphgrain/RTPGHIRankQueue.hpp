#pragma once
// A priority queue of ranks 0 .. n - 1 that hands out the lowest rank first,
// kept as a two-level bit set: one bit per rank, one summary bit per word of
// ranks. With ranks taken from a precomputed order, this replaces a heap of
// keys whose order is known in advance: insert and remove-lowest cost a few
// word operations each, whatever the size.
//
// Real-time promise: reset() allocates (call it off the audio thread); every
// other member never allocates, locks or throws. Ranks must lie in [0, n) and
// be inserted at most once between removals of the same rank.
#include "algorithm/Types.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;

class RTPGHIRankQueue {
public:
  static constexpr Index kNone = -1;

  void reset(Index n) {
    const Index words = n > 0 ? (n + 63) / 64 : 0;
    mWords.assign(static_cast<std::size_t>(words), 0);
    mSummary.assign(static_cast<std::size_t>((words + 63) / 64), 0);
  }

  void clear() {
    std::fill(mWords.begin(), mWords.end(), 0);
    std::fill(mSummary.begin(), mSummary.end(), 0);
  }

  void insert(Index rank) {
    const Index word = rank >> 6;
    mWords[static_cast<std::size_t>(word)] |= std::uint64_t(1) << (rank & 63);
    mSummary[static_cast<std::size_t>(word >> 6)] |= std::uint64_t(1) << (word & 63);
  }

  // The lowest rank in the queue, or kNone when it is empty.
  Index lowest() const {
    for (std::size_t s = 0; s < mSummary.size(); ++s) {
      if (mSummary[s] == 0) continue;
      const Index word = static_cast<Index>(s) * 64 + __builtin_ctzll(mSummary[s]);
      return word * 64 + __builtin_ctzll(mWords[static_cast<std::size_t>(word)]);
    }
    return kNone;
  }

  // Removes a rank that is in the queue.
  void remove(Index rank) {
    const Index word = rank >> 6;
    std::uint64_t& bits = mWords[static_cast<std::size_t>(word)];
    bits &= ~(std::uint64_t(1) << (rank & 63));
    if (bits == 0) mSummary[static_cast<std::size_t>(word >> 6)] &= ~(std::uint64_t(1) << (word & 63));
  }

private:
  std::vector<std::uint64_t> mWords;
  std::vector<std::uint64_t> mSummary;
};

} // namespace veltra::client::graphgrain
