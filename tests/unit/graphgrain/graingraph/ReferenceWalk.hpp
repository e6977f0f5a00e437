/*
 * Construction copies the analysis, bars transitions and thresholds the distances; after that each
 * hop ages the memory, moves the current frame and writes a spectrum for it. A changed start
 * position jumps, an unchanged one asks `chooseNext` for a successor. Frame, memory, generator and
 * phase state carry over between hops, so a comparison needs the same parameters in the same order
 * on both sides.
 */
#pragma once
// The granular walk written plainly, for comparison with GraphGrainModel:
// dense T x T `adjacency`, `transitionMask` and `forgetMemory` of doubles, the
// mask built from the change frames and labels entry by entry, every counter
// decremented at every hop, the edges rebuilt whenever the threshold changes,
// and the candidates sorted by (distance, frame) with std::sort. The uniform
// draw is std::uniform_real_distribution<double> over std::mt19937.
#include "algorithm/Types.hpp"
#include "clients/graphgrain/RTPGHI.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace veltra::client::graphgrain::testing {

using algorithm::ComplexRowMatrix;
using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealRowMatrix;

struct ReferenceWalk {
  Index T = 0, W = 0, H = 0, F = 0, B = 0;
  ComplexRowMatrix spectrogram;
  RealRowMatrix magnitudes;
  RealMatrix distances, adjacency, transitionMask, forgetMemory;
  std::vector<std::int64_t> labels;
  Index currentFrame = 0;
  // No start position in [0, 1] rounds to -1, so the first hop jumps.
  Index lastStartFrame = -1;
  double activeThreshold = 0.0;
  std::mt19937 rng;
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  RTPGHIState rtpghi;
  // How often each path was taken, to show that a run exercised them all.
  Index jumps = 0, deadEnds = 0, lonelyFrames = 0, draws = 0;

  ReferenceWalk(const ComplexRowMatrix& spectrogram_, const RealRowMatrix& magnitudes_,
                const RealMatrix& distances_, Index W_, Index H_, Index F_, double threshold,
                const std::vector<std::int64_t>& labels_, const std::vector<Index>& changeFrames,
                std::uint32_t seed)
      : T(distances_.rows()), W(W_), H(H_), F(F_), B(F_ / 2 + 1), spectrogram(spectrogram_),
        magnitudes(magnitudes_), distances(distances_), labels(labels_), activeThreshold(threshold),
        rng(seed) {
    // For a positive threshold this gives each unbarred frame an edge to itself, which counts in
    // the column sums below.
    for (Index i = 0; i < T; ++i) distances(i, i) = 0.0;
    transitionMask = RealMatrix::Ones(T, T);
    for (Index p : changeFrames) {
      const Index lo = std::max<Index>(p - 2, 0);
      // For p = 10 and T = 100 this bars frames 8 to 12. The cap at T - 1 with an exclusive bound
      // means the last frame's own row and column are not barred here.
      const Index hi = std::min<Index>(p + 3, T - 1);
      for (Index r = lo; r < hi; ++r)
        for (Index c = 0; c < T; ++c) transitionMask(r, c) = 0.0;
      for (Index c = lo; c < hi; ++c)
        for (Index r = 0; r < T; ++r) transitionMask(r, c) = 0.0;
    }
    for (Index j = 0; j < T; ++j)
      for (Index k = 0; k < T; ++k)
        if (labels[j] != labels[k]) {
          transitionMask(j, k) = 0.0;
          transitionMask(k, j) = 0.0;
        }
    rebuildAdjacency(threshold);
    forgetMemory = RealMatrix::Zero(T, T);
    rtpghi.reset(F);
  }

  void rebuildAdjacency(double threshold) {
    adjacency.resize(T, T);
    for (Index i = 0; i < T; ++i)
      for (Index j = 0; j < T; ++j)
        adjacency(i, j) = (distances(i, j) < threshold ? 1.0 : 0.0) * transitionMask(i, j);
  }

