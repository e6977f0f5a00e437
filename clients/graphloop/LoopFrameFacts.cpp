/*
 * Fills a caller's table with facts read from a const model, per frame or per nearby loop,
 * resetting it first and then writing only the cells it has values for.
 */
#include "clients/graphloop/LoopFrameFacts.hpp"

#include <cmath>

namespace veltra::client::graphloop {

void loopFrameFacts(const LoopModel& model, FactTable& table) {
  const Index frames = model.frameCount();
  table.reset({frames, kLoopFrameColumns});
  const std::vector<std::int32_t>& marks = model.boundaryMarks();
  for (Index t = 0; t < frames && t < static_cast<Index>(marks.size()); ++t) {
    table.set(t, 0, marks[static_cast<std::size_t>(t)] != 0 ? 1.0 : 0.0);
  }
  // Each cell of column 1 is its own running counter, so the pairs may come in any order, but the
  // reset must come first.
  model.tree().forEachPair([&](Index start, Index) {
    if (start >= 0 && start < frames) table.set(start, 1, table.at(start, 1) + 1.0);
  });
}

void nearestLoops(const LoopModel& model, Index count, double start, double end, FactTable& table) {
  table.reset({count, kLoopColumns}, -1.0f);
  // With 10 frames, 0.25 and 0.75 give 2.5 and 7.5, which lrint in the default rounding mode takes
  // to the even neighbours 2 and 8.
  const double frames = static_cast<double>(model.frameCount());
  // As playback turns its start and end into the point it asks the tree for.
  const double request[2] = {static_cast<double>(std::lrint(frames * start)),
                             static_cast<double>(std::lrint(frames * end))};
  const auto found = model.tree().nearest(request, static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < found.size(); ++k) {
    const Index row = static_cast<Index>(k);
    table.set(row, 0, static_cast<double>(found[k].start));
    table.set(row, 1, static_cast<double>(found[k].end));
    table.set(row, 2, found[k].distance);
  }
}

} // namespace veltra::client::graphloop
