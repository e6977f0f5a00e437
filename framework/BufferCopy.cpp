#include "framework/BufferCopy.hpp"

#include <algorithm>
#include <cstring>

namespace veltra::client {

BufferCopy::BufferCopy(BufferAdaptor& original)
    : mValid(original.isValid()), mDescription(original.describe()) {
  mAcquirable = original.acquireAccess();
  if (!mAcquirable) return;
  struct Release {
    BufferAdaptor& buffer;
    ~Release() { buffer.releaseAccess(); }
  } release{original};
  mPresent = original.isPresent();
  if (!mPresent) return;
  mSampleRate = original.sampleRate();
  const ConstFloatFramesView frames = static_cast<const BufferAdaptor&>(original).allFramesView();
  mChannels = frames.rows();
  mFrames = frames.cols();
  mSampleCount = static_cast<std::size_t>(mChannels * mFrames);
  if (mSampleCount == 0) return;
  mSamples.reset(new float[mSampleCount]);
  if (frames.innerStride() == 1 && frames.outerStride() == mChannels) {
    std::memcpy(mSamples.get(), frames.data(), mSampleCount * sizeof(float));
    return;
  }
  for (Index f = 0; f < mFrames; ++f) {
    for (Index c = 0; c < mChannels; ++c) mSamples[static_cast<std::size_t>(f * mChannels + c)] = frames(c, f);
  }
}

Result BufferCopy::resize(Index, Index, double) {
  return Result::error("A copy of buffer " + mDescription + " cannot be resized");
}

BufferCopy::Index BufferCopy::offset(Index firstFrame, Index frameCount, Index channel) const {
  if (firstFrame < 0 || frameCount < 0 || channel < 0 || channel >= mChannels || firstFrame > mFrames ||
      frameCount > mFrames - firstFrame) {
    return -1;
  }
  return firstFrame * mChannels + channel;
}

FloatChannelView BufferCopy::regionView(Index firstFrame, Index frameCount, Index channel) {
  const Index at = offset(firstFrame, frameCount, channel);
  if (at < 0 || !mSamples) return FloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
  return FloatChannelView(mSamples.get() + at, frameCount, Eigen::InnerStride<>(mChannels));
}

ConstFloatChannelView BufferCopy::regionView(Index firstFrame, Index frameCount, Index channel) const {
  const Index at = offset(firstFrame, frameCount, channel);
  if (at < 0 || !mSamples) return ConstFloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
  return ConstFloatChannelView(mSamples.get() + at, frameCount, Eigen::InnerStride<>(mChannels));
}

FloatChannelView BufferCopy::channelView(Index channel) { return regionView(0, mFrames, channel); }

ConstFloatChannelView BufferCopy::channelView(Index channel) const { return regionView(0, mFrames, channel); }

FloatFramesView BufferCopy::allFramesView() {
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  if (!mSamples) return FloatFramesView(nullptr, 0, 0, Stride(1, 1));
  return FloatFramesView(mSamples.get(), mChannels, mFrames, Stride(mChannels, 1));
}

ConstFloatFramesView BufferCopy::allFramesView() const {
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  if (!mSamples) return ConstFloatFramesView(nullptr, 0, 0, Stride(1, 1));
  return ConstFloatFramesView(mSamples.get(), mChannels, mFrames, Stride(mChannels, 1));
}

ParameterSet withBufferCopies(const ParameterSet& parameters) {
  ParameterSet copy = parameters;
  for (Index i = 0; i < copy.size(); ++i) {
    if (const std::shared_ptr<BufferAdaptor>& buffer = copy.bufferValue(i)) {
      copy.setBuffer(i, std::make_shared<BufferCopy>(*buffer));
    }
  }
  return copy;
}

} // namespace veltra::client
