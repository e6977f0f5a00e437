#pragma once
// A few counters that every plug-in library loaded into this process sees:
// the libraries link their own copy of this code with hidden symbols, so a
// variable of one is invisible to the others, and the counters live instead
// in a small named block of shared memory keyed by the process id (POSIX
// shared memory on Linux and macOS, a named file mapping on Windows).
//
// The block records which process made it (its id and start time). A block
// left behind by a dead process that had the same id is taken over and
// zeroed; another live process has another id and so another block. Within
// the process, the first library to arrive sets the block up; the last to
// leave removes its name.
//
// The counters are lock-free 64-bit atomics, zero when the block is made;
// what they mean is the caller's. Where no block can be had (the system
// refuses, or the block belongs to another user) `counters()` returns null
// and the caller keeps its own, seen by its library only; so does a child
// forked from the process, which must not share its parent's counts.
//
// Non-real-time side: attaching and detaching open, map and remove system
// objects. The counters themselves may be used from any thread.
#include <atomic>
#include <cstdint>
#include <string>

namespace veltra::platform {

// Who made a block: a process id with the time that process started
// (in the system's own units), which no later process of that id shares.
struct ProcessIdentity {
  std::uint64_t id = 0;
  std::uint64_t started = 0;
};

class ProcessSharedCounters {
public:
  static constexpr int kCount = 8;

  // Attaches to this process's block for `purpose` (a short word: letters,
  // digits and '-'), making it when no library has yet.
  explicit ProcessSharedCounters(const char* purpose) noexcept;
  // The same as the process `who`: tests stand in for a dead process of this
  // id, or for another process, with it.
  ProcessSharedCounters(const char* purpose, ProcessIdentity who) noexcept;
  ~ProcessSharedCounters();
  ProcessSharedCounters(const ProcessSharedCounters&) = delete;
  ProcessSharedCounters& operator=(const ProcessSharedCounters&) = delete;

  // kCount counters, or null (see above).
  std::atomic<std::int64_t>* counters() const noexcept;

  // Libraries attached to the block now (0 without one).
  std::int64_t attachedCount() const noexcept;

  static ProcessIdentity currentProcess() noexcept;

private:
  struct Block;
  std::string mName;
  Block* mBlock = nullptr;
  std::intptr_t mHandle = -1;
  std::uint64_t mAttachedIn = 0; // the process id that attached
};

} // namespace veltra::platform
