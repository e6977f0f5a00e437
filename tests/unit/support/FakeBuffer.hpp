#pragma once
// A BufferAdaptor over interleaved samples the test holds (sample (frame f,
// channel c) is samples[f * channels + c]), with switches for the ways a
// server buffer can be unusable and counters of how the code under test used
// it.
//
// A buffer that is not `present` behaves as the server adaptor does for a
// buffer it cannot reach: not valid, 0 frames, 0 channels, sample rate 0, and
// empty views. The shape members may be changed after construction (a test may
// claim more frames than `samples` holds, to reach a size check, as long as
// nothing reads those frames).
#include "buffers/BufferAdaptor.hpp"

#include <memory>
#include <string>
#include <vector>

namespace veltra::test {

class FakeBuffer final : public client::BufferAdaptor {
public:
  FakeBuffer(Index frames, Index channels, double rate = 44100.0, float fill = 0.0f);

  // One channel holding `channel0`.
  static std::shared_ptr<FakeBuffer> mono(const std::vector<float>& channel0, double rate = 44100.0);

  float& at(Index frame, Index channel = 0) { return samples[static_cast<std::size_t>(frame * channels + channel)]; }
  float at(Index frame, Index channel = 0) const {
    return samples[static_cast<std::size_t>(frame * channels + channel)];
  }

  bool acquireAccess() override;
  void releaseAccess() override;
  bool isValid() const override;
  bool isPresent() const override;
  // Always refused: the samples are the test's.
  client::Result resize(Index frames, Index channels, double rate) override;
  std::string describe() const override;
  client::FloatChannelView regionView(Index first, Index count, Index channel) override;
  client::FloatChannelView channelView(Index channel) override;
  client::ConstFloatChannelView regionView(Index first, Index count, Index channel) const override;
  client::ConstFloatChannelView channelView(Index channel) const override;
  client::FloatFramesView allFramesView() override;
  client::ConstFloatFramesView allFramesView() const override;
  Index frameCount() const override;
  Index channelCount() const override;
  double sampleRate() const override;
  void refresh() override;

  std::vector<float> samples;
  Index frames = 0;
  Index channels = 0;
  double rate = 0.0;
  std::string label = "fake"; // what describe() returns, e.g. a buffer number

  bool acquirable = true; // acquireAccess() returns this
  bool present = true;

  int acquisitions = 0; // acquireAccess() calls, granted or not
  int releases = 0;
  int refreshes = 0;
};

} // namespace veltra::test
