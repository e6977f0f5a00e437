#include "algorithm/Parallel.hpp"

#include "platform/FloatMode.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltra::algorithm {

namespace {
thread_local AnalysisControl* tCurrentControl = nullptr;
}

void AnalysisControl::reportProgress(float fraction) noexcept {
  fraction = std::clamp(fraction, 0.0f, 1.0f);
  float seen = mProgress.load(std::memory_order_relaxed);
  while (seen < fraction && !mProgress.compare_exchange_weak(seen, fraction, std::memory_order_relaxed)) {
  }
}

AnalysisControlScope::AnalysisControlScope(AnalysisControl& control) noexcept : mPrevious(tCurrentControl) {
  tCurrentControl = &control;
}

AnalysisControlScope::~AnalysisControlScope() { tCurrentControl = mPrevious; }

AnalysisControl* currentAnalysisControl() noexcept { return tCurrentControl; }

void throwIfCancelled() {
  if (tCurrentControl != nullptr && tCurrentControl->cancelled()) throw AnalysisCancelled();
}

ProgressStep::ProgressStep(float from, float to, Index total) noexcept
    : mControl(tCurrentControl), mFrom(from), mTo(to), mTotal(std::max<Index>(total, 1)),
      mReportEvery(std::max<Index>(mTotal / 512, 1)), mExceptionsAtStart(std::uncaught_exceptions()) {
  if (mControl != nullptr) mControl->reportProgress(from);
}

void ProgressStep::add(Index units) noexcept {
  if (mControl == nullptr || units <= 0) return;
  const Index before = mDone.fetch_add(units, std::memory_order_relaxed);
  const Index after = before + units;
  if (before / mReportEvery == after / mReportEvery) return;
  const double share = std::min(1.0, static_cast<double>(after) / static_cast<double>(mTotal));
  mControl->reportProgress(mFrom + static_cast<float>(share) * (mTo - mFrom));
}

ProgressStep::~ProgressStep() {
  // A step that ends by an exception (a cancel, an error) is not done.
  if (mControl != nullptr && std::uncaught_exceptions() <= mExceptionsAtStart) mControl->reportProgress(mTo);
}

namespace detail {

constexpr Index kAllCpusUpTo = 4;

Index threadCountFor(const char* setting, Index cpus) {
  if (setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(setting, &end, 10);
    if (*end == '\0' && value >= 1) return static_cast<Index>(std::min<long long>(value, 1024));
  }
  // On a small machine every CPU works: the workers run at idle priority, so
  // the audio thread and the language keep theirs (measured on 2 CPUs: the
  // audio thread's cost per hop is the same with one worker as with none).
  // On a larger one a CPU stays free of analysis altogether.
  return cpus <= kAllCpusUpTo ? std::max<Index>(cpus, 1) : cpus - 1;
}

} // namespace detail

namespace {

Index defaultThreadCount() {
  static const Index count =
      detail::threadCountFor(std::getenv("VELTRA_ANALYSIS_THREADS"), static_cast<Index>(platform::usableCpuCount()));
  return count;
}

std::atomic<Index> gThreadCountOverride{0}; // 0: the default


// One parallelFor in flight. It lives on the caller's stack; the pool lists
// it while chunks are left to claim, and the caller returns only once no
// worker is inside it any more.
// What ended a chunk by an exception, kept as its kind and text and thrown
// again as a fresh exception on the calling thread, rather than carried
// across threads in a std::exception_ptr: a plug-in built against one C++
// runtime may be loaded into a server that brings another, and the two
// runtimes' exception records then disagree (an exception allocated by one
// and handed on by the other's exception_ptr corrupts the heap). The kinds
// an analysis step throws keep their type; anything else comes out as a
// std::runtime_error with its text.
class ChunkFailure {
public:
  bool failed() const { return mKind != Kind::None; }

  // Inside a catch handler: records the exception being handled.
  void capture() noexcept {
    try {
      throw;
    } catch (const AnalysisCancelled&) {
      mKind = Kind::Cancelled;
    } catch (const std::bad_alloc&) {
      mKind = Kind::OutOfMemory;
    } catch (const std::length_error& e) {
      record(Kind::Length, e.what());
    } catch (const std::invalid_argument& e) {
      record(Kind::InvalidArgument, e.what());
    } catch (const std::exception& e) {
      record(Kind::Runtime, e.what());
    } catch (...) {
      record(Kind::Runtime, "an analysis step failed");
    }
  }

