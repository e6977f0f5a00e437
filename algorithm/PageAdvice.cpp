/*
 * Passes the kernel paging hints for large buffers: one call requests huge pages, the other gives
 * back the memory of a buffer about to be freed, split over parallel tasks. Both first trim the
 * range to whole pages and skip buffers under 64 MiB. The result of madvise is ignored, so a
 * refused hint goes unreported.
 */
#include "algorithm/PageAdvice.hpp"

#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace veltra::algorithm {

namespace {

constexpr std::size_t kSmallest = std::size_t{64} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kReleaseChunk = std::uintptr_t{64} << 20;

// The whole multiples of `unit` inside [data, data + bytes).
bool innerRange(void* data, std::size_t bytes, std::uintptr_t unit, std::uintptr_t& begin, std::uintptr_t& end) {
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down, so neighbouring data sharing an edge page is untouched:
  // 64 MiB at address 3 MiB with a 2 MiB unit gives 4 to 66 MiB.
  begin = (first + unit - 1) / unit * unit;
  end = (first + bytes) / unit * unit;
  return bytes >= kSmallest && begin < end;
}

} // namespace

void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  std::uintptr_t begin = 0, end = 0;
  if (innerRange(data, bytes, kHugePage, begin, end)) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

// The contents are lost, so call this only on data no longer needed.
void releasePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_DONTNEED
  std::uintptr_t begin = 0, end = 0;
  if (!innerRange(data, bytes, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), begin, end)) return;
  // Rounded up: 130 MiB makes three chunks, the last cut to 2 MiB by the min below.
  const auto chunks = static_cast<Index>((end - begin + kReleaseChunk - 1) / kReleaseChunk);
  try {
    parallelFor(chunks, 1, [&](Index k, Index) {
      const std::uintptr_t from = begin + static_cast<std::uintptr_t>(k) * kReleaseChunk;
      const std::uintptr_t to = std::min(end, from + kReleaseChunk);
      madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    });
  } catch (...) {
    // Cancelled or out of threads: the free that follows releases the rest.
  }
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

} // namespace veltra::algorithm
