#pragma once
// The number of edges of every frame of a graph that is not stored, only
// decided pair by pair (the Play and Grain models decide their edges from the
// frame distances and the threshold at hand).
//
// Non-real-time: T^2 decisions, columns spread over the analysis threads in
// chunks fixed by T, each chunk writing its own columns, so the counts are
// the same for any thread count. About a millisecond per chunk.
#include "algorithm/Parallel.hpp"
#include "algorithm/Types.hpp"

#include <algorithm>

namespace veltra::client {

// counts[j] = number of frames i in [0, frames) with joined(i, j), j itself
// included when it is joined to itself. Then, per column j,
// perColumn(j, counts[j]) in the same chunk (a cheap O(T) fact of the same
// column rides along).
template <class Joined, class PerColumn>
void countEdges(algorithm::Index frames, const Joined& joined, const PerColumn& perColumn) {
  using algorithm::Index;
  const Index columnsPerChunk = std::max<Index>(1, (1 << 20) / std::max<Index>(frames, 1));
  algorithm::parallelFor(frames, columnsPerChunk, [&](Index begin, Index end) {
    for (Index j = begin; j < end; ++j) {
      Index count = 0;
      for (Index i = 0; i < frames; ++i) count += joined(i, j) ? 1 : 0;
      perColumn(j, count);
    }
  });
}

} // namespace veltra::client
