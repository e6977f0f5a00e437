/*
 * Walks over the frames of a recording along a graph whose edges join frames that are close, share
 * a label and are not barred. The constructor builds the mask before the adjacency that depends on
 * it. Each step refreshes the graph if the threshold moved, ages the forget counters, then either
 * jumps to a new start frame or lets chooseNext pick a neighbour, and finally writes that frame's
 * spectrum.
 */
#include "tests/reference/LiteralGrainWalk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veltra::reference {

std::vector<std::uint8_t> literalBarredFrames(const std::vector<Index>& changeFrames, Index frames) {
  std::vector<std::uint8_t> barred(static_cast<std::size_t>(frames), 0);
  for (const Index p : changeFrames) {
    // A change at frame 10 bars frames 8 to 12. The upper bound is exclusive and capped at frames
    // - 1, so the last frame is never barred.
    const Index lo = std::max<Index>(p - 2, 0);
    const Index hi = std::min<Index>(p + 3, frames - 1);
    for (Index t = lo; t < hi; ++t) barred[static_cast<std::size_t>(t)] = 1;
  }
  return barred;
}

LiteralGrainWalk::LiteralGrainWalk(ComplexRowMatrix spectrogram_, RealRowMatrix magnitudes_, RealMatrix distances_,
                                   Index W_, Index H_, Index F_, double threshold,
                                   std::vector<std::int64_t> labels_, const std::vector<std::uint8_t>& barred,
                                   std::uint32_t seed)
    : T(distances_.rows()), W(W_), H(H_), F(F_), B(F_ / 2 + 1), spectrogram(std::move(spectrogram_)),
      magnitudes(std::move(magnitudes_)), distances(std::move(distances_)), labels(std::move(labels_)),
      activeThreshold(threshold), rng(seed) {
  for (Index i = 0; i < T; ++i) distances(i, i) = 0.0;
  transitionMask = RealMatrix::Ones(T, T);
  for (Index t = 0; t < T; ++t) {
    if (!barred[static_cast<std::size_t>(t)]) continue;
    transitionMask.row(t).setZero();
    transitionMask.col(t).setZero();
  }
  for (Index j = 0; j < T; ++j)
    for (Index k = 0; k < T; ++k)
      if (labels[static_cast<std::size_t>(j)] != labels[static_cast<std::size_t>(k)]) transitionMask(j, k) = 0.0;
  rebuildAdjacency(threshold);
  forgetMemory = RealMatrix::Zero(T, T);
  rtpghi.reset(F);
}

void LiteralGrainWalk::rebuildAdjacency(double threshold) {
  adjacency.resize(T, T);
  for (Index j = 0; j < T; ++j)
    for (Index i = 0; i < T; ++i)
      adjacency(i, j) = (distances(i, j) < threshold ? 1.0 : 0.0) * transitionMask(i, j);
}

std::int64_t LiteralGrainWalk::step(std::complex<double>* spectrum, double start, double threshold,
                                    Index forgetfulness, double randomness, Index phase,
                                    std::array<double, 2>& report) {
  // A NaN threshold rebuilds on every hop, and since no distance compares below NaN the graph then
  // has no edges.
  if (threshold != activeThreshold || std::isnan(threshold) || std::isnan(activeThreshold)) {
    rebuildAdjacency(threshold);
    activeThreshold = threshold;
  }
  // Ageing comes before the choice, so a counter set to 3 blocks its edge on the next two hops and
  // frees it on the third.
  for (Index j = 0; j < T; ++j)
    for (Index i = 0; i < T; ++i) forgetMemory(i, j) = std::max(forgetMemory(i, j) - 1.0, 0.0);

  const Index s = std::lrint(static_cast<double>(T - 1) * start);
  if (s == lastStartFrame) {
    const Index n = chooseNext(randomness);
    forgetMemory(currentFrame, n) = static_cast<double>(forgetfulness);
    currentFrame = n;
  } else {
    ++jumps;
    lastStartFrame = s;
    currentFrame = s;
    Index visited = 0;
    // Looks forward from the start frame, wrapping at the end, for a frame with an edge; the visit
    // count ends the search after one full round.
    while (adjacency.col(currentFrame).sum() == 0.0 && visited < T) {
      currentFrame = (currentFrame + 1) % T;
      ++visited;
    }
    if (visited == T) currentFrame = s; // no frame has an edge
  }

  if (phase < 1) {
    for (Index k = 0; k < B; ++k) spectrum[k] = spectrogram(currentFrame, k);
  } else {
    rtpghi.frame(magnitudes.row(currentFrame).data(), 1, spectrum, W, F, H, 1e-5);
  }
  const std::int64_t label = labels[static_cast<std::size_t>(currentFrame)];
  report[0] = static_cast<double>(currentFrame);
  report[1] = static_cast<double>(label);
  return label;
}

Index LiteralGrainWalk::chooseNext(double randomness) {
  const Index c0 = currentFrame;
  // The sum includes the frame's edge to itself, so with a positive threshold an unbarred frame
  // without neighbours still passes this test and ends as a lonely frame, going to frame 0.
  const double e = adjacency.col(c0).sum();
  if (e > 0) {
    std::vector<std::pair<double, Index>> candidates;
    for (Index j = 0; j < T; ++j)
      if (j != c0 && adjacency(c0, j) > 0 && forgetMemory(c0, j) <= 0) candidates.push_back({distances(c0, j), j});
    const auto m = static_cast<Index>(candidates.size());
    if (m == 0) {
      ++lonelyFrames;
      return 0;
    }
    std::sort(candidates.begin(), candidates.end());
    if (randomness == 0.0) return candidates[0].second;
    // Randomness sets how many of the nearest candidates compete: 20 candidates at 0.1 give d = 2,
    // and u = 0.7 picks position 1. When d rounds to 0 the nearest wins, but a number is still
    // drawn; only a randomness of exactly 0 leaves the engine untouched.
    const Index d = std::lrint(static_cast<double>(m) * randomness);
    const double u = uniform(rng);
    ++draws;
    const auto position = d == 0 ? Index{0} : static_cast<Index>(std::floor(u * static_cast<double>(d)));
    return candidates[static_cast<std::size_t>(position)].second;
  }
  ++deadEnds;
  // Without edges the walk forgets this frame's history and moves to the next frame with the same
  // label, wrapping round, or to frame 0 if there is none.
  for (Index j = 0; j < T; ++j) forgetMemory(c0, j) = 0.0;
  for (Index k = 1; k < T; ++k) {
    const Index j = (c0 + k) % T;
    if (labels[static_cast<std::size_t>(j)] == labels[static_cast<std::size_t>(c0)]) return j;
  }
  return 0;
}

} // namespace veltra::reference
