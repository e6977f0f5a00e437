#pragma once
// Analysis work spread over the plug-in library's worker threads, with
// cancellation and progress for the analysis that runs it.
//
// Results never depend on the number of threads: `parallelFor` cuts [0, n)
// into the same chunks whatever the thread count, so work that each chunk
// writes apart, or that is reduced afterwards in chunk order, gives the same
// bits with one thread or many.
//
// The worker pool. Each plug-in library has its own (this code is linked
// into each one with hidden symbols), started at the first parallel call.
// An analysis runs on N threads: the calling thread and N - 1 workers. N is
// `VELTRA_ANALYSIS_THREADS` from the environment when it holds a whole
// number of 1 or more, else the CPUs the process may run on (its affinity,
// see platform/System.hpp): all of them up to 4, one less above. With N = 1 no worker is
// started and every chunk runs on the caller, in order. Workers run at the
// lowest priority an unprivileged thread can take (Linux SCHED_IDLE, else
// nice 19; macOS background QoS; Windows idle priority) and
// sleep on a condition variable when there is nothing to do; they only ever
// run chunks, so they touch nothing of the server. Process exit or unloading
// the library stops them once the chunk each one runs has ended; a call
// after that runs its chunks on the caller.
//
// Non-real-time side only (analyses); nothing here is ever called from the
// audio thread.
#include "algorithm/Types.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>

namespace veltra::algorithm {

// Cancellation and progress of one analysis, shared between the thread that
// runs it and the threads that watch it. Every member is lock-free and may be
// called from any thread.
class AnalysisControl {
public:
  void cancel() noexcept { mCancelled.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return mCancelled.load(std::memory_order_relaxed); }

  // The fraction of the analysis done, from 0 to 1; it never goes back.
  float progress() const noexcept { return mProgress.load(std::memory_order_relaxed); }
  void reportProgress(float fraction) noexcept;

private:
  std::atomic<bool> mCancelled{false};
  std::atomic<float> mProgress{0.0f};
};

// Thrown out of an analysis step whose control was cancelled.
struct AnalysisCancelled : std::exception {
  const char* what() const noexcept override { return "analysis cancelled"; }
};

// While it lives, `control` belongs to the analysis that the constructing
// thread runs: `parallelFor` and `throwIfCancelled` on that thread consult it.
class AnalysisControlScope {
public:
  explicit AnalysisControlScope(AnalysisControl& control) noexcept;
  ~AnalysisControlScope();
  AnalysisControlScope(const AnalysisControlScope&) = delete;
  AnalysisControlScope& operator=(const AnalysisControlScope&) = delete;

private:
  AnalysisControl* mPrevious = nullptr;
};

// The control of the analysis that the calling thread runs, or null.
AnalysisControl* currentAnalysisControl() noexcept;

// Throws AnalysisCancelled when the calling thread's analysis was cancelled.
void throwIfCancelled();

// Lowers the calling thread to the lowest priority an unprivileged thread
// may take (platform::lowerCallingThreadToIdlePriority). For the library's
// own analysis threads.
void lowerToIdlePriority() noexcept;

// The number of threads, the caller included, that run one parallelFor.
Index analysisThreadCount();

// Tests and benchmarks: makes later calls run on `threads` threads, caller
// included (workers are started as needed); 0 returns to the count the
// environment or the CPUs give. Results do not change with it.
void setAnalysisThreadCount(Index threads);

// Advances the current analysis's progress from `from` to `to` as the work
// of one step, `total` units of it, gets done; any thread may add the units
// it has done. Without a current control (the constructing thread's) it
// does nothing. Progress is reported at most every 1/512 of the step, so
// counting often costs an atomic addition.
class ProgressStep {
public:
  ProgressStep(float from, float to, Index total) noexcept;
  void add(Index units) noexcept;
  ~ProgressStep(); // reports `to`, unless the step ends by an exception
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

private:
  AnalysisControl* mControl = nullptr;
  float mFrom = 0.0f;
  float mTo = 0.0f;
  Index mTotal = 1;
  Index mReportEvery = 1;
  std::atomic<Index> mDone{0};
  int mExceptionsAtStart = 0;
};

namespace detail {
// The thread count `VELTRA_ANALYSIS_THREADS` = `setting` (null when unset)
// gives on a process that may run on `cpus` CPUs.
Index threadCountFor(const char* setting, Index cpus);

using ChunkFunction = void (*)(void* body, Index begin, Index end);
void runChunks(Index count, Index chunk, ChunkFunction function, void* body);
} // namespace detail

// Calls body(begin, end) once for each chunk [k * chunk, min((k + 1) * chunk,
// count)) of [0, count). Chunks may run at the same time on the library's
// worker threads and in any order; the calling thread takes part, so the
// call makes progress even when every worker is busy, and several threads
// may call it at once. A chunk may call parallelFor itself (nested calls
// take part in their own chunks, so they cannot deadlock). Inside a chunk,
// on whatever thread, currentAnalysisControl() is the caller's. Returns when
// every chunk has run. Throws AnalysisCancelled (checked between chunks)
// when the caller's analysis is cancelled, or the first exception a chunk
// threw; the remaining chunks are then skipped. Keep chunks to a few
// milliseconds of work, so that a cancel is seen soon.
template <class Body>
void parallelFor(Index count, Index chunk, Body&& body) {
  detail::runChunks(
      count, chunk,
      [](void* object, Index begin, Index end) { (*static_cast<std::remove_reference_t<Body>*>(object))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Writes `value` to data[0, count) on the analysis threads, so that the
// pages of a large array are touched (made resident) in parallel too.
template <class T>
void parallelFill(T* data, Index count, const T& value) {
  constexpr Index kBytesPerChunk = Index{1} << 20;
  parallelFor(count, std::max<Index>(1, kBytesPerChunk / static_cast<Index>(sizeof(T))),
              [&](Index begin, Index end) { std::fill(data + begin, data + end, value); });
}

} // namespace veltra::algorithm