  [[noreturn]] void rethrow() const {
    switch (mKind) {
    case Kind::Cancelled: throw AnalysisCancelled();
    case Kind::OutOfMemory: throw std::bad_alloc();
    case Kind::Length: throw std::length_error(mText);
    case Kind::InvalidArgument: throw std::invalid_argument(mText);
    case Kind::Runtime:
    case Kind::None: break;
    }
    throw std::runtime_error(mText);
  }

private:
  enum class Kind : unsigned char { None, Cancelled, OutOfMemory, Length, InvalidArgument, Runtime };

  void record(Kind kind, const char* text) noexcept {
    mKind = kind;
    try {
      mText = text;
    } catch (...) {
      mKind = Kind::OutOfMemory; // no room even for the text
    }
  }

  Kind mKind = Kind::None;
  std::string mText;
};

struct Job {
  Index count = 0;
  Index chunk = 1;
  Index chunkCount = 0;
  detail::ChunkFunction function = nullptr;
  void* body = nullptr;
  AnalysisControl* control = nullptr;
  Index workerSlots = 0; // workers that may still join

  std::atomic<Index> nextChunk{0};
  std::atomic<bool> stopped{false};
  Index workersInside = 0;          // guarded by the pool's mutex
  ChunkFailure error;               // the first one; guarded by the pool's mutex
  bool cancelled = false;           // guarded by the pool's mutex

  bool claimable() const { return workerSlots > 0 && nextChunk.load(std::memory_order_relaxed) < chunkCount; }
};

class WorkerPool {
public:
  void run(Job& job) {
    Index wake = 0;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      if (mClosed) {
        lock.unlock();
        runSerially(job);
        return;
      }
      try {
        startWorkers(static_cast<std::size_t>(job.workerSlots));
      } catch (...) {
        // No more threads to be had: those running (maybe none) will do.
      }
      if (mWorkers.empty() || mJobCount == mJobs.size()) {
        lock.unlock();
        runSerially(job);
        return;
      }
      mJobs[mJobCount++] = &job;
      wake = job.workerSlots;
    }
    // Wake no more workers than the job can take: a herd woken for a job of
    // a few chunks would only queue on the mutex.
    for (Index w = 0; w < wake; ++w) mWork.notify_one();
    takePart(job, false);
    std::unique_lock<std::mutex> lock(mMutex);
    const auto listed = std::find(mJobs.begin(), mJobs.begin() + mJobCount, &job);
    std::copy(listed + 1, mJobs.begin() + mJobCount, listed);
    --mJobCount;
    mFinished.wait(lock, [&] { return job.workersInside == 0; });
  }

  // Lets each worker end the chunk it runs, then joins them all. Later
  // calls run on their callers alone.
  void shutDown() {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mClosed = true;
      mClosing.store(true, std::memory_order_relaxed);
      workers.swap(mWorkers);
    }
    mWork.notify_all();
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }

  static void runSerially(Job& job) {
    AnalysisControl* const previous = tCurrentControl;
    tCurrentControl = job.control;
    for (Index k = 0; k < job.chunkCount; ++k) {
      if (job.control != nullptr && job.control->cancelled()) {
        job.cancelled = true;
        break;
      }
      try {
        runChunk(job, k);
      } catch (...) {
        job.error.capture();
        break;
      }
    }
    tCurrentControl = previous;
  }

