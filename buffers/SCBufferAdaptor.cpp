/*
 * Gives bounds-checked views of the interleaved samples in a server buffer record, found either by
 * number in one of the world's two record arrays or passed in directly as a synth-local record.
 * Resizing, views and counts test that the record is usable first, so an unusable one yields an
 * error, an empty view or zero. Real locking exists only in SUPERNOVA builds; elsewhere acquiring
 * and sharing succeed at once.
 */
#include "buffers/SCBufferAdaptor.hpp"

#include <SC_InterfaceTable.h>
#include <SC_SndBuf.h>
#include <SC_World.h>

#include <limits>

namespace veltra::client {

namespace {

// Null for a number outside the array: with 1024 buffers, 1023 is the last accepted.
SndBuf* globalRecord(World* world, std::int64_t number, BufferSide side) {
  if (!world || number < 0 || number >= static_cast<std::int64_t>(world->mNumSndBufs)) return nullptr;
  return (side == BufferSide::RealTime ? world->mSndBufs : world->mSndBufsNonRealTimeMirror) + number;
}

} // namespace

SCBufferAdaptor::SCBufferAdaptor(std::int64_t bufferNumber, World* world, BufferSide side)
    : mRecord(globalRecord(world, bufferNumber, side)), mBufferNumber(bufferNumber), mWorld(world), mSide(side) {}

SCBufferAdaptor::SCBufferAdaptor(std::int64_t bufferNumber, World* world, SndBuf* localRecord, const Graph* graph)
    : mRecord(localRecord), mGraph(graph), mBufferNumber(bufferNumber), mWorld(world), mLocal(true),
      mSide(BufferSide::RealTime) {}

// A local buffer has a single record, so it stays on its side. A global adaptor is rebuilt from
// its number, because mRecord must point into the other array.
SCBufferAdaptor SCBufferAdaptor::onSide(BufferSide side) const {
  if (mLocal || side == mSide) return *this;
  return SCBufferAdaptor(mBufferNumber, mWorld, side);
}

// The adaptor keeps no state of an access: units of one instance may run it
// on several threads at once, so releaseAccess trusts its caller to pair it
// with an acquireAccess that succeeded.
bool SCBufferAdaptor::takesLock() const {
#ifdef SUPERNOVA
  // Mirror records and local ones are used without the exclusive lock.
  return mSide == BufferSide::RealTime && !mLocal && mRecord && !mRecord->isLocal;
#else
  return false;
#endif
}

bool SCBufferAdaptor::acquireAccess() {
#ifdef SUPERNOVA
  // Does not wait: false means the lock is held elsewhere, and then releaseAccess must not be
  // called.
  if (takesLock()) return mRecord->lock.try_lock();
#endif
  return true;
}

void SCBufferAdaptor::releaseAccess() {
#ifdef SUPERNOVA
  if (takesLock()) mRecord->lock.unlock();
#endif
}

#ifdef SUPERNOVA
namespace {
// Units lock the real-time record's spin lock, whichever record is read.
rw_spinlock* unitLock(World* world, std::int64_t number, bool local) {
  SndBuf* record = local ? nullptr : globalRecord(world, number, BufferSide::RealTime);
  return record ? &record->lock : nullptr;
}
} // namespace
#endif

bool SCBufferAdaptor::tryShareSamples() const {
#ifdef SUPERNOVA
  // With no global record there is nothing to lock and the call succeeds. shareSamplesDone looks
  // the record up in the same way, so the two stay paired.
  if (rw_spinlock* lock = unitLock(mWorld, mBufferNumber, mLocal)) return lock->try_lock_shared();
#endif
  return true;
}

void SCBufferAdaptor::shareSamplesDone() const {
#ifdef SUPERNOVA
  if (rw_spinlock* lock = unitLock(mWorld, mBufferNumber, mLocal)) lock->unlock_shared();
#endif
}

bool SCBufferAdaptor::isValid() const {
  // A local number is not checked against the global range; a null local record is caught by
  // usable() instead.
  if (mLocal) return true;
  return mWorld && mBufferNumber >= 0 && mBufferNumber < static_cast<std::int64_t>(mWorld->mNumSndBufs);
}

bool SCBufferAdaptor::usable() const { return mRecord != nullptr && isValid(); }

Result SCBufferAdaptor::resize(Index frames, Index channels, double sampleRate) {
  if (mLocal) {
    // A synth's local buffers are allocated with the synth; they cannot grow.
    if (!mRecord || mRecord->frames < frames || mRecord->channels < channels) {
      return Result().append(Result::Status::Error, "Local buffer must be presized adequetly, need ", frames,
                             " frames, ", channels, " channels.");
    }
    // Success leaves the record as it was: asking for 100 frames of a 512-frame local buffer still
    // gives a frameCount() of 512, and the requested sample rate is not applied.
    return {};
  }
  const auto failed = [&] {
    return Result().append(Result::Status::Error, "Resize on buffer ", mBufferNumber, " failed. (Requested ", frames,
                           " frames, ", channels, "channels)");
  };
  constexpr Index kIntMax = std::numeric_limits<int>::max();
  // fBufAlloc takes ints, so larger counts are turned away before the casts below could change
  // their value.
  if (!usable() || frames < 0 || channels < 0 || frames > kIntMax || channels > kIntMax) return failed();
  mPreviousData = mRecord->data;
  const int status = mWorld->ft->fBufAlloc(mRecord, static_cast<int>(channels), static_cast<int>(frames), sampleRate);
  // After the call mPreviousData is non-null only when the record now points at different samples,
  // whether or not the allocation reported success.
  if (mRecord->data == mPreviousData) mPreviousData = nullptr;
  if (status != 0) return failed();
  return {};
}

void SCBufferAdaptor::serveCapture(std::size_t samples) noexcept {
  if (mLocal && mRecord) mBinding.serve(*mRecord, samples);
}

// Tells callers when the samples have to come through a LocalCapture instead of the views.
bool SCBufferAdaptor::needsCapture() const { return mLocal && mWorld && mWorld->mRealTime; }

void SCBufferAdaptor::endBinding() noexcept {
  if (mLocal) mBinding.end();
}

std::string SCBufferAdaptor::describe() const { return std::to_string(mBufferNumber); }

// Offset of (firstFrame, channel) in the record, or -1 when the region is not
// inside the buffer.
SCBufferAdaptor::Index SCBufferAdaptor::checkedOffset(Index firstFrame, Index frameCount, Index channel) const {
  // usable() comes first because it covers the null record. In 4 frames of 2 channels, one frame
  // from frame 3 of channel 1 gives offset 7, while two frames from there give -1.
  if (!usable() || !mRecord->data) return -1;
  return interleavedOffset(mRecord->frames, mRecord->channels, firstFrame, frameCount, channel);
}

FloatChannelView SCBufferAdaptor::regionView(Index firstFrame, Index frameCount, Index channel) {
  const Index offset = checkedOffset(firstFrame, frameCount, channel);
  if (offset < 0) return FloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
  // Stepping by the channel count stays on one channel: channel 1 of a stereo buffer reads
  // elements 1, 3, 5 and so on.
  return FloatChannelView(mRecord->data + offset, frameCount, Eigen::InnerStride<>(mRecord->channels));
}

ConstFloatChannelView SCBufferAdaptor::regionView(Index firstFrame, Index frameCount, Index channel) const {
  const Index offset = checkedOffset(firstFrame, frameCount, channel);
  if (offset < 0) return ConstFloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
  return ConstFloatChannelView(mRecord->data + offset, frameCount, Eigen::InnerStride<>(mRecord->channels));
}

// A channel out of range needs no test here, since regionView turns it into an empty view.
FloatChannelView SCBufferAdaptor::channelView(Index channel) { return regionView(0, frameCount(), channel); }

ConstFloatChannelView SCBufferAdaptor::channelView(Index channel) const {
  return regionView(0, frameCount(), channel);
}

FloatFramesView SCBufferAdaptor::allFramesView() {
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  if (!usable() || !mRecord->data) return FloatFramesView(nullptr, 0, 0, Stride(1, 1));
  // The outer stride steps from frame to frame and the inner one from channel to channel, so entry
  // (c, f) is element f * channels + c.
  return FloatFramesView(mRecord->data, mRecord->channels, mRecord->frames, Stride(mRecord->channels, 1));
}

ConstFloatFramesView SCBufferAdaptor::allFramesView() const {
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  if (!usable() || !mRecord->data) return ConstFloatFramesView(nullptr, 0, 0, Stride(1, 1));
  return ConstFloatFramesView(mRecord->data, mRecord->channels, mRecord->frames, Stride(mRecord->channels, 1));
}

SCBufferAdaptor::Index SCBufferAdaptor::frameCount() const { return usable() ? mRecord->frames : 0; }
SCBufferAdaptor::Index SCBufferAdaptor::channelCount() const { return usable() ? mRecord->channels : 0; }
double SCBufferAdaptor::sampleRate() const {
  if (!usable()) return 0.0;
  // A global record with no rate of its own reports the server's full rate; usable() has already
  // ruled out a null mWorld here. A local record's rate is returned as it stands, even when zero.
  if (!mLocal && mRecord->samplerate == 0.0) return mWorld->mFullRate.mSampleRate;
  return mRecord->samplerate;
}

} // namespace veltra::client
