#pragma once
// Analysis work spread over the plug-in library's worker threads, with
// cancellation and progress for the analysis that runs it.
//
// Results never depend on the number of threads: `parallelFor` cuts [0, n)
// into the same chunks whatever the thread count, so work that each chunk
// writes apart, or that is reduced afterwards in chunk order, gives the same
// bits with one thread or many.
//
// Non-real-time side only (analyses); nothing here is ever called from the
// audio thread.
#include "algorithm/Types.hpp"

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

namespace detail {
using ChunkFunction = void (*)(void* body, Index begin, Index end);
void runChunks(Index count, Index chunk, ChunkFunction function, void* body);
} // namespace detail

// Calls body(begin, end) once for each chunk [k * chunk, min((k + 1) * chunk,
// count)) of [0, count). Chunks may run at the same time on the library's
// worker threads and in any order; the calling thread takes part, so the
// call makes progress even when every worker is busy, and several threads
// may call it at once. Returns when every chunk has run. Throws
// AnalysisCancelled (checked between chunks) when the caller's analysis is
// cancelled, or the first exception a chunk threw; the remaining chunks are
// then skipped.
template <class Body>
void parallelFor(Index count, Index chunk, Body&& body) {
  detail::runChunks(
      count, chunk,
      [](void* object, Index begin, Index end) { (*static_cast<std::remove_reference_t<Body>*>(object))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

} // namespace veltra::algorithm
