// The worker pool behind parallelFor: every chunk once with its fixed
// bounds for any thread count, the caller's control on every thread, nested
// and concurrent calls, errors and cancellation, idle workers that sleep,
// low priority, and a clean exit while workers are busy. Also run under
// ThreadSanitizer (scripts/robustness.sh).
#include "algorithm/Parallel.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace veltra::algorithm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets the thread count for one test and restores the default after it.
class ThreadCount {
public:
  // The count applies to the whole process, not to one object, so two of these must not overlap
  // with different counts.
  explicit ThreadCount(Index threads) { setAnalysisThreadCount(threads); }
  // Runs also when a failed ASSERT returns early from the test, so later tests still start from
  // the default, which 0 selects.
  ~ThreadCount() { setAnalysisThreadCount(0); }
};

// Keeps the CPU occupied instead of sleeping, so the thread counts as busy for the scheduler and
// for CPU time.
void busyFor(std::chrono::microseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
  }
}

TEST(ParallelFor, RunsEveryChunkOnceWithItsFixedBoundsForAnyThreadCount) {
  // Pairs of count and chunk size. {5, 4} must give [0, 4) and [4, 5); {1000, 7} ends with the
  // short chunk [994, 1000); a chunk size of 0 is treated as 1.
  const std::vector<std::tuple<Index, Index>> cases = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {5, 4}, {1000, 7}, {9, 0}};
  for (const Index threads : {1, 2, 7}) {
    ThreadCount threadCount(threads);
    for (const auto& [count, chunk] : cases) {
      const Index n = count; // a structured binding cannot be captured in C++17
      const Index size = std::max<Index>(chunk, 1);
      // Chunks may run on several threads at once, so the counters are atomic; a double run then
      // shows as 2 instead of being lost in a race.
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
      std::atomic<int> badBounds{0};
      parallelFor(n, chunk, [&](Index begin, Index end) {
        if (begin % size != 0 || end != std::min(n, begin + size)) ++badBounds;
        for (Index i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
      });
      EXPECT_EQ(badBounds.load(), 0) << threads << " threads, n " << n << ", chunk " << size;
      for (Index i = 0; i < n; ++i) {
        ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << threads << " threads, n " << n << ", index " << i;
      }
    }
  }
}

TEST(ParallelFor, SpreadsOverLowPriorityWorkersOnlyWhenAskedForMoreThanOneThread) {
  for (const Index threads : {1, 4}) {
    ThreadCount count(threads);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    bool workersLowered = true;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> workerRan{false};
    parallelFor(64, 1, [&](Index, Index) {
      const bool onWorker = std::this_thread::get_id() != caller;
      if (onWorker) workerRan = true;
      // The caller sleeps in its chunks until a worker has run one (idle
      // priority workers may wait long for a CPU on a busy machine).
      const auto deadline = Clock::now() + 5s;
      do {
        std::this_thread::sleep_for(1ms);
      } while (threads > 1 && !onWorker && !workerRan && Clock::now() < deadline);
      const bool lowered = platform::callingThreadAtIdlePriority();
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(std::this_thread::get_id());
      if (onWorker && !lowered) workersLowered = false;
    });
    if (threads == 1) {
      EXPECT_EQ(seen, std::set<std::thread::id>{caller});
    } else {
      EXPECT_GT(seen.size(), 1u);
      EXPECT_LE(seen.size(), 4u);
      EXPECT_TRUE(seen.count(caller)) << "the caller takes part";
      EXPECT_TRUE(workersLowered);
    }
  }
}

// Three analyses at once, each with a parallelFor nested in its chunks: no
// deadlock, every sum right, and every chunk, on whichever thread, sees the
// control of the analysis it belongs to.
TEST(ParallelFor, ConcurrentAndNestedCallsSeeTheirCallersControl) {
  ThreadCount count(4);
  constexpr int kCallers = 3;
  // Sized once before the threads start, so the addresses compared inside the chunks stay valid.
  std::vector<AnalysisControl> controls(kCallers);
  std::vector<long long> sums(kCallers, 0);
  std::atomic<int> wrongControl{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      AnalysisControlScope scope(controls[static_cast<std::size_t>(c)]);
      // Each outer chunk writes only its own slot, and each inner chunk its own slot of inner, so
      // the sums need no lock and are added up after the call returns.
      std::vector<long long> partial(16, 0);
      parallelFor(16, 1, [&](Index outer, Index) {
        std::vector<long long> inner(10, 0);
        parallelFor(100, 10, [&](Index begin, Index end) {
          // An inner chunk may run on a worker that has just served another caller, so the control
          // has to follow the call and not the thread.
          if (currentAnalysisControl() != &controls[static_cast<std::size_t>(c)]) ++wrongControl;
          for (Index i = begin; i < end; ++i) inner[static_cast<std::size_t>(begin / 10)] += i + outer;
        });
        for (const long long v : inner) partial[static_cast<std::size_t>(outer)] += v;
      });
      for (const long long v : partial) sums[static_cast<std::size_t>(c)] += v;
    });
  }
  for (std::thread& t : callers) t.join();
  // Each of the 16 outer indices adds 0 + ... + 99 = 4950, and each outer index is added 100 times
  // with 0 + ... + 15 = 120, which makes 91200.
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(sums[static_cast<std::size_t>(c)], 16 * 4950 + 100 * 120);
  EXPECT_EQ(wrongControl.load(), 0);
  EXPECT_EQ(currentAnalysisControl(), nullptr) << "no control outside an analysis";
}

