#pragma once
// Turning a buffer number into a buffer parameter's value.
//
// Both functions update `slot` in place and keep its adaptor when it already
// designates the same buffer, so that rebinding an unchanged number every
// block does nothing. A new adaptor is made only when the number (or the
// local/global binding, or the side) changes, and it comes from the adaptor
// pool (AdaptorPool.hpp): binding never touches the heap, nor does dropping
// the adaptor it replaces. Both run on the real-time thread and write no
// server record.
//
// A synth-local binding that leaves its slot (another number, none) ends
// for good (SCBufferAdaptor::endBinding): no capture is served on it any
// more.
#include "buffers/BufferAdaptor.hpp"
#include "parameters/ParameterSet.hpp"

#include <cstdint>
#include <memory>
#include <ostream>

struct World;
struct Graph;

namespace veltra::client {

// From a command argument: a negative number gives none, silently; a number
// at or beyond the server's buffer count prints
// "ERROR: bufnum <n> is invalid for global buffers\n" to `out` and gives none;
// otherwise a global adaptor on the non-real-time side: command arguments
// name the buffers an analysis reads.
void bindCommandBuffer(World* world, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot, std::ostream& out);

// From a query unit's control: negative gives none; below the server's buffer
// count a global adaptor on the real-time side (the unit plays with it);
// otherwise k = number - buffer count addresses the
// synth's local buffers when k is below the graph's localMaxBufNum, else none.
// Prints nothing.
void bindUnitBuffer(World* world, Graph* graph, std::int64_t number, std::shared_ptr<BufferAdaptor>& slot);

// Audio thread, in a unit's block: serves the captures posted on the
// bindings of `parameters` to `graph`'s local buffers
// (LocalCapture::kSamplesPerBlock samples each at most). Lock-free, no
// allocation.
void serveLocalCaptures(const ParameterSet& parameters, const Graph* graph) noexcept;

// Audio thread, when the unit of `graph` ends or leaves the instance: drops
// (and ends) every binding of `parameters` to `graph`'s local buffers, since
// their memory goes with the synth. True when one was dropped: the caller
// publishes the parameters again. The adaptors go back to their pool.
bool releaseLocalBindings(ParameterSet& parameters, const Graph* graph) noexcept;

} // namespace veltra::client
