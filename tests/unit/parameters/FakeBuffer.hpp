/*
 * Keeps the samples in one interleaved vector and hands out strided Eigen views that map it
 * directly, so writes through a view, through at or through samples all reach the same memory. A
 * test sets the public switches, passes the buffer to the code under test and then reads the
 * counters. The switches do not block anything here: views work without a prior acquireAccess.
 */
#pragma once
// An in-memory BufferAdaptor for tests: interleaved samples it owns, with
// switches for the failure paths and counters of acquire / release / refresh.
#include "buffers/BufferAdaptor.hpp"

#include <string>
#include <vector>

namespace veltra::client::test {

class FakeBuffer final : public BufferAdaptor {
public:
  // The size comes from the parameters, not from mFrames and mChannels, because samples is
  // declared first and is initialised before them.
  FakeBuffer(Index frames, Index channels, double rate = 44100.0, std::int64_t number = 0)
      : samples(static_cast<std::size_t>(frames * channels), 0.0f), mFrames(frames), mChannels(channels),
        mRate(rate), mNumber(number) {}

  bool acquireAccess() override {
    // Counts refused attempts too, so with acquirable false acquires grows although no access was
    // granted.
    ++acquires;
    return acquirable;
  }
  void releaseAccess() override { ++releases; }
  bool isValid() const override { return true; }
  bool isPresent() const override { return present; }
  Result resize(Index, Index, double) override { return Result::error("fixed size"); }
  std::string describe() const override { return std::to_string(mNumber); }
  FloatChannelView regionView(Index first, Index count, Index channel) override {
    // Frame f of a channel lies at f * mChannels + channel. With 2 channels, first 3 and channel
    // 1, the view starts at element 7 and continues at 9 and 11. The range is not checked.
    return FloatChannelView(samples.data() + first * mChannels + channel, count, Eigen::InnerStride<>(mChannels));
  }
  FloatChannelView channelView(Index channel) override { return regionView(0, mFrames, channel); }
  ConstFloatChannelView regionView(Index first, Index count, Index channel) const override {
    return ConstFloatChannelView(samples.data() + first * mChannels + channel, count,
                                 Eigen::InnerStride<>(mChannels));
  }
  ConstFloatChannelView channelView(Index channel) const override { return regionView(0, mFrames, channel); }
  FloatFramesView allFramesView() override {
    // The outer stride of mChannels steps between frames, and the inner stride of 1 between the
    // channels of one frame.
    return FloatFramesView(samples.data(), mChannels, mFrames, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(mChannels, 1));
  }
  ConstFloatFramesView allFramesView() const override {
    return ConstFloatFramesView(samples.data(), mChannels, mFrames,
                                Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(mChannels, 1));
  }
  Index frameCount() const override { return mFrames; }
  Index channelCount() const override { return mChannels; }
  double sampleRate() const override { return mRate; }
  void refresh() override { ++refreshes; }

  float& at(Index frame, Index channel) { return samples[static_cast<std::size_t>(frame * mChannels + channel)]; }

  // Views point into this storage, so changing its size leaves earlier ones dangling.
  std::vector<float> samples;
  bool acquirable = true;
  bool present = true;
  int acquires = 0;
  int releases = 0;
  int refreshes = 0;

private:
  Index mFrames = 0;
  Index mChannels = 0;
  double mRate = 0.0;
  std::int64_t mNumber = 0;
};

} // namespace veltra::client::test
