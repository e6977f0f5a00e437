#pragma once
// Writing a client's per-block report into its output buffer, on the audio
// thread. One writer per block:
//
//   ReportWriter report(params.bufferValue(kOutputBuffer), 2);
//   ... report.write(0, frame); report.write(1, label); ...
//   // end of scope: refresh, then release if acquired
//
// The writer is active when the buffer is given, could be acquired, exists
// and has exactly `requiredFrames` frames (and a channel to write). write()
// stores a value into channel 0 as a 32-bit float, and does nothing when the
// writer is inactive or the frame is outside the report.
// Promises: no allocation, no lock, constant time per call.
#include "buffers/BufferAdaptor.hpp"

#include <cstdint>
#include <memory>

namespace veltra::client {

class ReportWriter {
public:
  using Index = std::int64_t;

  ReportWriter(const std::shared_ptr<BufferAdaptor>& buffer, Index requiredFrames)
      : mBuffer(buffer), mRequiredFrames(requiredFrames) {
    if (!mBuffer) return;
    mAcquired = mBuffer->acquireAccess();
    if (mAcquired && mBuffer->isPresent() && mBuffer->frameCount() == requiredFrames &&
        mBuffer->channelCount() >= 1) {
      FloatChannelView channel = mBuffer->channelView(0);
      mData = channel.data();
      mStride = channel.innerStride();
      mActive = mData != nullptr && channel.size() == requiredFrames;
    }
  }

  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  ~ReportWriter() {
    if (!mBuffer) return;
    mBuffer->refresh();
    if (mAcquired) mBuffer->releaseAccess();
  }

  bool active() const { return mActive; }

  void write(Index frame, double value) {
    if (mActive && frame >= 0 && frame < mRequiredFrames) mData[frame * mStride] = static_cast<float>(value);
  }

private:
  std::shared_ptr<BufferAdaptor> mBuffer; // a copy: no allocation, keeps the adaptor for the block
  float* mData = nullptr;
  Index mStride = 1;
  Index mRequiredFrames = 0;
  bool mAcquired = false;
  bool mActive = false;
};

} // namespace veltra::client
