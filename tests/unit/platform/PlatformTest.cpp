// The platform layer against what the system itself reports: the CPUs of the
// process's affinity, a priority lowered for one thread only, the memory
// available and the process's own, pages handed back, and the fork handler.
#include "platform/FloatMode.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltra::platform {
namespace {

TEST(Platform, SubnormalsAreKeptForAScopeAndForGood) {
  platform::detail::flushSubnormals();
  // 1e-310 lies below the smallest normal double, about 2.2e-308. Being volatile, it is loaded at
  // run time, so the multiplications obey the current mode instead of being folded by the
  // compiler.
  volatile double tiny = 1e-310;
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
  EXPECT_FALSE(platform::keepsSubnormals());
  EXPECT_EQ(tiny * 1.0, 0.0) << "flushing had no effect";
#endif
  {
    const platform::SubnormalsKept kept;
    EXPECT_TRUE(platform::keepsSubnormals());
    EXPECT_EQ(tiny * 1.0, 1e-310);
  }
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
  EXPECT_FALSE(platform::keepsSubnormals()) << "the scope did not give the mode back";
#endif
  // Unlike the scope above, this has no end, so the thread still keeps subnormals when the test is
  // over.
  platform::keepSubnormals();
  EXPECT_TRUE(platform::keepsSubnormals());
  EXPECT_EQ(tiny * 1.0, 1e-310);
}

TEST(Platform, CpuCountIsTheProcessAffinity) {
  const int cpus = usableCpuCount();
  EXPECT_GE(cpus, 1);
  // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of 1.
  EXPECT_LE(cpus, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(cpus, CPU_COUNT(&set)) << "a process pinned to fewer CPUs (taskset) counts only those";
#endif
}

TEST(Platform, IdlePriorityLowersTheCallingThreadOnly) {
  if (callingThreadAtIdlePriority()) GTEST_SKIP() << "the tests run at idle priority already";
  // Both start at the opposite of what is expected, so a worker that never set them would fail the
  // test.
  bool lowered = false, before = true;
  std::thread worker([&] {
    before = callingThreadAtIdlePriority();
    lowerCallingThreadToIdlePriority();
    lowered = callingThreadAtIdlePriority();
  });
  // The join must come before the checks: it makes the worker's writes to the two plain bools
  // visible here.
  worker.join();
  EXPECT_FALSE(before) << "a new thread starts at its creator's priority";
  EXPECT_TRUE(lowered);
  EXPECT_FALSE(callingThreadAtIdlePriority()) << "the thread that started the worker keeps its priority";
}

TEST(Platform, AvailableMemoryIsReported) {
  const std::optional<std::uint64_t> available = availablePhysicalMemory();
  ASSERT_TRUE(available.has_value());
  // Wide limits, 16 MiB and 1 PiB, that catch a wrong unit rather than check an exact figure.
  EXPECT_GT(*available, std::uint64_t{16} << 20);
  EXPECT_LT(*available, std::uint64_t{1} << 50);
}

TEST(Platform, ResidentMemoryFollowsWhatTheProcessTouches) {
  const std::optional<std::uint64_t> total = totalPhysicalMemory();
  ASSERT_TRUE(total.has_value());
  EXPECT_GE(*total, availablePhysicalMemory().value_or(0));
  const std::optional<std::uint64_t> before = residentMemory();
  ASSERT_TRUE(before.has_value());
  // Done before the block is allocated, so that an earlier, higher peak does not hide it. The
  // result also decides whether the last check can run.
  const bool resets = resetPeakResidentMemory();
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  {
    std::vector<unsigned char> block(kBytes, 1); // every page touched
    // Read back, so that the compiler cannot leave the block out.
    volatile unsigned char* const pages = block.data();
    unsigned sum = 0;
    // One byte from each 4096 is read, and each holds 1, so the sum is 64 MiB / 4096 = 16384.
    for (std::size_t at = 0; at < kBytes; at += 4096) sum += pages[at];
    EXPECT_EQ(sum, kBytes / 4096);
    const std::uint64_t during = residentMemory().value_or(0);
    // Asks for only 48 of the 64 MiB, as other pages of the process may leave memory in the
    // meantime.
    EXPECT_GE(during, *before + kBytes * 3 / 4) << "the block is resident";
    EXPECT_GE(peakResidentMemory().value_or(0), during);
  }
  const std::uint64_t peak = peakResidentMemory().value_or(0);
  EXPECT_GE(peak, *before + kBytes * 3 / 4) << "the peak remembers the block after it was freed";
  if (!resets) return; // one peak per process here
#if defined(__SANITIZE_ADDRESS__)
  return; // the freed block stays resident in AddressSanitizer's quarantine
#endif
  ASSERT_TRUE(resetPeakResidentMemory());
  // If no peak can be read, value_or(peak) makes the comparison fail instead of passing by
  // accident.
  EXPECT_LT(peakResidentMemory().value_or(peak), peak - kBytes / 2) << "a new peak starts from what is resident";
}

TEST(Platform, DiscardedPagesAreHandedBackAndTheirNeighboursKept) {
  if (!discardsPages()) GTEST_SKIP() << "pages are not handed back on this system";
  const std::size_t page = pageSize();
  ASSERT_GE(page, 4096u);
  std::vector<unsigned char> block(16 * page, 1);
  const auto first = reinterpret_cast<std::uintptr_t>(block.data());
  // Rounds up to a page boundary, then skips one page. With 4096-byte pages and a block at 10000,
  // the boundary is 12288 and begin is 16384. At most two pages are passed over, so the eight
  // discarded ones end well inside the sixteen, with bytes left on both sides to check.
  const std::uintptr_t begin = (first + page - 1) / page * page + page; // whole pages, one spared below
  const std::size_t bytes = 8 * page;
  discardPages(reinterpret_cast<void*>(begin), bytes);
  const std::size_t from = begin - first, to = from + bytes;
  EXPECT_TRUE(std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(from),
                          [](unsigned char b) { return b == 1; }));
  EXPECT_TRUE(std::all_of(block.begin() + static_cast<std::ptrdiff_t>(to), block.end(),
                          [](unsigned char b) { return b == 1; }));
#ifdef __linux__
  // Private anonymous pages read as zeros once handed back.
  EXPECT_TRUE(std::all_of(block.begin() + static_cast<std::ptrdiff_t>(from),
                          block.begin() + static_cast<std::ptrdiff_t>(to), [](unsigned char b) { return b == 0; }));
#endif
}

#ifndef _WIN32
// Fork gives the child its own copy of this counter, so an increment there leaves the parent's at
// 0.
int gForkedChildCalls = 0;

TEST(Platform, TheForkHandlerRunsInTheChildOnly) {
  callInForkedChild([] { ++gForkedChildCalls; });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The exit status carries the child's result back. _exit ends the child at once, without running
  // the remaining tests or flushing output buffers copied from the parent.
  if (child == 0) _exit(gForkedChildCalls == 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw the handler once";
  EXPECT_EQ(gForkedChildCalls, 0) << "the parent never runs it";
}
#endif

} // namespace
} // namespace veltra::platform