private:
  static void runChunk(const Job& job, Index k) {
    const Index begin = k * job.chunk;
    job.function(job.body, begin, std::min(job.count, begin + job.chunk));
  }

  // Claims and runs chunks of `job` until none is left or it stopped, under
  // the job's control. Never throws: a chunk's exception stops the job. A
  // worker also leaves when the pool closes; the caller then runs what is
  // left.
  void takePart(Job& job, bool worker) {
    AnalysisControl* const previous = tCurrentControl;
    tCurrentControl = job.control;
    while (!job.stopped.load(std::memory_order_relaxed)) {
      if (worker && mClosing.load(std::memory_order_relaxed)) break;
      if (job.control != nullptr && job.control->cancelled()) {
        stop(job, nullptr, true);
        break;
      }
      const Index k = job.nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (k >= job.chunkCount) break;
      try {
        runChunk(job, k);
      } catch (...) {
        ChunkFailure failure;
        failure.capture();
        stop(job, &failure, false);
      }
    }
    tCurrentControl = previous;
  }

  void stop(Job& job, ChunkFailure* error, bool cancelled) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!job.error.failed() && !job.cancelled) {
      if (error != nullptr) job.error = std::move(*error);
      job.cancelled = cancelled;
    }
    job.stopped.store(true, std::memory_order_relaxed);
  }

  void startWorkers(std::size_t wanted) {
    while (mWorkers.size() < wanted) mWorkers.emplace_back([this] { work(); });
  }

  // The job that has the fewest workers among those with chunks to claim,
  // so that concurrent analyses share the workers.
  Job* pickJob() const {
    Job* best = nullptr;
    for (std::size_t j = 0; j < mJobCount; ++j) {
      Job* job = mJobs[j];
      if (job->claimable() && (best == nullptr || job->workersInside < best->workersInside)) best = job;
    }
    return best;
  }

  void work() {
    lowerToIdlePriority();
    platform::keepSubnormals(); // the mode of the thread that started it may flush them

    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      Job* job = nullptr;
      mWork.wait(lock, [&] { return mClosed || (job = pickJob()) != nullptr; });
      if (mClosed) return;
      --job->workerSlots;
      ++job->workersInside;
      lock.unlock();
      takePart(*job, true);
      lock.lock();
      if (--job->workersInside == 0) mFinished.notify_all();
    }
  }

  std::mutex mMutex;
  std::condition_variable mWork;     // a job was listed, or the pool closes
  std::condition_variable mFinished; // a worker left a job
  // Jobs in flight, nested ones included; more run on their callers alone.
  // A fixed array, so that a closed pool holds no memory.
  std::array<Job*, 64> mJobs{};
  std::size_t mJobCount = 0;
  std::vector<std::thread> mWorkers;
  bool mClosed = false;
  std::atomic<bool> mClosing{false}; // mClosed, for workers inside a job
};

// Set once the pool has closed (process exit, library unload), and in a
// child forked from a process whose pool had started.
std::atomic<bool> gPoolGone{false};
std::atomic<bool> gForkedChild{false};

// A forked child has none of the workers, yet inherits the pool's mutex and
// condition variables with their waiters counted: every parallelFor there
// runs on its caller, and the pool is never touched again, not even at exit.
void forgetPoolInChild() {
  gForkedChild.store(true, std::memory_order_relaxed);
  gPoolGone.store(true, std::memory_order_relaxed);
}

// The pool is closed at exit but never destroyed: a thread still inside a
// parallelFor then (a caller outside the pool) finds its mutex intact and
// finishes its chunks alone. A closed pool holds no memory.
union PoolHolder {
  WorkerPool pool;
  PoolHolder() : pool() { platform::callInForkedChild(&forgetPoolInChild); }
  ~PoolHolder() {
    if (!gForkedChild.load(std::memory_order_relaxed)) pool.shutDown();
    gPoolGone.store(true, std::memory_order_relaxed);
  }
};

WorkerPool& pool() {
  static PoolHolder holder; // one per library: this code is linked into each with hidden symbols
  return holder.pool;
}

} // namespace

void lowerToIdlePriority() noexcept { platform::lowerCallingThreadToIdlePriority(); }

Index analysisThreadCount() {
  const Index chosen = gThreadCountOverride.load(std::memory_order_relaxed);
  return chosen > 0 ? chosen : defaultThreadCount();
}

void setAnalysisThreadCount(Index threads) {
  gThreadCountOverride.store(std::max<Index>(threads, 0), std::memory_order_relaxed);
}

namespace detail {

void runChunks(Index count, Index chunk, ChunkFunction function, void* body) {
  throwIfCancelled();
  if (count <= 0) return;
  Job job;
  job.count = count;
  job.chunk = std::max<Index>(chunk, 1);
  job.chunkCount = (count - 1) / job.chunk + 1;
  job.function = function;
  job.body = body;
  job.control = tCurrentControl;
  job.workerSlots = std::min(analysisThreadCount(), job.chunkCount) - 1;
  if (job.workerSlots < 1 || gPoolGone.load(std::memory_order_relaxed)) {
    WorkerPool::runSerially(job);
  } else {
    pool().run(job);
  }
  if (job.error.failed()) job.error.rethrow();
  if (job.cancelled) throw AnalysisCancelled();
}

} // namespace detail
} // namespace veltra::algorithm
