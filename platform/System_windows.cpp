// Windows: the process affinity mask, THREAD_PRIORITY_IDLE, the global
// memory status and the process's working set; no huge pages on request, no
// fork.
#include "platform/SharedSegment.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs; version 2 takes the process's memory
// figures from kernel32 (Windows 7 and later) instead of psapi.dll.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>

namespace veltra::platform {

int usableCpuCount() noexcept {
  // The mask covers the process's processor group (64 CPUs at most).
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

void lowerCallingThreadToIdlePriority() noexcept { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE); }

bool callingThreadAtIdlePriority() noexcept { return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE; }

std::optional<std::uint64_t> availablePhysicalMemory() noexcept {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullAvailPhys);
}

std::optional<std::uint64_t> totalPhysicalMemory() noexcept {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

namespace {
bool processMemory(PROCESS_MEMORY_COUNTERS& counters) noexcept {
  counters.cb = sizeof counters;
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) != 0;
}
} // namespace

std::optional<std::uint64_t> residentMemory() noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!processMemory(counters)) return std::nullopt;
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

std::optional<std::uint64_t> peakResidentMemory() noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!processMemory(counters)) return std::nullopt;
  return static_cast<std::uint64_t>(counters.PeakWorkingSetSize);
}

bool resetPeakResidentMemory() noexcept { return false; }

namespace detail {
ProcessIdentity currentProcessIdentity() noexcept {
  ProcessIdentity who{GetCurrentProcessId(), 0};
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) != 0) {
    who.started = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  return who;
}
} // namespace detail

std::size_t pageSize() noexcept {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : 4096;
}

// Large pages need a privilege that users do not hold, and the heap returns
// what is freed by itself.
std::size_t hugePageSize() noexcept { return 0; }

void adviseHugePages(void* begin, std::size_t bytes) noexcept {
  static_cast<void>(begin);
  static_cast<void>(bytes);
}

bool discardsPages() noexcept { return false; }

void discardPages(void* begin, std::size_t bytes) noexcept {
  static_cast<void>(begin);
  static_cast<void>(bytes);
}

void callInForkedChild(void (*handler)()) noexcept { static_cast<void>(handler); }

} // namespace veltra::platform
