#include "buffers/SourceReader.hpp"

#include "buffers/SCBufferAdaptor.hpp"

namespace veltra::client {
namespace {

// Releases an acquired buffer when the read ends, whichever way.
class AccessGuard {
public:
  explicit AccessGuard(BufferAdaptor& buffer) : mBuffer(buffer) {}
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard() { mBuffer.releaseAccess(); }

private:
  BufferAdaptor& mBuffer;
};

Result readChannel(BufferAdaptor& source, algorithm::RealVector& samples, double& sampleRate) {
  if (!source.acquireAccess()) return Result::error("Source Buffer Supplied But Invalid");
  AccessGuard guard(source);
  if (!source.isPresent()) return Result::error("Source Buffer Supplied But Invalid");
  sampleRate = source.sampleRate();
  const auto frames = source.frameCount();
  if (frames <= 0 || source.channelCount() < 1) return Result::error("Empty source buffer");
  const ConstFloatChannelView channel = static_cast<const BufferAdaptor&>(source).regionView(0, frames, 0);
  if (channel.size() != frames) return Result::error("Empty source buffer");
  samples = channel.cast<double>();
  return {};
}

} // namespace

Result readSourceChannel(const std::shared_ptr<BufferAdaptor>& source, algorithm::RealVector& samples,
                         double& sampleRate) {
  if (!source) return Result::error("Source Buffer Supplied But Invalid");
  // A query unit binds its buffers for the audio thread; the analysis reads
  // the same buffer through the server's non-real-time record.
  if (const auto* server = dynamic_cast<const SCBufferAdaptor*>(source.get());
      server && server->side() == BufferSide::RealTime && !server->isLocal()) {
    SCBufferAdaptor mirror = server->onSide(BufferSide::NonRealTime);
    return readChannel(mirror, samples, sampleRate);
  }
  return readChannel(*source, samples, sampleRate);
}

} // namespace veltra::client
