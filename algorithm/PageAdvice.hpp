#pragma once
// Advice to the kernel about the pages of the analyses' largest arrays (the
// T x T matrices, gigabytes at five minutes of source).
//
// A large array is touched first by the analysis threads, which fault its
// pages in; with 4 KB pages that is some 650 000 faults per 2.7 GB, and
// freeing it again unmaps as many pages on one thread (about 0.9 s for a
// 5.3 GB matrix). Huge pages cut both to a few thousand, where the system
// offers them on request (Linux transparent huge pages in "madvise" mode);
// elsewhere the advice is ignored. The contents are never changed by it.
// Handing pages back is done where the system takes them (Linux, macOS);
// on Windows the heap returns a large block by itself when it is freed.
// Non-real-time side only; never throws.
#include <cstddef>

namespace veltra::algorithm {

// Asks for huge pages under [data, data + bytes) before anything touches it
// (only whole huge pages inside the range; below 64 MB it does nothing).
void adviseHugePages(void* data, std::size_t bytes) noexcept;

// Hands the pages under [data, data + bytes) back to the system on the
// analysis threads, just before the array is freed (its contents are
// lost). Below 64 MB it does nothing.
void releasePages(void* data, std::size_t bytes) noexcept;

} // namespace veltra::algorithm
