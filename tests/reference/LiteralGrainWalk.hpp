#pragma once
// The granular walk in its plain, literal form: the reference the unit tests
// check GraphGrainModel's walk against (frames, spectra, engine and memory,
// hop for hop) and the per-hop cost the benchmarks set beside the production
// walk's.
//
// Everything as the walk's rules state it: dense T x T `adjacency`,
// `transitionMask` and `forgetMemory` of doubles, the mask built from the
// barred frames and labels entry by entry, every counter decremented at every
// hop, the edges rebuilt whenever the threshold changes, and the candidates
// sorted by (distance, frame) with std::sort in a list made afresh. The
// uniform draw is std::uniform_real_distribution<double> over std::mt19937.
// A jump when no frame has an edge stays on the requested frame. Nothing here
// is fit for an audio thread.
#include <array>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "clients/graphgrain/RTPGHI.hpp"
#include "tests/reference/ReferenceTypes.hpp"

namespace veltra::reference {

// The frames a transient barrier bars, one flag per frame: for every change
// frame p, frames max(p - 2, 0) .. min(p + 3, T - 1) - 1.
std::vector<std::uint8_t> literalBarredFrames(const std::vector<Index>& changeFrames, Index frames);

struct LiteralGrainWalk {
  Index T = 0, W = 0, H = 0, F = 0, B = 0;
  ComplexRowMatrix spectrogram{};
  RealRowMatrix magnitudes{};
  RealMatrix distances{}, adjacency{}, transitionMask{}, forgetMemory{};
  std::vector<std::int64_t> labels{};
  Index currentFrame = 0;
  Index lastStartFrame = -1;
  double activeThreshold = 0.0;
  std::mt19937 rng{5489u};
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  client::graphgrain::RTPGHIState rtpghi{};
  // How often each path was taken, to show that a run exercised them all.
  Index jumps = 0, deadEnds = 0, lonelyFrames = 0, draws = 0;

  LiteralGrainWalk() = default;
  // T x B spectrogram and magnitudes of an analysis with window W, hop H and
  // FFT size F; T x T distances (the diagonal is set to 0); a label and a
  // barred flag per frame; the engine seeded with `seed`.
  LiteralGrainWalk(ComplexRowMatrix spectrogram, RealRowMatrix magnitudes, RealMatrix distances, Index W, Index H,
                   Index F, double threshold, std::vector<std::int64_t> labels,
                   const std::vector<std::uint8_t>& barred, std::uint32_t seed);

  void rebuildAdjacency(double threshold);

  // One hop: the spectrum of the frame reached into `spectrum` (B values),
  // its index and label into `report`; returns the label.
  std::int64_t step(std::complex<double>* spectrum, double start, double threshold, Index forgetfulness,
                    double randomness, Index phase, std::array<double, 2>& report);

  Index chooseNext(double randomness);
};

} // namespace veltra::reference
