/*
 * Keeps the bar counts in columns that are lowered lazily, from the difference between the
 * caller's hop and the column's stamp. A count means something only together with its column's
 * stamp, so catchUp moves both and bar goes through it before writing. Callers pass indices below
 * frames(), as nothing here checks them.
 */
#include "clients/graphplay/ForgetMemory.hpp"

#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <limits>

namespace veltra::client::graphplay {

namespace {

constexpr std::int64_t kLongestBar = std::numeric_limits<std::int32_t>::max();

// The subtraction is done in 64 bits, so a long gap cannot wrap: count 5 after 8 hops gives -3,
// floored to 0.
std::int32_t lowered(std::int32_t count, std::int64_t elapsed) {
  return static_cast<std::int32_t>(std::max<std::int64_t>(count - elapsed, 0));
}

} // namespace

ForgetMemory::~ForgetMemory() {
  algorithm::releasePages(mCounts.data(), static_cast<std::size_t>(mCounts.size()) * sizeof(std::int32_t));
}

void ForgetMemory::resize(Index frames) {
  const Index n = std::max<Index>(frames, 0);
  decltype(mCounts) counts(n, n);
  algorithm::parallelFill(counts.data(), counts.size(), std::int32_t{0});
  std::vector<std::int64_t> stamps(static_cast<std::size_t>(n), 0);
  // Both allocations are done before the swaps, so a throw leaves the old counts and stamps
  // paired.
  mCounts.swap(counts);
  mStamps.swap(stamps);
}

const std::int32_t* ForgetMemory::catchUp(Index from, std::int64_t hop) {
  std::int32_t* column = mCounts.col(from).data();
  std::int64_t& stamp = mStamps[static_cast<std::size_t>(from)];
  const std::int64_t elapsed = hop - stamp;
  if (elapsed > 0) {
    const Index n = mCounts.rows();
    for (Index j = 0; j < n; ++j) column[j] = lowered(column[j], elapsed);
    stamp = hop;
  }
  return column;
}

void ForgetMemory::bar(Index from, Index to, std::int64_t hops, std::int64_t hop) {
  // A new count in a stale column would lose hops that passed before it was set: with stamp 10, a
  // bar of 4 set at hop 13 would read 0 at hop 14 instead of 3.
  catchUp(from, hop);
  mCounts(to, from) = static_cast<std::int32_t>(std::clamp<std::int64_t>(hops, 0, kLongestBar));
}

std::int64_t ForgetMemory::remaining(Index from, Index to, std::int64_t hop) const {
  const std::int64_t elapsed = hop - mStamps[static_cast<std::size_t>(from)];
  const std::int32_t count = mCounts(to, from);
  return elapsed > 0 ? lowered(count, elapsed) : count;
}

} // namespace veltra::client::graphplay
