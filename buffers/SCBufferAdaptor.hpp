#pragma once
// BufferAdaptor over a SuperCollider server buffer: a global buffer, reached
// through the server's non-real-time mirror record, or a buffer local to the
// synth that runs a query unit. The adaptor never owns the samples and takes
// no lock; acquireAccess/releaseAccess only bracket a use.
//
// Threads: made on the command thread (command arguments) and on the audio
// thread (unit controls); every operation except resize is constant time and
// allocation-free. resize calls the host's fBufAlloc and belongs on the
// non-real-time thread.
#include "buffers/BufferAdaptor.hpp"

#include <cstdint>
#include <string>

struct World;
struct SndBuf;

namespace veltra::client {

class SCBufferAdaptor final : public BufferAdaptor {
public:
  // Global buffer `bufferNumber` of `world`. Out of range, the adaptor is
  // invalid and reports no frames. A record whose sample rate is 0 is given
  // the server's sample rate.
  SCBufferAdaptor(std::int64_t bufferNumber, World* world);
  // Local buffer of a synth: `record` is its entry in the graph's local buffers.
  SCBufferAdaptor(std::int64_t bufferNumber, World* world, SndBuf* localRecord);

  bool acquireAccess() override { return true; }
  void releaseAccess() override {}
  bool isValid() const override;
  bool isPresent() const override { return true; }
  Result resize(Index frames, Index channels, double sampleRate) override;
  std::string describe() const override;
  // Views outside the buffer (first frame + count beyond the frames, channel
  // beyond the channels) come back empty rather than pointing past the data.
  FloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) override;
  FloatChannelView channelView(Index channel) override;
  ConstFloatChannelView regionView(Index firstFrame, Index frameCount, Index channel) const override;
  ConstFloatChannelView channelView(Index channel) const override;
  FloatFramesView allFramesView() override;
  ConstFloatFramesView allFramesView() const override;
  Index frameCount() const override;
  Index channelCount() const override;
  double sampleRate() const override;

  std::int64_t bufferNumber() const { return mBufferNumber; }
  bool isLocal() const { return mLocal; }
  const SndBuf* record() const { return mRecord; }
  // Sample memory that the last resize replaced (never freed here).
  const float* previousData() const { return mPreviousData; }

  // True when this adaptor is the one that binding `bufferNumber` (global or
  // local `record`) in `world` would make, so that it can be kept.
  bool designates(std::int64_t bufferNumber, const World* world, const SndBuf* record, bool local) const {
    return mBufferNumber == bufferNumber && mWorld == world && mRecord == record && mLocal == local;
  }

  // Re-applies the binding rule for a record whose sample rate is 0.
  void adoptServerRateIfUnset();

private:
  bool usable() const;
  Index checkedOffset(Index firstFrame, Index frameCount, Index channel) const;

  SndBuf* mRecord = nullptr;
  float* mPreviousData = nullptr;
  std::int64_t mBufferNumber = -1;
  World* mWorld = nullptr;
  bool mLocal = false;
};

} // namespace veltra::client
