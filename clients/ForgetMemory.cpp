/*
 * Manages the storage of the expiry table, where an entry gives a hop only when added to its row's
 * base, so the two have to change together.
 */
#include "clients/ForgetMemory.hpp"

#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"

namespace veltra::client {

ForgetMemory::~ForgetMemory() {
  algorithm::releasePages(mExpiry.data(), static_cast<std::size_t>(mExpiry.size()) * sizeof(std::int32_t));
}

void ForgetMemory::resize(Index frames) {
  const Index n = std::max<Index>(frames, 0);
  const auto count = static_cast<std::size_t>(n);
  // Both arrays are complete before the swaps, so a failed allocation leaves the members
  // untouched.
  decltype(mExpiry) expiry(static_cast<Index>(count * count));
  algorithm::parallelFill(expiry.data(), expiry.size(), std::int32_t{0});
  std::vector<std::int64_t> base(count, 0);
  mExpiry.swap(expiry);
  mBase.swap(base);
  mFrames = n;
}

void ForgetMemory::rebase(Index from, std::int64_t hop) {
  std::int64_t& base = mBase[static_cast<std::size_t>(from)];
  // With base 100 and hop 120, a value of 50 becomes 30 and still means hop 150, while a value of
  // 10, already past, becomes 0.
  const std::int64_t shift = hop - base;
  std::int32_t* values = mExpiry.data() + offset(from, 0);
  for (Index j = 0; j < mFrames; ++j)
    values[j] = static_cast<std::int32_t>(std::max<std::int64_t>(values[j] - shift, 0));
  base = hop;
}

} // namespace veltra::client
