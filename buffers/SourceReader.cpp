#include "buffers/SourceReader.hpp"

#include "buffers/LocalCapture.hpp"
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

// A synth-local buffer: only the audio thread may read its memory, inside a
// block of its synth. In a real-time server a capture served by the unit
// that bound it brings the samples over; in a non-real-time one this thread
// plays the synth too, so the buffer is alive unless its binding ended.
Result readLocalChannel(const std::shared_ptr<BufferAdaptor>& source, SCBufferAdaptor& local,
                        algorithm::RealVector& samples, double& sampleRate) {
  if (local.bindingEnded()) return Result::error("Source Buffer Supplied But Invalid");
  if (!local.needsCapture()) return readChannel(local, samples, sampleRate);
  LocalCapture capture(std::static_pointer_cast<SCBufferAdaptor>(source));
  if (capture.wait() != LocalCapture::Status::Complete) return Result::error("Source Buffer Supplied But Invalid");
  sampleRate = capture.sampleRate();
  const auto frames = capture.frames();
  const auto channels = capture.channels();
  if (frames <= 0 || channels < 1) return Result::error("Empty source buffer");
  const std::unique_ptr<float[]> copied = capture.takeSamples();
  samples = Eigen::Map<const Eigen::VectorXf, Eigen::Unaligned, Eigen::InnerStride<>>(copied.get(), frames,
                                                                                       Eigen::InnerStride<>(channels))
                .cast<double>();
  return {};
}

} // namespace

Result readSourceChannel(const std::shared_ptr<BufferAdaptor>& source, algorithm::RealVector& samples,
                         double& sampleRate) {
  if (!source) return Result::error("Source Buffer Supplied But Invalid");
  // A query unit binds its buffers for the audio thread; the analysis reads
  // the same buffer through the server's non-real-time record.
  auto* server = dynamic_cast<SCBufferAdaptor*>(source.get());
  if (server && server->isLocal()) return readLocalChannel(source, *server, samples, sampleRate);
  if (server && server->side() == BufferSide::RealTime) {
    SCBufferAdaptor mirror = server->onSide(BufferSide::NonRealTime);
    return readChannel(mirror, samples, sampleRate);
  }
  return readChannel(*source, samples, sampleRate);
}

} // namespace veltra::client
