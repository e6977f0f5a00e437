#pragma once
// Timing a client's whole analysis, from the source buffer to the published
// model, for the benchmarks.
#include "bench/support/Figures.hpp"
#include "bench/support/MemoryBuffer.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace veltra::bench {

// The median over `repeats` analyses, each by a fresh client whose
// parameters `configure` sets after the source. A failed analysis leaves
// its message in `failure`.
template <class Client, class Configure>
double timeClient(const std::shared_ptr<MemoryBuffer>& source, Index sourceParam, int repeats, Configure configure,
                  std::string& failure) {
  std::vector<double> seconds;
  for (int r = 0; r < repeats; ++r) {
    client::ParameterSet params(Client::descriptors());
    params.setBuffer(sourceParam, source);
    configure(params);
    Client client(params);
    const auto begin = std::chrono::steady_clock::now();
    const client::Result result = client.analyze(params);
    seconds.push_back(secondsSince(begin));
    if (!result.ok()) failure = "analysis failed: " + result.message();
  }
  return median(seconds);
}

} // namespace veltra::bench
