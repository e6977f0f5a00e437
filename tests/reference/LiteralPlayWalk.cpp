/*
 * Walks a graph whose edges join frames closer than a threshold. Each hop refreshes the edges if
 * needed, ages the forget counts, then restarts, runs on or jumps; a jump bars its own transition
 * for a while.
 */
#include "tests/reference/LiteralPlayWalk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace veltra::reference {

// The frame count is read before the matrix is moved from, and sizes the forget counts.
LiteralPlayWalk::LiteralPlayWalk(RealMatrix d, double threshold, std::uint32_t seed)
    : frames(d.rows()), distances(std::move(d)), forgetMemory(RealMatrix::Zero(frames, frames)), rng(seed) {
  rebuild(threshold);
}

void LiteralPlayWalk::rebuild(double threshold) {
  adjacency.resize(frames, frames);
  for (Index j = 0; j < frames; ++j) {
    for (Index i = 0; i < frames; ++i) adjacency(i, j) = distances(i, j) < threshold ? 1.0 : 0.0;
  }
  activeThreshold = threshold;
}

Index LiteralPlayWalk::step(const WalkControls& w) {
  const Index T = frames;
  // Threshold.
  if (w.threshold != activeThreshold || std::isnan(w.threshold) || std::isnan(activeThreshold)) {
    rebuild(w.threshold);
  }
  // Forgetting.
  for (Index j = 0; j < T; ++j) {
    // Ageing comes before this hop's own entry is written: a count of 3 bars the transition for
    // two hops and frees it on the third.
    for (Index i = 0; i < T; ++i) forgetMemory(i, j) = std::max(forgetMemory(i, j) - 1.0, 0.0);
  }
  const Index s = std::lrint(static_cast<double>(T - 1) * w.start);
  if (s != lastStartFrame) {
    // Restart at s, or at the first frame from s on whose column has an edge.
    lastStartFrame = s;
    currentFrame = static_cast<std::int32_t>(s);
    for (Index k = 0; k < T; ++k) {
      const Index f = (s + k) % T;
      if (adjacency.col(f).sum() > 0.0) {
        currentFrame = static_cast<std::int32_t>(f);
        break;
      }
    }
    runLength = 0;
  } else if (runLength < w.minDur) {
    // Run on.
    currentFrame = static_cast<std::int32_t>((currentFrame + 1) % T);
    ++runLength;
  } else {
    // Jump.
    const Index c = currentFrame;
    const auto n = static_cast<Index>(adjacency.col(c).sum());
    if (n >= 1) {
      std::vector<Index> candidates;
      for (Index j = 0; j < T; ++j) {
        if (std::abs(j - c) > w.minDist && adjacency(c, j) > 0.0 && forgetMemory(c, j) <= 0.0) {
          candidates.push_back(j);
        }
      }
      // Drawn even when there are no candidates, so each jump from a frame with edges uses exactly
      // one draw.
      const double u = uniform(rng);
      const auto k = static_cast<double>(candidates.size());
      // Three candidates and u = 0.7 give floor(2.1), the last one.
      currentFrame = static_cast<std::int32_t>(
          candidates.empty() ? 0 : candidates[static_cast<std::size_t>(std::floor(u * k))]);
      if (candidates.empty()) ++fallbacks;
      runLength = 0;
      ++jumps;
    } else {
      ++edgeless;
    }
    // Reached without edges, or when the fallback to frame 0 lands on c itself; stepping on keeps
    // the walk moving.
    if (currentFrame == c) currentFrame = static_cast<std::int32_t>((c + 1) % T);
    forgetMemory(c, currentFrame) = static_cast<double>(w.forget);
  }
  return currentFrame;
}

} // namespace veltra::reference
