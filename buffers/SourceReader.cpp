#include "buffers/SourceReader.hpp"

#include "buffers/LocalCapture.hpp"
#include "buffers/SCBufferAdaptor.hpp"

#include <cstdint>
#include <string>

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

// Only channel 0 is analysed. When it holds nothing but zeros and another
// channel has sound, the analysis of silence would be no use, yet the source
// is not wrong either: a warning names the first channel with sound.
// `channel(c)` is a view of channel c; channel 0 is `samples`. The other
// channels are scanned only when channel 0 is silent.
template <class ChannelView>
Result silentChannelWarning(const algorithm::RealVector& samples, std::int64_t channels, ChannelView&& channel) {
  if (channels < 2 || (samples.array() != 0.0).any()) return {};
  for (std::int64_t c = 1; c < channels; ++c) {
    if ((channel(c).array() != 0.0f).any()) {
      return Result::warning("channel 0 of the source buffer is silent but channel " + std::to_string(c) +
                             " is not: only channel 0 is analysed");
    }
  }
  return {};
}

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
  const BufferAdaptor& read = source;
  return silentChannelWarning(samples, source.channelCount(),
                              [&](std::int64_t c) { return read.regionView(0, frames, c); });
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
  using Interleaved = Eigen::Map<const Eigen::VectorXf, Eigen::Unaligned, Eigen::InnerStride<>>;
  samples = Interleaved(copied.get(), frames, Eigen::InnerStride<>(channels)).cast<double>();
  return silentChannelWarning(samples, channels, [&](std::int64_t c) {
    return Interleaved(copied.get() + c, frames, Eigen::InnerStride<>(channels));
  });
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
