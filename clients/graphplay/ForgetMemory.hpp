#pragma once
// Which jumps of the playback walk are barred, and for how many more hops.
//
// For every pair (frame left i, frame entered j) the walk keeps the number of
// hops for which the jump i -> j stays barred: taking a jump sets its count to
// `forget`, every hop lowers every count by one down to 0, and a jump is
// allowed while its count is 0. Lowering all T x T counts at every hop costs
// far more than a hop lasts for long sources, so here the counts of the jumps
// leaving one frame (one column) carry the hop they were last brought up to
// date, and they are lowered by all the hops elapsed since then only when the
// walk is about to jump from that frame, which is the only moment they are
// read or written. The counts seen then are exactly those of the hop-by-hop
// form.
//
// Layout: column-major T x T int32, column i holding the counts of the jumps
// leaving frame i (contiguous), plus one 64-bit hop stamp per column:
// 4 T^2 + 8 T bytes (107 MB at T = 5168, half of one T x T double matrix).
// A bar longer than 2^31 - 1 hops is held for 2^31 - 1 hops (more than 12
// hours even at a hop of one sample at 48 kHz).
//
// Real-time: `resize` allocates and belongs to set-up; `catchUp` costs O(T),
// `bar` and `remaining` O(1) (plus a `catchUp` when `bar` needs one); none of
// them allocates, locks or throws.
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "algorithm/Types.hpp"

namespace veltra::client::graphplay {

using algorithm::Index;

class ForgetMemory {
public:
  ForgetMemory() = default;
  ForgetMemory(const ForgetMemory&) = default;
  ForgetMemory(ForgetMemory&&) = default;
  ForgetMemory& operator=(const ForgetMemory&) = default;
  ForgetMemory& operator=(ForgetMemory&&) = default;
  // Non-real-time: the counts' pages go back on the analysis threads first.
  ~ForgetMemory();

  // Non-real-time. Room for `frames` frames, every count 0 as of hop 0.
  // Throws std::bad_alloc when the memory is not there.
  void resize(Index frames);

  Index frames() const { return mCounts.cols(); }

  // Brings the counts of the jumps leaving `from` up to hop `hop` (each count
  // minus the hops elapsed since the column was last brought up to date,
  // floored at 0) and returns them, indexed by the frame entered. A `hop`
  // before the column's stamp leaves the column as it is.
  const std::int32_t* catchUp(Index from, std::int64_t hop);

  // Bars the jump from -> to for the `hops` hops following hop `hop` (counts
  // of 0 or below bar nothing).
  void bar(Index from, Index to, std::int64_t hops, std::int64_t hop);

  // The count of the jump from -> to as of hop `hop`, changing nothing.
  std::int64_t remaining(Index from, Index to, std::int64_t hop) const;

private:
  Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> mCounts{};
  std::vector<std::int64_t> mStamps{};
};

} // namespace veltra::client::graphplay
