/*
 * Trims a large array's range to whole pages and passes it to the platform layer, either to
 * request huge pages or to discard pages in parallel before the free.
 */
#include "algorithm/PageAdvice.hpp"

#include "algorithm/Parallel.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <cstdint>

namespace veltra::algorithm {

namespace {

constexpr std::size_t kSmallest = std::size_t{64} << 20;
constexpr std::uintptr_t kReleaseChunk = std::uintptr_t{64} << 20;

// The whole multiples of `unit` inside [data, data + bytes).
bool innerRange(void* data, std::size_t bytes, std::uintptr_t unit, std::uintptr_t& begin, std::uintptr_t& end) {
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // Rounding begin up and end down leaves out edge pages that may hold other data, which a discard
  // would lose; with 4096-byte units, 5000 to 13000 becomes 8192 to 12288.
  begin = (first + unit - 1) / unit * unit;
  end = (first + bytes) / unit * unit;
  return bytes >= kSmallest && begin < end;
}

} // namespace

void adviseHugePages(void* data, std::size_t bytes) noexcept {
  const auto hugePage = static_cast<std::uintptr_t>(platform::hugePageSize());
  std::uintptr_t begin = 0, end = 0;
  // The zero test must come first, because innerRange divides by the unit.
  if (hugePage == 0 || !innerRange(data, bytes, hugePage, begin, end)) return;
  platform::adviseHugePages(reinterpret_cast<void*>(begin), end - begin);
}

void releasePages(void* data, std::size_t bytes) noexcept {
  std::uintptr_t begin = 0, end = 0;
  if (!platform::discardsPages() ||
      !innerRange(data, bytes, static_cast<std::uintptr_t>(platform::pageSize()), begin, end)) {
    return;
  }
  // Rounds up so that a partial tail gets its own chunk: 100 MiB gives two, the second cut to 36
  // MiB by the min below.
  const auto chunks = static_cast<Index>((end - begin + kReleaseChunk - 1) / kReleaseChunk);
  try {
    parallelFor(chunks, 1, [&](Index k, Index) {
      const std::uintptr_t from = begin + static_cast<std::uintptr_t>(k) * kReleaseChunk;
      const std::uintptr_t to = std::min(end, from + kReleaseChunk);
      platform::discardPages(reinterpret_cast<void*>(from), to - from);
    });
  } catch (...) {
    // Cancelled or out of threads: the free that follows releases the rest.
  }
}

} // namespace veltra::algorithm
