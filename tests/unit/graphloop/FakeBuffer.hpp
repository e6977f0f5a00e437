/*
 * Serves the buffer interface from one interleaved vector, so that tests can prepare the content,
 * hand the buffer to a client and inspect the result directly. The views point into that vector
 * without copying, so writes through them show up in it at once. Public flags decide whether
 * access is granted and whether the buffer counts as present, while the counters record the calls.
 */
#pragma once
// A BufferAdaptor over interleaved samples held in memory, with switches for
// the ways a server buffer can be unusable and counters of how it was used.
#include "buffers/BufferAdaptor.hpp"

#include <memory>
#include <string>
#include <vector>

namespace veltra::client::graphloop::testing {

class FakeBuffer final : public BufferAdaptor {
public:
  // The size is computed from the parameters, which hide the members of the same name; samples is
  // initialised before those members.
  FakeBuffer(Index frames, Index channels, double rate = 44100.0, float fill = 0.0f)
      : samples(static_cast<std::size_t>(frames * channels), fill), frames(frames), channels(channels),
        rate(rate) {}

  static std::shared_ptr<FakeBuffer> mono(const std::vector<float>& channel0, double rate = 44100.0) {
    auto buffer = std::make_shared<FakeBuffer>(static_cast<Index>(channel0.size()), 1, rate);
    buffer->samples = channel0;
    return buffer;
  }

  // Frame 3, channel 1 of a two-channel buffer is sample 3 * 2 + 1 = 7. The indices are not
  // checked.
  float at(Index frame, Index channel = 0) const {
    return samples[static_cast<std::size_t>(frame * channels + channel)];
  }

  bool acquireAccess() override {
    // Refused attempts are counted as well.
    ++acquired;
    return acquirable;
  }
  void releaseAccess() override { ++released; }
  bool isValid() const override { return present; }
  bool isPresent() const override { return present; }
  Result resize(Index, Index, double) override { return Result::error("fixed size"); }
  std::string describe() const override { return "fake"; }
  // Starts at the wanted channel of the first frame and strides over the other channels, so one
  // channel reads as contiguous.
  FloatChannelView regionView(Index first, Index count, Index channel) override {
    return {samples.data() + first * channels + channel, count, Eigen::InnerStride<>(channels)};
  }
  FloatChannelView channelView(Index channel) override { return regionView(0, frames, channel); }
  ConstFloatChannelView regionView(Index first, Index count, Index channel) const override {
    return {samples.data() + first * channels + channel, count, Eigen::InnerStride<>(channels)};
  }
  ConstFloatChannelView channelView(Index channel) const override { return regionView(0, frames, channel); }
  FloatFramesView allFramesView() override {
    // One row per channel and one column per frame: the outer stride moves on a frame, the inner
    // stride a channel.
    return {samples.data(), channels, frames, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(channels, 1)};
  }
  ConstFloatFramesView allFramesView() const override {
    return {samples.data(), channels, frames, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(channels, 1)};
  }
  // An absent buffer reports no frames, though its samples and rate stay readable.
  Index frameCount() const override { return present ? frames : 0; }
  Index channelCount() const override { return present ? channels : 0; }
  double sampleRate() const override { return rate; }
  void refresh() override { ++refreshed; }

  std::vector<float> samples;
  Index frames = 0;
  Index channels = 0;
  double rate = 0.0;
  bool acquirable = true;
  bool present = true;
  int acquired = 0, released = 0, refreshed = 0;
};

} // namespace veltra::client::graphloop::testing
