#include "buffers/SCBufferBinding.hpp"

#include "buffers/SCBufferAdaptor.hpp"

#include <SC_Graph.h>
#include <SC_World.h>

namespace veltra::client {
namespace {

void bindGlobal(World* world, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot) {
  SndBuf* record = world->mSndBufsNonRealTimeMirror + number;
  if (auto* current = dynamic_cast<SCBufferAdaptor*>(slot.get());
      current && current->designates(number, world, record, false)) {
    current->adoptServerRateIfUnset();
    return;
  }
  slot = std::make_shared<SCBufferAdaptor>(number, world);
}

} // namespace

void bindCommandBuffer(World* world, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot, std::ostream& out) {
  if (number < 0) {
    slot.reset();
    return;
  }
  if (number >= static_cast<std::int64_t>(world->mNumSndBufs)) {
    out << "ERROR: bufnum " << number << " is invalid for global buffers\n";
    slot.reset();
    return;
  }
  bindGlobal(world, number, slot);
}

void bindUnitBuffer(World* world, Graph* graph, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot) {
  if (number < 0) {
    slot.reset();
    return;
  }
  const auto globalCount = static_cast<std::int64_t>(world->mNumSndBufs);
  if (number < globalCount) {
    bindGlobal(world, number, slot);
    return;
  }
  const std::int64_t local = number - globalCount;
  if (!graph || !graph->mLocalSndBufs || local >= graph->localMaxBufNum) {
    slot.reset();
    return;
  }
  SndBuf* record = graph->mLocalSndBufs + local;
  if (auto* current = dynamic_cast<SCBufferAdaptor*>(slot.get());
      current && current->designates(number, world, record, true)) {
    return;
  }
  slot = std::make_shared<SCBufferAdaptor>(number, world, record);
}

} // namespace veltra::client
