#include "algorithm/Parallel.hpp"

#include <algorithm>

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

namespace detail {

// Serial for now: the chunks in order on the calling thread.
void runChunks(Index count, Index chunk, ChunkFunction function, void* body) {
  if (chunk < 1) chunk = 1;
  for (Index begin = 0; begin < count; begin += chunk) {
    throwIfCancelled();
    function(body, begin, std::min(count, begin + chunk));
  }
}

} // namespace detail
} // namespace veltra::algorithm
