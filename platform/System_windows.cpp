// Windows: the process affinity mask, THREAD_PRIORITY_IDLE, the global
// memory status; no huge pages on request, no fork.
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
