#pragma once
// What VeltraGraphGrain/frames tells of an analysed model, one row per frame:
//   0  its cluster label (0 for every frame without clustering);
//   1  1 when it is barred (it lies at a sudden change), else 0;
//   2  its edges at the threshold (itself included when it may stay), by
//      the model's own edge rule: alike enough, same cluster, neither barred.
// Non-real-time, on a model playback may be playing (only analysis results
// are read): O(T^2) edge decisions over the analysis threads.
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "framework/FactTable.hpp"

namespace veltra::client::graphgrain {

inline constexpr Index kGrainFrameColumns = 3;

// Fills `table` with T rows of kGrainFrameColumns. Requires model.analysed().
void grainFrameFacts(const GraphGrainModel& model, double threshold, FactTable& table);

} // namespace veltra::client::graphgrain
