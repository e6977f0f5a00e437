#pragma once
// What the plug-ins ask of the operating system, in one place: every system
// header and system call of the plug-in code lives behind these plain
// declarations (and ProcessShared.hpp), implemented once per system
// (System_linux.cpp, System_macos.cpp, System_windows.cpp, with the shared
// memory of SharedSegment_posix.cpp or SharedSegment_windows.cpp; the build
// compiles the ones that fit).
//
// Non-real-time side only: analyses, their worker threads and the library's
// start-up. Nothing here is called from the audio thread, and none of these
// functions throws.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace veltra::platform {

// The number of CPUs this process may run on (its affinity where the system
// has one, else the CPUs online), at least 1.
int usableCpuCount() noexcept;

// Lowers the calling thread, and only it, to the lowest priority an
// unprivileged thread may take, so that it runs only on time nobody else in
// the process or on the machine wants: Linux SCHED_IDLE, else nice 19 for
// the thread; macOS the background QoS class; Windows THREAD_PRIORITY_IDLE.
// Quietly stays as it is where the system refuses.
void lowerCallingThreadToIdlePriority() noexcept;

// True when the calling thread runs at the priority the call above sets
// (for tests; false where that cannot be read back).
bool callingThreadAtIdlePriority() noexcept;

// The physical memory that could be given to this process now without
// swapping, in bytes, or nothing where the system does not say: Linux
// MemAvailable; macOS free and inactive pages; Windows the available
// physical memory.
std::optional<std::uint64_t> availablePhysicalMemory() noexcept;

// The physical memory of the machine in bytes, or nothing where the system
// does not say.
std::optional<std::uint64_t> totalPhysicalMemory() noexcept;

// The memory this process holds resident now, and the most it has held
// since it started or since the last resetPeakResidentMemory, in bytes
// (Linux VmRSS and VmHWM; macOS the task's resident size and its maximum;
// Windows the working set and its peak).
std::optional<std::uint64_t> residentMemory() noexcept;
std::optional<std::uint64_t> peakResidentMemory() noexcept;

// Starts the peak afresh from what is resident now, so that one process can
// measure several steps one after another (Linux, through clear_refs);
// false where the system keeps one peak per process.
bool resetPeakResidentMemory() noexcept;

// The size of a page of virtual memory.
std::size_t pageSize() noexcept;

// The huge-page size the system hands out on request, or 0 where it has no
// such advice (then adviseHugePages does nothing).
std::size_t hugePageSize() noexcept;

// Asks for huge pages under [begin, begin + bytes), a whole number of huge
// pages not touched yet. Advice only: the contents never change.
void adviseHugePages(void* begin, std::size_t bytes) noexcept;

// True where discardPages hands pages back; elsewhere it does nothing.
bool discardsPages() noexcept;

// Hands the pages under [begin, begin + bytes), whole pages, back to the
// system; their contents are lost. For memory about to be freed anyway.
void discardPages(void* begin, std::size_t bytes) noexcept;

// Has `handler` called in the child of every later fork, before fork
// returns there (where there is no fork, never). Registered handlers are
// never removed: call it once per library.
void callInForkedChild(void (*handler)()) noexcept;

} // namespace veltra::platform
