#pragma once
// What VeltraGraphLoop/frames and /loops tell of an analysed model.
//
// Frames, one row per frame:
//   0  1 on a boundary mark (a peak of the novelty), else 0;
//   1  the number of candidate loops that start on the frame.
// Loops, the n candidates nearest to a requested start and end (fractions of
// the source, made frames as playback makes them), nearest first as the tree
// gives them, one row each: start frame, end frame (the first frame after
// the loop), Euclidean distance in frames from the request. Rows beyond the
// candidates the model has are -1 throughout.
//
// Non-real-time, on a model playback may be playing (only analysis results
// are read, and the tree allows concurrent queries): frames O(T + N) for N
// candidates, loops one k-nearest query.
#include "clients/graphloop/LoopModel.hpp"
#include "framework/FactTable.hpp"

namespace veltra::client::graphloop {

inline constexpr Index kLoopFrameColumns = 2;
inline constexpr Index kLoopColumns = 3;

// Both require model.analysed().
void loopFrameFacts(const LoopModel& model, FactTable& table);
// `count` rows (at least 1).
void nearestLoops(const LoopModel& model, Index count, double start, double end, FactTable& table);

} // namespace veltra::client::graphloop
