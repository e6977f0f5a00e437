#pragma once
// What VeltraGraphPlay/frames tells of an analysed model, one row per frame:
//   0  the frames joined to it at the threshold (itself included, as the
//      walk counts a frame's edges), decided by the model itself;
//   1  the exact smallest distance to another frame (+inf with one frame),
//      the threshold below which the frame starts having jumps.
// Non-real-time, on a model playback may be playing (only analysis results
// are read): O(T^2) edge decisions and O(T^2) float reads for the minima,
// over the analysis threads.
#include "clients/graphplay/GraphPlayModel.hpp"
#include "framework/FactTable.hpp"

namespace veltra::client::graphplay {

inline constexpr Index kPlayFrameColumns = 2;

// Fills `table` with T rows of kPlayFrameColumns. Requires model.analysed().
void playFrameFacts(const GraphPlayModel& model, double threshold, FactTable& table);

} // namespace veltra::client::graphplay
