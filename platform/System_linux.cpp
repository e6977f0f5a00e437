// Linux: affinity, SCHED_IDLE or a per-thread nice value, MemAvailable and
// the process's own figures from /proc, and transparent huge pages on
// request (madvise mode).
#include "platform/SharedSegment.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace veltra::platform {

namespace {
constexpr int kLowestNice = 19;

// The thread's own id: Linux applies nice values per thread, keyed by it.
id_t callingThreadId() { return static_cast<id_t>(syscall(SYS_gettid)); }
} // namespace

int usableCpuCount() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  // More CPUs than a cpu_set_t holds, or no affinity to be had.
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

void lowerCallingThreadToIdlePriority() noexcept {
  sched_param param{};
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
  setpriority(PRIO_PROCESS, callingThreadId(), kLowestNice);
}

bool callingThreadAtIdlePriority() noexcept {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_IDLE) return true;
  return getpriority(PRIO_PROCESS, callingThreadId()) == kLowestNice;
}

std::optional<std::uint64_t> availablePhysicalMemory() noexcept {
  try {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kilobytes = 0;
    while (meminfo >> key >> kilobytes >> unit) {
      if (key == "MemAvailable:") return kilobytes * 1024;
    }
  } catch (...) {
  }
  return std::nullopt; // kernels before 3.14, or no /proc
}

std::optional<std::uint64_t> totalPhysicalMemory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

namespace {
// A "<key> <n> kB" line of /proc/self/status.
std::optional<std::uint64_t> statusKilobytes(const char* wanted) noexcept {
  try {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(wanted) + ":";
    while (std::getline(status, line)) {
      if (line.compare(0, prefix.size(), prefix) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    }
  } catch (...) {
  }
  return std::nullopt;
}
} // namespace

std::optional<std::uint64_t> residentMemory() noexcept { return statusKilobytes("VmRSS"); }

std::optional<std::uint64_t> peakResidentMemory() noexcept { return statusKilobytes("VmHWM"); }

bool resetPeakResidentMemory() noexcept {
  try {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush; // 5: reset the peak resident size (Linux 4.0)
    return static_cast<bool>(clear);
  } catch (...) {
    return false;
  }
}

namespace detail {
ProcessIdentity currentProcessIdentity() noexcept {
  ProcessIdentity who{static_cast<std::uint64_t>(getpid()), 0};
  try {
    // Field 22, the start time in clock ticks since boot, counted after the
    // command name, which may itself hold spaces and parentheses.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 1));
      std::string field;
      for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22) who.started = std::stoull(field);
      }
    }
  } catch (...) {
  }
  return who;
}
} // namespace detail

std::size_t pageSize() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

std::size_t hugePageSize() noexcept {
#ifdef MADV_HUGEPAGE
  return std::size_t{2} << 20; // the PMD size on x86-64, and on arm64 with 4 KB pages
#else
  return 0;
#endif
}

void adviseHugePages(void* begin, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  madvise(begin, bytes, MADV_HUGEPAGE);
#else
  static_cast<void>(begin);
  static_cast<void>(bytes);
#endif
}

bool discardsPages() noexcept { return true; }

void discardPages(void* begin, std::size_t bytes) noexcept { madvise(begin, bytes, MADV_DONTNEED); }

void callInForkedChild(void (*handler)()) noexcept { pthread_atfork(nullptr, nullptr, handler); }

} // namespace veltra::platform
