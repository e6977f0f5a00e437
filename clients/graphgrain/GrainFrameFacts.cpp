/*
 * Converts the threshold once, then lets the model decide each edge that countEdges asks about and
 * fills a frame's row when the count for that frame arrives.
 */
#include "clients/graphgrain/GrainFrameFacts.hpp"

#include "clients/EdgeCounts.hpp"

namespace veltra::client::graphgrain {

void grainFrameFacts(const GraphGrainModel& model, double threshold, FactTable& table) {
  const Index frames = model.frameCount();
  table.reset({frames, kGrainFrameColumns});
  // Shared by all edge decisions below, so none of them has to convert the threshold again.
  const algorithm::CodeThreshold t = model.frameDistances().threshold(threshold);
  const std::vector<std::int64_t>& labels = model.labels();
  countEdges(
      frames, [&](Index i, Index j) { return model.edgeAt(i, j, t); },
      [&](Index j, Index edges) {
        table.set(j, 0, static_cast<double>(labels[static_cast<std::size_t>(j)]));
        table.set(j, 1, model.barred(j) ? 1.0 : 0.0);
        table.set(j, 2, static_cast<double>(edges));
      });
}

} // namespace veltra::client::graphgrain