TEST(ParallelFor, AChunksExceptionComesOutAndThePoolStaysUsable) {
  for (const Index threads : {1, 3}) {
    ThreadCount count(threads);
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelFor(1000, 1,
                             [&](Index begin, Index) {
                               if (begin == 5) throw std::runtime_error("chunk failed");
                               busyFor(200us);
                               ++ran;
                             }),
                 std::runtime_error);
    // 999 chunks could have finished besides the failing one; the 200 microseconds of work in each
    // give the failure time to stop the rest.
    EXPECT_LT(ran.load(), 999) << "the remaining chunks are skipped";
    std::atomic<Index> total{0};
    // A further call on the same pool must still cover the whole range after the exception.
    parallelFor(100, 3, [&](Index begin, Index end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100);
  }
}

// A chunk's exception comes out on the calling thread as a fresh one of the
// same kind with the same text (not carried across threads by an
// exception_ptr, which two C++ runtimes in one server do not share).
TEST(ParallelFor, AChunksExceptionKeepsItsKindAndText) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::function<bool(const std::exception&)> sameKind;
    const char* text = nullptr; // what() must say, where the kind carries a text
  };
  const Case cases[] = {
      {"runtime", [] { throw std::runtime_error("no luck"); },
       [](const std::exception& e) { return dynamic_cast<const std::runtime_error*>(&e) != nullptr; }, "no luck"},
      {"length", [] { throw std::length_error("too long"); },
       [](const std::exception& e) { return dynamic_cast<const std::length_error*>(&e) != nullptr; }, "too long"},
      {"argument", [] { throw std::invalid_argument("bad value"); },
       [](const std::exception& e) { return dynamic_cast<const std::invalid_argument*>(&e) != nullptr; },
       "bad value"},
      {"memory", [] { throw std::bad_alloc(); },
       [](const std::exception& e) { return dynamic_cast<const std::bad_alloc*>(&e) != nullptr; }},
      {"cancel", [] { throw AnalysisCancelled(); },
       [](const std::exception& e) { return dynamic_cast<const AnalysisCancelled*>(&e) != nullptr; }},
  };
  for (const Index threads : {1, 3}) {
    ThreadCount count(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(threads) + " threads");
      std::string text;
      bool sameKind = false;
      try {
        parallelFor(64, 1, [&](Index begin, Index) {
          if (begin == 7) c.raise();
        });
      } catch (const std::exception& e) {
        sameKind = c.sameKind(e);
        text = e.what();
      }
      EXPECT_TRUE(sameKind);
      if (c.text != nullptr) {
        EXPECT_EQ(text, c.text);
      }
    }
  }
}

// A cancel from another thread is seen between chunks (and inside one, by
// throwIfCancelled on a worker) and ends the call within 50 ms.
TEST(ParallelFor, CancelFromAnotherThreadEndsTheCallSoon) {
  for (const Index threads : {1, 4}) {
    for (const bool checkInside : {false, true}) {
      ThreadCount count(threads);
      AnalysisControl control;
      AnalysisControlScope scope(control);
      // Written by the canceller without a lock, so it is read only after the join below.
      Clock::time_point cancelledAt{};
      std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        cancelledAt = Clock::now();
        control.cancel();
      });
      std::atomic<int> ran{0};
      EXPECT_THROW(parallelFor(20000, 1,
                               [&](Index, Index) {
                                 // Each chunk takes about 1 ms, so the 20000 chunks would need
                                 // about 20 s on one thread and the cancel after 30 ms falls well
                                 // inside the run.
                                 for (int step = 0; step < 4; ++step) {
                                   busyFor(250us);
                                   if (checkInside) throwIfCancelled();
                                 }
                                 ++ran;
                               }),
                   AnalysisCancelled);
      // Taken before the join, so waiting for the canceller does not count towards the measured
      // delay.
      const auto endedAt = Clock::now();
      canceller.join();
      EXPECT_LT(endedAt - cancelledAt, 50ms) << threads << " threads";
      EXPECT_LT(ran.load(), 20000);
    }
  }
  AnalysisControl cancelled;
  cancelled.cancel();
  AnalysisControlScope scope(cancelled);
  bool ran = false;
  // A control cancelled before the call must stop it before the first chunk, on the caller as
  // well.
  EXPECT_THROW(parallelFor(10, 1, [&](Index, Index) { ran = true; }), AnalysisCancelled);
  EXPECT_FALSE(ran);
}

