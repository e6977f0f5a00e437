/*
 * Tabulates, for each frame of an analysed model, its joined-frame count and nearest distance.
 */
#include "clients/graphplay/PlayFrameFacts.hpp"

#include "clients/EdgeCounts.hpp"

namespace veltra::client::graphplay {

void playFrameFacts(const GraphPlayModel& model, double threshold, FactTable& table) {
  const Index frames = model.frameCount();
  table.reset({frames, kPlayFrameColumns});
  // Converted once, ahead of the walk, so all pair decisions share one code threshold.
  const algorithm::CodeThreshold t = model.frameDistances().threshold(threshold);
  countEdges(
      frames, [&](Index i, Index j) { return model.joined(i, j, t); },
      [&](Index j, Index edges) {
        table.set(j, 0, static_cast<double>(edges));
        table.set(j, 1, model.nearestOther(j));
      });
}

} // namespace veltra::client::graphplay
