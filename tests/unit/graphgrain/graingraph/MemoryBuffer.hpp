/*
 * Lets a test hand the client a buffer and inspect the same numbers afterwards: the views map
 * straight onto `samples`, so what is written through one shows up in `at` without a copy. A
 * channel view steps over the other channels, while the view of all frames has channels as rows
 * and frames as columns. The access calls only count and report a switch; they neither lock nor
 * gate the views.
 */
#pragma once
// A BufferAdaptor over samples held in the test: interleaved frames x channels
// floats, with switches for a buffer that cannot be acquired or does not exist,
// and counters of the accesses the client makes.
#include "buffers/BufferAdaptor.hpp"

#include <string>
#include <vector>

namespace veltra::client::graphgrain::testing {

class MemoryBuffer : public BufferAdaptor {
public:
  MemoryBuffer(Index frames, Index channels, double sampleRate = 8000.0)
      : samples(static_cast<std::size_t>(frames * channels), 0.0f), mFrames(frames), mChannels(channels),
        mSampleRate(sampleRate) {}

  float& at(Index frame, Index channel) { return samples[static_cast<std::size_t>(frame * mChannels + channel)]; }

  bool acquireAccess() override {
    // Counted before the switch is read, so a refused attempt raises the tally too.
    ++acquisitions;
    return acquirable;
  }
  void releaseAccess() override { ++releases; }
  bool isValid() const override { return true; }
  bool isPresent() const override { return present; }
  // Refusing every size keeps `samples` from reallocating, so views handed out earlier stay valid.
  Result resize(Index, Index, double) override { return Result::error("fixed size"); }
  std::string describe() const override { return "memory"; }
  FloatChannelView regionView(Index first, Index count, Index channel) override {
    // With 2 channels, `first` 3 and channel 1, the view starts at sample 3 * 2 + 1 = 7 and goes
    // on to 9 and 11; nothing checks the range.
    return {samples.data() + first * mChannels + channel, count, Eigen::InnerStride<>(mChannels)};
  }
  FloatChannelView channelView(Index channel) override { return regionView(0, mFrames, channel); }
  ConstFloatChannelView regionView(Index first, Index count, Index channel) const override {
    return {samples.data() + first * mChannels + channel, count, Eigen::InnerStride<>(mChannels)};
  }
  ConstFloatChannelView channelView(Index channel) const override { return regionView(0, mFrames, channel); }
  FloatFramesView allFramesView() override {
    return {samples.data(), mChannels, mFrames, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(mChannels, 1)};
  }
  ConstFloatFramesView allFramesView() const override {
    return {samples.data(), mChannels, mFrames, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(mChannels, 1)};
  }
  Index frameCount() const override { return mFrames; }
  Index channelCount() const override { return mChannels; }
  double sampleRate() const override { return mSampleRate; }
  void refresh() override { ++refreshes; }

  std::vector<float> samples;
  bool acquirable = true;
  bool present = true;
  int acquisitions = 0, releases = 0, refreshes = 0;

private:
  Index mFrames = 0;
  Index mChannels = 1;
  double mSampleRate = 8000.0;
};

} // namespace veltra::client::graphgrain::testing