// Counts the CPU time of all threads of the process, so a spinning worker shows up while the
// calling thread sleeps.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

TEST(ParallelFor, IdleWorkersSleep) {
  ThreadCount count(8);
  // Gets the workers going first; otherwise there might be none to observe.
  parallelFor(64, 1, [](Index, Index) { busyFor(200us); });
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(300ms);
  // One worker spinning through the 300 ms would add about 0.3 s, ten times the limit.
  EXPECT_LT(processCpuSeconds() - before, 0.03) << "a spinning worker burns a core";
}

TEST(ParallelFor, ExitWhileWorkersAreBusyEndsCleanly) {
  // Under a processor emulator (VELTRA_TEST_EMULATED set) the program cannot
  // start itself again, its file being foreign to the machine: the child is
  // forked as it stands instead, before any worker exists.
  ::testing::FLAGS_gtest_death_test_style = std::getenv("VELTRA_TEST_EMULATED") ? "fast" : "threadsafe";
  EXPECT_EXIT(
      {
        setAnalysisThreadCount(4);
        std::thread analysis([] { parallelFor(1 << 20, 1, [](Index, Index) { busyFor(1000us); }); });
        analysis.detach();
        std::this_thread::sleep_for(50ms);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(AnalysisThreads, CountFromTheSettingOrTheCpus) {
  const std::vector<std::tuple<const char*, Index, Index>> cases = {
      {nullptr, 15, 14}, {"", 15, 14},   {"1", 15, 1},   {"8", 2, 8},     {"0", 15, 14},
      {"-2", 4, 4},      {"abc", 15, 14}, {"3x", 15, 14}, {nullptr, 1, 1}, {nullptr, 2, 2},
      {nullptr, 4, 4},   {nullptr, 5, 4}, {nullptr, 0, 1},
  };
  for (const auto& [setting, cpus, expected] : cases) {
    EXPECT_EQ(detail::threadCountFor(setting, cpus), expected) << (setting ? setting : "unset") << ", " << cpus;
  }
  setAnalysisThreadCount(5);
  EXPECT_EQ(analysisThreadCount(), 5);
  setAnalysisThreadCount(0);
  EXPECT_EQ(analysisThreadCount(), detail::threadCountFor(std::getenv("VELTRA_ANALYSIS_THREADS"),
                                                          static_cast<Index>(platform::usableCpuCount())));
}

TEST(ProgressStep, MovesTheControlMonotonicallyFromItsStartToItsEnd) {
  ThreadCount count(4);
  AnalysisControl control;
  {
    AnalysisControlScope scope(control);
    std::vector<float> seen;
    {
      // The control takes the start value at once, before any work is added.
      ProgressStep step(0.25f, 0.75f, 1000);
      EXPECT_FLOAT_EQ(control.progress(), 0.25f);
      // Each of the 100 chunks adds 10 of 1000 units, from whichever thread runs it, and so moves
      // the control by 0.005 of the 0.5 span.
      parallelFor(1000, 10, [&](Index begin, Index end) { step.add(end - begin); });
      EXPECT_FLOAT_EQ(control.progress(), 0.75f);
      ProgressStep inner(0.1f, 0.2f, 10); // behind the control: it never goes back
      inner.add(10);
      EXPECT_FLOAT_EQ(control.progress(), 0.75f);
    }
    {
      ProgressStep last(0.75f, 1.0f, 3);
      last.add(1);
      EXPECT_NEAR(control.progress(), 0.75f + 0.25f / 3.0f, 1e-6);
    }
    // Only one of three units was added, about 0.833; leaving the block ends the step, which
    // brings the control to its end value.
    EXPECT_FLOAT_EQ(control.progress(), 1.0f);
  }
  ProgressStep without(0.0f, 1.0f, 10); // no control: nothing to report to
  without.add(5);
}

} // namespace
} // namespace veltra::algorithm
