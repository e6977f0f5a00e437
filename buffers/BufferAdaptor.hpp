#pragma once
// Access to a multichannel block of 32-bit float samples that someone else
// owns (a server buffer). Samples are interleaved: sample (frame f, channel c)
// is element f * channelCount() + c.
//
// Use an adaptor in this order: acquireAccess, checks (isPresent, isValid,
// counts), views, refresh, releaseAccess. Views are Eigen maps (pointer,
// count, stride in elements); a view of an unusable buffer is empty.
//
// The virtual operations keep this slot order: destructor, acquireAccess,
// releaseAccess, isValid, isPresent, resize, describe, regionView,
// channelView, regionView (read-only), channelView (read-only),
// allFramesView, allFramesView (read-only), frameCount, channelCount,
// sampleRate, refresh.
#include "parameters/Result.hpp"

#include <Eigen/Core>
#include <cstdint>
#include <string>

namespace veltra::client {

// One channel (or a run of frames of it): `size` samples, `stride` apart.
using FloatChannelView = Eigen::Map<Eigen::VectorXf, Eigen::Unaligned, Eigen::InnerStride<>>;
using ConstFloatChannelView = Eigen::Map<const Eigen::VectorXf, Eigen::Unaligned, Eigen::InnerStride<>>;
// All frames: rows are channels, columns frames (strides 1 and channelCount).
using FloatFramesView =
    Eigen::Map<Eigen::MatrixXf, Eigen::Unaligned, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using ConstFloatFramesView =
    Eigen::Map<const Eigen::MatrixXf, Eigen::Unaligned, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

class BufferAdaptor {
public:
  using Index = std::int64_t;

  virtual ~BufferAdaptor() = default;
  virtual bool acquireAccess() = 0;
  virtual void releaseAccess() = 0;
  virtual bool isValid() const = 0;
  virtual bool isPresent() const = 0;
  virtual Result resize(Index frames, Index channels, double sampleRate) = 0;
  virtual std::string describe() const = 0;
  virtual FloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) = 0;
  virtual FloatChannelView channelView(Index channel) = 0;
  virtual ConstFloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) const = 0;
  virtual ConstFloatChannelView channelView(Index channel) const = 0;
  virtual FloatFramesView allFramesView() = 0;
  virtual ConstFloatFramesView allFramesView() const = 0;
  virtual Index frameCount() const = 0;
  virtual Index channelCount() const = 0;
  virtual double sampleRate() const = 0;
  // Makes written samples visible to the owner; nothing to do by default.
  virtual void refresh() {}

protected:
  BufferAdaptor() = default;
  BufferAdaptor(const BufferAdaptor&) = default;
  BufferAdaptor& operator=(const BufferAdaptor&) = default;
};

// Where frame `firstFrame` of `channel` lies in `frames` x `channels`
// interleaved samples (frame-major), or -1 when the region of `frameCount`
// frames from there is not inside them. The check every adaptor's views make.
inline BufferAdaptor::Index interleavedOffset(BufferAdaptor::Index frames, BufferAdaptor::Index channels,
                                              BufferAdaptor::Index firstFrame, BufferAdaptor::Index frameCount,
                                              BufferAdaptor::Index channel) {
  if (firstFrame < 0 || frameCount < 0 || channel < 0 || channel >= channels || firstFrame > frames ||
      frameCount > frames - firstFrame) {
    return -1;
  }
  return firstFrame * channels + channel;
}

} // namespace veltra::client
