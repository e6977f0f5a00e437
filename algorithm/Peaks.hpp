#pragma once
// Peak picking, and the change frames of a source found with it.
//
// findPeaks: the strict local maxima of y[0 .. n-1]: indices 1 .. n-2 whose
// value is above both neighbours and above `minHeight` (all strictly, so a
// plateau of two or more equal values has no peak and the ends never are
// one). The list is in increasing position unless `sortByHeight`, which
// orders it highest first (equal heights keep their positional order). A
// `countLimit` above 0 then keeps at most that many from the front.
//
// Novelty: for a T x T frame-distance matrix D, novelty[t] = D(t, t+1) minus
// the running median after pushing D(t, t+1), t = 0 .. T-2, and the change
// frames are the peaks of that curve above 0.1, in increasing order. Sudden
// changes in the sound stand out against the median of the last five
// successive-frame distances; slow drifts do not.
//
// Only the successive distances D(t, t+1) enter, so a model that holds no
// T x T matrix of doubles passes them as a sequence of T - 1 values.
//
// Non-real-time helpers (they allocate their results); no shared state.
#include <vector>

#include "algorithm/RunningMedian.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

inline constexpr Index kNoveltyMedianLength = 5;
inline constexpr double kChangeMinHeight = 0.1;

struct Peak {
  double position = 0; // index into the searched sequence
  double height = 0;   // the value there
};

std::vector<Peak> findPeaks(const double* y, Index n, Index countLimit, double minHeight, bool sortByHeight);

// T - 1 values (none for T < 2). `median` is pushed into as it stands: pass a
// fresh one of length kNoveltyMedianLength. Throws std::invalid_argument when
// D is not square.
std::vector<double> noveltyCurve(const RealMatrix& distances, RunningMedian& median);
// The same from successive[t] = D(t, t+1), t = 0 .. T-2.
std::vector<double> noveltyCurve(const std::vector<double>& successive, RunningMedian& median);

// Positions of the novelty peaks above kChangeMinHeight, increasing; all lie
// in 1 .. T-3.
std::vector<Index> changeFrames(const RealMatrix& distances, RunningMedian& median);
std::vector<Index> changeFrames(const std::vector<double>& successive, RunningMedian& median);

} // namespace veltra::algorithm