  std::int64_t step(std::complex<double>* spectrum, double start, double threshold, Index forgetfulness,
                    double randomness, Index phase, std::array<double, 2>& report) {
    // NaN never compares equal, so a NaN threshold rebuilds at every hop and yields no edges.
    if (threshold != activeThreshold || std::isnan(threshold) || std::isnan(activeThreshold)) {
      rebuildAdjacency(threshold);
      activeThreshold = threshold;
    }
    // Ageing comes before the choice: a transition stored with 3 is barred for the next two hops
    // and free on the third, and one stored with 1 is free at once.
    for (Index i = 0; i < T; ++i)
      for (Index j = 0; j < T; ++j) forgetMemory(i, j) = std::max(forgetMemory(i, j) - 1.0, 0.0);

    // Halves round to even in the default rounding mode: T = 10 and start 0.5 give 4.5, hence
    // frame 4.
    const Index s = std::lrint(static_cast<double>(T - 1) * start);
    if (s == lastStartFrame) {
      const Index n = chooseNext(randomness);
      forgetMemory(currentFrame, n) = static_cast<double>(forgetfulness);
      currentFrame = n;
    } else {
      ++jumps;
      // Keeps the requested frame, not the one the search below settles on, so an unchanged start
      // does not jump again.
      lastStartFrame = s;
      currentFrame = s;
      Index visited = 0;
      while (adjacency.col(currentFrame).sum() == 0.0 && visited < T) {
        currentFrame = (currentFrame + 1) % T;
        ++visited;
      }
      if (visited == T) currentFrame = s; // no frame has an edge
    }

    if (phase < 1) {
      for (Index k = 0; k < B; ++k) spectrum[k] = spectrogram(currentFrame, k);
    } else {
      // The stride of 1 relies on `magnitudes` being stored row by row. The phase state advances
      // only on hops that come here.
      rtpghi.frame(magnitudes.row(currentFrame).data(), 1, spectrum, W, F, H, 1e-5);
    }
    report[0] = static_cast<double>(currentFrame);
    report[1] = static_cast<double>(labels[currentFrame]);
    return labels[currentFrame];
  }

  Index chooseNext(double randomness) {
    const Index c0 = currentFrame;
    const double e = adjacency.col(c0).sum();
    if (e > 0) {
      std::vector<std::pair<double, Index>> candidates;
      for (Index j = 0; j < T; ++j)
        if (j != c0 && adjacency(c0, j) > 0 && forgetMemory(c0, j) <= 0)
          candidates.push_back({distances(c0, j), j});
      const auto m = static_cast<Index>(candidates.size());
      // Reached when the self-edge is the only edge or the other neighbours are all still
      // remembered; no random number is drawn.
      if (m == 0) {
        ++lonelyFrames;
        return 0;
      }
      std::sort(candidates.begin(), candidates.end());
      if (randomness == 0.0) return candidates[0].second;
      // Only the d nearest candidates compete: m = 8 and randomness 0.25 give d = 2, and u = 0.7
      // then picks position 1, the second nearest. The draw happens even when d is 0, which keeps
      // the generator in step.
      const Index d = std::lrint(static_cast<double>(m) * randomness);
      const double u = uniform(rng);
      ++draws;
      const auto position = d == 0 ? Index{0} : static_cast<Index>(std::floor(u * static_cast<double>(d)));
      return candidates[static_cast<std::size_t>(position)].second;
    }
    ++deadEnds;
    // Forgets every transition out of this frame; `step` then stores the one taken now.
    for (Index j = 0; j < T; ++j) forgetMemory(c0, j) = 0.0;
    // Looks forward with wrap-around for the next frame of the same label, stopping before it
    // returns to c0; a label held by c0 alone falls through to frame 0.
    for (Index k = 1; k < T; ++k) {
      const Index j = (c0 + k) % T;
      if (labels[j] == labels[c0]) return j;
    }
    return 0;
  }
};

} // namespace veltra::client::graphgrain::testing
