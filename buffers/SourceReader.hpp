#pragma once
// Copying the channel a client analyses out of its source buffer, on the
// non-real-time thread.
#include "algorithm/Types.hpp"
#include "buffers/BufferAdaptor.hpp"
#include "parameters/Result.hpp"

#include <memory>

namespace veltra::client {

// Acquires `source`; when it is absent, cannot be acquired or does not exist
// the result is the error "Source Buffer Supplied But Invalid"; when it has no
// frames (or no channel) the error "Empty source buffer". Otherwise channel 0,
// every frame, is copied into `samples` as doubles and `sampleRate` is the
// buffer's rate; the result is OK, or, when channel 0 is all zeros and a
// later channel c is not, the warning "channel 0 of the source buffer is
// silent but channel <c> is not: only channel 0 is analysed". The buffer is
// released on every path that acquired it.
// A server buffer is always read through its non-real-time record, also when
// a query unit bound it for the audio thread. A synth-local buffer is never
// read here: in a real-time server the unit that bound it copies it over a
// few blocks (LocalCapture.hpp; this call waits for that), in a score it is
// read between blocks; a binding that ended with its synth, or a capture no
// block serves, gives "Source Buffer Supplied But Invalid".
// Allocates `samples`; may throw std::bad_alloc for absurd sizes.
Result readSourceChannel(const std::shared_ptr<BufferAdaptor>& source, algorithm::RealVector& samples,
                         double& sampleRate);

} // namespace veltra::client
