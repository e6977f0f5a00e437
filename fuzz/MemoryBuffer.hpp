/*
 * Keeps interleaved float samples in one vector and hands out strided Eigen views straight into
 * it, so a write through a mutable view changes the stored samples. Channel views go through
 * regionView and its bounds check, and the frame count is derived from the vector's size. A resize
 * replaces the contents, so views taken earlier must not be used after it.
 */
#pragma once
// A BufferAdaptor over samples the fuzz target owns (one channel unless
// said otherwise), with the views a server buffer gives: out-of-range
// regions come back empty.
#include "buffers/BufferAdaptor.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::fuzz {

class MemoryBuffer final : public BufferAdaptor {
public:
  // A channel count below 1 becomes 1, because frameCount() divides by it.
  MemoryBuffer(std::vector<float> samples, Index channels, double sampleRate)
      : mSamples(std::move(samples)), mChannels(channels < 1 ? 1 : channels), mSampleRate(sampleRate) {}

  bool acquireAccess() override { return true; }
  void releaseAccess() override {}
  bool isValid() const override { return true; }
  bool isPresent() const override { return true; }
  Result resize(Index frames, Index channels, double sampleRate) override {
    // Refusal comes before any member changes, so a failed resize keeps the old samples; the limit
    // is 16777216 frames.
    if (frames < 0 || channels < 1 || frames > (Index(1) << 24)) return Result::error("resize refused");
    // Old samples are not carried over: everything is zero after a successful resize.
    mSamples.assign(static_cast<std::size_t>(frames * channels), 0.0f);
    mChannels = channels;
    mSampleRate = sampleRate;
    return {};
  }
  std::string describe() const override { return "memory"; }

  FloatChannelView regionView(Index first, Index count, Index channel) override {
    if (!inside(first, count, channel)) return FloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
    // With 2 channels, first 3 and channel 1, the view starts at element 3 * 2 + 1 = 7 and steps
    // by 2.
    return FloatChannelView(mSamples.data() + first * mChannels + channel, count, Eigen::InnerStride<>(mChannels));
  }
  ConstFloatChannelView regionView(Index first, Index count, Index channel) const override {
    if (!inside(first, count, channel)) return ConstFloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
    return ConstFloatChannelView(mSamples.data() + first * mChannels + channel, count,
                                 Eigen::InnerStride<>(mChannels));
  }
  FloatChannelView channelView(Index channel) override { return regionView(0, frameCount(), channel); }
  ConstFloatChannelView channelView(Index channel) const override { return regionView(0, frameCount(), channel); }
  FloatFramesView allFramesView() override {
    return FloatFramesView(mSamples.data(), mChannels, frameCount(), Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(mChannels, 1));
  }
  ConstFloatFramesView allFramesView() const override {
    return ConstFloatFramesView(mSamples.data(), mChannels, frameCount(),
                                Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(mChannels, 1));
  }
  // Integer division drops an incomplete last frame: 7 samples in 2 channels count as 3 frames.
  Index frameCount() const override { return static_cast<Index>(mSamples.size()) / mChannels; }
  Index channelCount() const override { return mChannels; }
  double sampleRate() const override { return mSampleRate; }

  const std::vector<float>& samples() const { return mSamples; }

private:
  bool inside(Index first, Index count, Index channel) const {
    // Subtracting first from the frame count avoids the overflow that first + count could hit.
    // With 10 frames, first 8 allows a count up to 2, and first 10 only a count of 0.
    return first >= 0 && count >= 0 && channel >= 0 && channel < mChannels && first <= frameCount() &&
           count <= frameCount() - first;
  }

  std::vector<float> mSamples;
  Index mChannels = 1;
  double mSampleRate = 48000.0;
};

} // namespace veltra::client::fuzz
