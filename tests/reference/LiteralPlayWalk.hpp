#pragma once
// The graph playback walk in its plain, literal form: the reference the unit
// tests check GraphPlayModel's walk against, frame for frame and draw for
// draw, and the per-hop cost the benchmarks set beside the production walk's.
//
// Everything as the walk's rules state it: a dense 0/1 `adjacency` matrix
// rebuilt entry by entry whenever the threshold changes (or either it or the
// active one is not a number), a dense matrix of forget counts of which every
// entry is lowered by one at every hop, a candidate list made afresh at every
// jump, and the standard library's uniform distribution over std::mt19937.
// A restart that finds no frame with an edge (threshold 0) starts at the
// requested frame. Nothing here is fit for an audio thread.
#include <cstdint>
#include <random>

#include "clients/graphplay/GraphPlayModel.hpp"
#include "tests/reference/ReferenceTypes.hpp"

namespace veltra::reference {

using client::graphplay::WalkControls;

struct LiteralPlayWalk {
  LiteralPlayWalk() = default;
  // Over the T x T `distances` as given (the diagonal included), the edges
  // of `threshold`, the engine seeded with `seed`.
  LiteralPlayWalk(RealMatrix distances, double threshold, std::uint32_t seed);

  // adjacency(i, j) = 1 where distances(i, j) < threshold, else 0.
  void rebuild(double threshold);

  // One hop; returns the frame it plays.
  Index step(const WalkControls& controls);

  Index frames = 0;
  RealMatrix distances{};
  RealMatrix adjacency{};
  RealMatrix forgetMemory{};
  double activeThreshold = 0.0;
  std::int32_t currentFrame = 0;
  Index lastStartFrame = -1;
  Index runLength = 0;
  std::mt19937 rng{5489u};
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  // What the run went through, so that a test can tell it covered the
  // branches: jumps from a frame with edges, those of them that found no
  // candidate, and jump attempts from a frame without edges.
  Index jumps = 0, fallbacks = 0, edgeless = 0;
};

} // namespace veltra::reference
