/*
 * Wraps a vector of floats in the adaptor interface, so that a client can run on it without a
 * server. The vector moves in at construction and the views point straight into it: writes through
 * a view show up in samples(), and a view stays usable only while the adaptor lives.
 */
#pragma once
// A mono BufferAdaptor over samples held in memory: the source (or report)
// buffer that a client reads (or writes) in the benchmarks, standing in for a
// server buffer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffers/BufferAdaptor.hpp"

namespace veltra::bench {

class MemoryBuffer : public client::BufferAdaptor {
public:
  MemoryBuffer(std::vector<float> samples, double sampleRate)
      : mSamples(std::move(samples)), mRate(sampleRate) {}

  static std::shared_ptr<MemoryBuffer> of(std::vector<float> samples, double sampleRate) {
    return std::make_shared<MemoryBuffer>(std::move(samples), sampleRate);
  }

  bool acquireAccess() override { return true; }
  void releaseAccess() override {}
  bool isValid() const override { return true; }
  bool isPresent() const override { return true; }
  // Fails even for the current size, so the pointers in views stay good for the adaptor's life.
  client::Result resize(Index, Index, double) override { return client::Result::error("fixed size"); }
  std::string describe() const override { return "memory"; }
  // The channel plays no part, as there is one only; the caller must keep first >= 0 and first +
  // count <= frameCount().
  client::FloatChannelView regionView(Index first, Index count, Index) override {
    return {mSamples.data() + first, count, Eigen::InnerStride<>(1)};
  }
  client::FloatChannelView channelView(Index channel) override { return regionView(0, frameCount(), channel); }
  client::ConstFloatChannelView regionView(Index first, Index count, Index) const override {
    return {mSamples.data() + first, count, Eigen::InnerStride<>(1)};
  }
  client::ConstFloatChannelView channelView(Index channel) const override {
    return regionView(0, frameCount(), channel);
  }
  client::FloatFramesView allFramesView() override {
    // One row (the channel) by frameCount() columns; successive frames are one element apart, so
    // both strides are 1.
    return {mSamples.data(), 1, frameCount(), Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, 1)};
  }
  client::ConstFloatFramesView allFramesView() const override {
    return {mSamples.data(), 1, frameCount(), Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, 1)};
  }
  Index frameCount() const override { return static_cast<Index>(mSamples.size()); }
  Index channelCount() const override { return 1; }
  double sampleRate() const override { return mRate; }

  const std::vector<float>& samples() const { return mSamples; }

private:
  std::vector<float> mSamples;
  double mRate = 44100.0;
};

} // namespace veltra::bench
