#pragma once
// The one net around an analysis: whatever it throws becomes an error
// result, so that nothing thrown reaches the server. The clients' analyses
// run inside it (clients/AnalysisSupport), and the framework runs every
// client's analyze inside it too, with a plain out-of-memory text.
#include "algorithm/Parallel.hpp"
#include "platform/FloatMode.hpp"
#include "parameters/Result.hpp"

#include <exception>
#include <new>
#include <string>

namespace veltra::client {

// Runs `analysis` (returning a Result). Running out of memory gives the error
// `outOfMemoryMessage()` words; a cancel of the analysis's control
// (AnalysisCancelled) the error "Analysis cancelled", which whoever cancelled
// knows by its control; any other exception "Analysis failed: " and its
// text. Never throws: if even the message cannot be made, a short literal
// error is returned.
template <class Analysis, class OutOfMemoryMessage>
Result guardAnalysis(Analysis&& analysis, OutOfMemoryMessage&& outOfMemoryMessage) noexcept {
  // The server's threads flush subnormals to zero; an analysis keeps them,
  // so that its model is the one any other thread would make.
  const platform::SubnormalsKept ieeeArithmetic;
  try {
    return analysis();
  } catch (const algorithm::AnalysisCancelled&) {
    try {
      return Result::error("Analysis cancelled");
    } catch (...) {
    }
  } catch (const std::bad_alloc&) {
    try {
      return Result::error(outOfMemoryMessage());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      return Result::error(std::string("Analysis failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return Result::error("Analysis failed for an unknown reason");
    } catch (...) {
    }
  }
  return Result::error("Out of memory"); // short enough not to allocate
}

} // namespace veltra::client
