#include "buffers/SourceReader.hpp"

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

} // namespace

Result readSourceChannel(const std::shared_ptr<BufferAdaptor>& source, algorithm::RealVector& samples,
                         double& sampleRate) {
  if (!source || !source->acquireAccess()) return Result::error("Source Buffer Supplied But Invalid");
  AccessGuard guard(*source);
  if (!source->isPresent()) return Result::error("Source Buffer Supplied But Invalid");
  sampleRate = source->sampleRate();
  const auto frames = source->frameCount();
  if (frames <= 0 || source->channelCount() < 1) return Result::error("Empty source buffer");
  const ConstFloatChannelView channel = static_cast<const BufferAdaptor&>(*source).regionView(0, frames, 0);
  if (channel.size() != frames) return Result::error("Empty source buffer");
  samples = channel.cast<double>();
  return {};
}

} // namespace veltra::client
