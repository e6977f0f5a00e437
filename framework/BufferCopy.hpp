#pragma once
// A private copy of a buffer, for an analysis that runs apart from the
// server's non-real-time thread. Server buffers may be reallocated or freed
// by that thread at any moment, so a background analysis reads none of them:
// its parameter snapshot names copies, taken in a non-real-time stage.
//
// The copy answers every query as the original did when it was taken (a
// buffer that could not be acquired or was absent stays so, and reads as
// empty); its samples can be read, not resized.
#include "buffers/BufferAdaptor.hpp"
#include "parameters/ParameterSet.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace veltra::client {

class BufferCopy final : public BufferAdaptor {
public:
  // Non-real-time thread (where `original` may be read). Copies every
  // channel and frame; may throw std::bad_alloc.
  explicit BufferCopy(BufferAdaptor& original);

  bool acquireAccess() override { return mAcquirable; }
  void releaseAccess() override {}
  bool isValid() const override { return mValid; }
  bool isPresent() const override { return mPresent; }
  Result resize(Index frames, Index channels, double sampleRate) override;
  std::string describe() const override { return mDescription; }
  FloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) override;
  FloatChannelView channelView(Index channel) override;
  ConstFloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) const override;
  ConstFloatChannelView channelView(Index channel) const override;
  FloatFramesView allFramesView() override;
  ConstFloatFramesView allFramesView() const override;
  Index frameCount() const override { return mFrames; }
  Index channelCount() const override { return mChannels; }
  double sampleRate() const override { return mSampleRate; }

private:
  Index offset(Index firstFrame, Index frameCount, Index channel) const;

  // Interleaved, frame-major. Left uninitialised before the copy: the copy
  // is made in a non-real-time stage, which should touch each page once.
  std::unique_ptr<float[]> mSamples;
  std::size_t mSampleCount = 0;
  Index mFrames = 0;
  Index mChannels = 0;
  double mSampleRate = 0.0;
  bool mAcquirable = false;
  bool mValid = false;
  bool mPresent = false;
  std::string mDescription;
};

// `parameters` with every buffer it names replaced by a BufferCopy.
// Non-real-time thread; may throw std::bad_alloc.
ParameterSet withBufferCopies(const ParameterSet& parameters);

} // namespace veltra::client
