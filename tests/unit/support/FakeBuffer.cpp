/*
 * Serves one flat vector of interleaved samples through strided Eigen views, so writes made
 * through a mutable view land directly in `samples`. The `present` switch is consulted on every
 * call for a view, a size or the rate, so a test can flip it midway. Access calls are only
 * counted: the views do not depend on a prior acquireAccess().
 */
#include "tests/unit/support/FakeBuffer.hpp"

namespace veltra::test {

using client::ConstFloatChannelView;
using client::ConstFloatFramesView;
using client::FloatChannelView;
using client::FloatFramesView;
using client::Result;
using FramesStride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;

// In the initialisers the parameter names hide the members, so the sample count does not depend on
// members that are not yet set.
FakeBuffer::FakeBuffer(Index frames, Index channels, double rate, float fill)
    : samples(static_cast<std::size_t>(frames * channels), fill), frames(frames), channels(channels), rate(rate) {}

std::shared_ptr<FakeBuffer> FakeBuffer::mono(const std::vector<float>& channel0, double rate) {
  auto buffer = std::make_shared<FakeBuffer>(static_cast<Index>(channel0.size()), 1, rate);
  buffer->samples = channel0;
  return buffer;
}

// `acquirable` is independent of `present`, so access can be granted to a buffer that is not
// there.
bool FakeBuffer::acquireAccess() {
  ++acquisitions;
  return acquirable;
}
void FakeBuffer::releaseAccess() { ++releases; }
bool FakeBuffer::isValid() const { return present; }
bool FakeBuffer::isPresent() const { return present; }
Result FakeBuffer::resize(Index, Index, double) { return Result::error("fixed size"); }
std::string FakeBuffer::describe() const { return label; }

// The start is the interleaved position of the first frame, and the stride skips the other
// channels. With 2 channels, first 3 and channel 1, the view starts at sample 7 and goes on to 9
// and 11. The range is not checked here.
FloatChannelView FakeBuffer::regionView(Index first, Index count, Index channel) {
  if (!present) return {nullptr, 0, Eigen::InnerStride<>(1)};
  return {samples.data() + first * channels + channel, count, Eigen::InnerStride<>(channels)};
}
ConstFloatChannelView FakeBuffer::regionView(Index first, Index count, Index channel) const {
  if (!present) return {nullptr, 0, Eigen::InnerStride<>(1)};
  return {samples.data() + first * channels + channel, count, Eigen::InnerStride<>(channels)};
}
FloatChannelView FakeBuffer::channelView(Index channel) { return regionView(0, frameCount(), channel); }
ConstFloatChannelView FakeBuffer::channelView(Index channel) const { return regionView(0, frameCount(), channel); }

// Rows are channels and columns are frames: neighbours within a frame lie 1 apart, and successive
// frames lie `channels` apart.
FloatFramesView FakeBuffer::allFramesView() {
  if (!present) return {nullptr, 0, 0, FramesStride(1, 1)};
  return {samples.data(), channels, frames, FramesStride(channels, 1)};
}
ConstFloatFramesView FakeBuffer::allFramesView() const {
  if (!present) return {nullptr, 0, 0, FramesStride(1, 1)};
  return {samples.data(), channels, frames, FramesStride(channels, 1)};
}

FakeBuffer::Index FakeBuffer::frameCount() const { return present ? frames : 0; }
FakeBuffer::Index FakeBuffer::channelCount() const { return present ? channels : 0; }
double FakeBuffer::sampleRate() const { return present ? rate : 0.0; }
void FakeBuffer::refresh() { ++refreshes; }

} // namespace veltra::test
