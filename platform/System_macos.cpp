// macOS: no affinity (every CPU online), the background QoS class, the VM
// statistics of the host and the task's own, no huge pages on request.
#include "platform/SharedSegment.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <thread>

#include <mach/mach.h>
#include <pthread.h>
#include <pthread/qos.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <unistd.h>

namespace veltra::platform {

int usableCpuCount() noexcept { return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1); }

void lowerCallingThreadToIdlePriority() noexcept {
  // Background QoS: the lowest class, scheduled on the efficiency cores
  // where there are some, with its disk and network use throttled too.
  pthread_set_qos_class_self_np(QOS_CLASS_BACKGROUND, 0);
}

// The query reads back the class that lowerCallingThreadToIdlePriority sets. A failed query counts
// as "not idle", so true is returned only when the background class was actually seen.
bool callingThreadAtIdlePriority() noexcept {
  qos_class_t qos = QOS_CLASS_UNSPECIFIED;
  int relative = 0;
  return pthread_get_qos_class_np(pthread_self(), &qos, &relative) == 0 && qos == QOS_CLASS_BACKGROUND;
}

std::optional<std::uint64_t> availablePhysicalMemory() noexcept {
  // Each mach_host_self call adds a reference to the host port, so the port is fetched once and
  // kept; calling it on every query would pile up references.
  static const mach_port_t host = mach_host_self();
  vm_statistics64_data_t stats{};
  // The count goes in as the capacity of the struct in integer-sized units, not bytes, and comes
  // back as the amount filled in.
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&stats), &count) != KERN_SUCCESS) {
    return std::nullopt;
  }
  // The statistics count pages, so the page size is needed to turn them into bytes: 1000 free and
  // 500 inactive pages of 16384 bytes give 24576000. The first count is widened to 64 bits before
  // the addition, so the 32-bit counters cannot wrap.
  vm_size_t page = 0;
  if (host_page_size(host, &page) != KERN_SUCCESS || page == 0) return std::nullopt;
  // Inactive pages are given up without swapping (the clean ones at once).
  return (static_cast<std::uint64_t>(stats.free_count) + stats.inactive_count) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> totalPhysicalMemory() noexcept {
  std::uint64_t bytes = 0;
  std::size_t size = sizeof bytes;
  // The size must match the 64-bit value that hw.memsize delivers. A zero total is reported as
  // unknown.
  if (sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0 || bytes == 0) return std::nullopt;
  return bytes;
}

namespace {
bool taskBasicInfo(mach_task_basic_info_data_t& info) noexcept {
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  return task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) ==
         KERN_SUCCESS;
}
} // namespace

std::optional<std::uint64_t> residentMemory() noexcept {
  mach_task_basic_info_data_t info{};
  if (!taskBasicInfo(info)) return std::nullopt;
  return static_cast<std::uint64_t>(info.resident_size);
}

// The peak is kept by the kernel over the task's whole life, and resetPeakResidentMemory cannot
// restart it here, so it never describes just one phase of a run.
std::optional<std::uint64_t> peakResidentMemory() noexcept {
  mach_task_basic_info_data_t info{};
  if (!taskBasicInfo(info)) return std::nullopt;
  return static_cast<std::uint64_t>(info.resident_size_max);
}

bool resetPeakResidentMemory() noexcept { return false; }

namespace detail {
// The start time tells apart two processes that were given the same pid one after the other. It
// stays 0 when the lookup fails, leaving the pid alone as the identity.
ProcessIdentity currentProcessIdentity() noexcept {
  ProcessIdentity who{static_cast<std::uint64_t>(getpid()), 0};
  int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, getpid()};
  struct kinfo_proc process{};
  std::size_t size = sizeof process;
  // sysctl can succeed and yet return no record when no process matches, hence the check on the
  // size written.
  if (sysctl(query, 4, &process, &size, nullptr, 0) == 0 && size == sizeof process) {
    const struct timeval start = process.kp_proc.p_starttime;
    // Seconds and microseconds become one count of microseconds: 5 s and 20 us give 5000020. Other
    // platforms use other units, so the number has meaning only on the same system.
    who.started = static_cast<std::uint64_t>(start.tv_sec) * 1000000u + static_cast<std::uint64_t>(start.tv_usec);
  }
  return who;
}
} // namespace detail

std::size_t pageSize() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

std::size_t hugePageSize() noexcept { return 0; }

void adviseHugePages(void* begin, std::size_t bytes) noexcept {
  static_cast<void>(begin);
  static_cast<void>(bytes);
}

bool discardsPages() noexcept { return true; }

// MADV_FREE lets the kernel take the pages later, when it needs memory. Until they are written
// again a read may give old data or zeros, and the resident size need not drop at once.
void discardPages(void* begin, std::size_t bytes) noexcept { madvise(begin, bytes, MADV_FREE); }

// Only the child handler is registered. It runs in the child before fork returns there, and a
// registration cannot be undone, so a second call adds a second run.
void callInForkedChild(void (*handler)()) noexcept { pthread_atfork(nullptr, nullptr, handler); }

} // namespace veltra::platform
