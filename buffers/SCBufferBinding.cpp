/*
 * Turns a buffer number into the adaptor held in a parameter slot, and later serves or drops the
 * synth-local ones among them. The two bind functions check the number's range, pick the server
 * record it stands for and pass both to keepOrMake, which leaves a matching adaptor alone.
 * Whatever empties or refills a slot first ends the binding it held, so an old local adaptor that
 * is still referenced elsewhere learns that its unit has gone.
 */
#include "buffers/SCBufferBinding.hpp"

#include "buffers/AdaptorPool.hpp"
#include "buffers/SCBufferAdaptor.hpp"

#include <SC_Graph.h>
#include <SC_World.h>

#include <utility>

namespace veltra::client {
namespace {

// A local binding that leaves its slot ends for good: nothing serves a
// capture on it any more, so one posted on it is refused at once.
void endIfLocal(const std::shared_ptr<BufferAdaptor>& slot) {
  // An empty slot, or an adaptor of another class, makes the cast null and is passed over; on a
  // global adaptor endBinding does nothing.
  if (auto* current = dynamic_cast<SCBufferAdaptor*>(slot.get())) current->endBinding();
}

void letGo(std::shared_ptr<BufferAdaptor>& slot) {
  endIfLocal(slot);
  slot.reset();
}

// Keeps the slot's adaptor when it already designates this buffer; else
// replaces it by one made in the adaptor pool (no heap on the audio thread).
template <class... Args>
void keepOrMake(std::shared_ptr<BufferAdaptor>& slot, std::int64_t number, World* world, SndBuf* record, bool local,
                BufferSide side, Args&&... constructorTail) {
  if (auto* current = dynamic_cast<SCBufferAdaptor*>(slot.get());
      current && current->designates(number, world, record, local, side)) {
    return;
  }
  // Must come before the assignment: afterwards the slot no longer reaches the old adaptor, though
  // a reader holding its own shared_ptr may keep it alive.
  endIfLocal(slot);
  slot = std::allocate_shared<SCBufferAdaptor>(PoolAllocator<SCBufferAdaptor>{}, number, world,
                                               std::forward<Args>(constructorTail)...);
}

// Null for an empty slot, a global buffer or a local buffer of another synth, so callers touch
// only what belongs to `graph`.
SCBufferAdaptor* localOf(const std::shared_ptr<BufferAdaptor>& slot, const Graph* graph) {
  auto* adaptor = dynamic_cast<SCBufferAdaptor*>(slot.get());
  return adaptor && adaptor->isLocalTo(graph) ? adaptor : nullptr;
}

void bindGlobal(World* world, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot, BufferSide side) {
  // No range check here: both callers have already ensured 0 <= number < mNumSndBufs.
  SndBuf* record = (side == BufferSide::RealTime ? world->mSndBufs : world->mSndBufsNonRealTimeMirror) + number;
  // `side` goes in twice: first to compare with the current adaptor, then as the last constructor
  // argument.
  keepOrMake(slot, number, world, record, false, side, side);
}

} // namespace

void bindCommandBuffer(World* world, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot, std::ostream& out) {
  if (number < 0) {
    letGo(slot);
    return;
  }
  if (number >= static_cast<std::int64_t>(world->mNumSndBufs)) {
    out << "ERROR: bufnum " << number << " is invalid for global buffers\n";
    letGo(slot);
    return;
  }
  bindGlobal(world, number, slot, BufferSide::NonRealTime);
}

void bindUnitBuffer(World* world, Graph* graph, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot) {
  if (number < 0) {
    letGo(slot);
    return;
  }
  const auto globalCount = static_cast<std::int64_t>(world->mNumSndBufs);
  if (number < globalCount) {
    bindGlobal(world, number, slot, BufferSide::RealTime);
    return;
  }
  // With 1024 global buffers, number 1026 gives local index 2, which needs a localMaxBufNum of at
  // least 3.
  const std::int64_t local = number - globalCount;
  if (!graph || !graph->mLocalSndBufs || local >= graph->localMaxBufNum) {
    letGo(slot);
    return;
  }
  SndBuf* record = graph->mLocalSndBufs + local;
  keepOrMake(slot, number, world, record, true, BufferSide::RealTime, record, static_cast<const Graph*>(graph));
}

void serveLocalCaptures(const ParameterSet& parameters, const Graph* graph) noexcept {
  for (Index i = 0; i < parameters.size(); ++i) {
    if (SCBufferAdaptor* local = localOf(parameters.bufferValue(i), graph)) {
      local->serveCapture(LocalCapture::kSamplesPerBlock);
    }
  }
}

bool releaseLocalBindings(ParameterSet& parameters, const Graph* graph) noexcept {
  bool released = false;
  for (Index i = 0; i < parameters.size(); ++i) {
    // Bindings to global buffers stay in their slots, since their records do not go with the
    // synth.
    if (localOf(parameters.bufferValue(i), graph)) {
      letGo(parameters.bufferSlot(i));
      released = true;
    }
  }
  return released;
}

} // namespace veltra::client
