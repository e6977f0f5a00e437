/*
 * Copies buffers into memory of their own in bounded steps, so that a reader gets samples nobody
 * else rewrites. Building a BufferCopies snapshots the parameters, puts a BufferCopy in place of
 * each bound buffer and queues it with its original. A copy fixes its shape and allocates when
 * built, or starts a capture whose size is known only at its end. Repeated copySome calls then
 * fill the copies one after another, and views stay empty until a copy is complete. False from
 * copySome means no work is left, not that it succeeded: complete() tells that.
 */
#include "framework/BufferCopy.hpp"

#include "buffers/SCBufferAdaptor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

namespace veltra::client {
namespace {

// Releases an acquired original when a step ends, whichever way.
struct Access {
  explicit Access(BufferAdaptor& buffer) : buffer(buffer), granted(buffer.acquireAccess()) {}
  ~Access() {
    if (granted) buffer.releaseAccess();
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  BufferAdaptor& buffer;
  bool granted;
};

// A server buffer's samples shared for one run read (a unit writing them
// waits meanwhile): runs are short, so that the wait stays one of a few
// microseconds. Busy, the run waits for the writer to end.
class SharedRun {
public:
  // 16384 samples, 64 KiB of floats: 8192 frames of a stereo buffer per run.
  static constexpr Index kSamples = Index(1) << 14;

  // For any other kind of adaptor the cast gives null, and both constructor and destructor do
  // nothing.
  explicit SharedRun(const BufferAdaptor& original) : mServer(dynamic_cast<const SCBufferAdaptor*>(&original)) {
    if (!mServer) return;
    while (!mServer->tryShareSamples()) std::this_thread::yield();
  }
  ~SharedRun() {
    if (mServer) mServer->shareSamplesDone();
  }
  SharedRun(const SharedRun&) = delete;
  SharedRun& operator=(const SharedRun&) = delete;

private:
  const SCBufferAdaptor* mServer;
};

// A global buffer as the non-real-time thread reads it (its mirror record),
// also one a unit bound on the real-time side: that record is the audio
// thread's, and in supernova its adaptor's access would lock the buffer
// exclusively. Other buffers stay as they are.
std::shared_ptr<BufferAdaptor> readableOffRealTime(const std::shared_ptr<BufferAdaptor>& original) {
  auto* server = dynamic_cast<SCBufferAdaptor*>(original.get());
  // A local buffer passes through unchanged, because the BufferCopy built on it decides whether it
  // needs a capture.
  if (!server || server->isLocal() || server->side() == BufferSide::NonRealTime) return original;
  return std::make_shared<SCBufferAdaptor>(server->onSide(BufferSide::NonRealTime));
}

} // namespace

BufferCopy::BufferCopy(BufferAdaptor& original) { takeShape(original); }

// The original must not be null: a failed cast leads to takeShape, which dereferences it.
BufferCopy::BufferCopy(const std::shared_ptr<BufferAdaptor>& original) {
  auto* local = dynamic_cast<SCBufferAdaptor*>(original.get());
  if (!local || !local->needsCapture()) {
    takeShape(*original);
    return;
  }
  // The record is not this thread's to read, not even for the shape.
  mDescription = local->describe();
  // Provisional until the capture ends: followCapture withdraws the last two if it is refused.
  mValid = mAcquirable = mPresent = true;
  mCapture = std::make_unique<LocalCapture>(std::static_pointer_cast<SCBufferAdaptor>(original));
}

void BufferCopy::takeShape(BufferAdaptor& original) {
  mValid = original.isValid();
  mDescription = original.describe();
  // Held to the end of this function only. copySome acquires the original anew at each step, hence
  // the address and strides noted below for it to compare.
  const Access access(original);
  mAcquirable = access.granted;
  if (!mAcquirable) return;
  mPresent = original.isPresent();
  if (!mPresent) return;
  mSampleRate = original.sampleRate();
  const ConstFloatFramesView frames = static_cast<const BufferAdaptor&>(original).allFramesView();
  mChannels = frames.rows();
  mFrames = frames.cols();
  mSource = frames.data();
  mSourceInner = frames.innerStride();
  mSourceOuter = frames.outerStride();
  // The floats are left uninitialised, which is why offset and the frame views give nothing before
  // the copy is complete. An empty buffer gets no storage at all.
  if (mChannels * mFrames > 0) mSamples.reset(new float[static_cast<std::size_t>(mChannels * mFrames)]);
}

BufferCopy::~BufferCopy() = default;

// The capture's progress; its outcome taken as the copy's samples once done.
bool BufferCopy::followCapture() {
  // Starting from Refused sends an exception thrown by poll down the same path as a refusal.
  LocalCapture::Status status = LocalCapture::Status::Refused;
  try {
    status = mCapture->poll();
  } catch (const std::bad_alloc&) {
    // No room for the samples: the copy reads as a buffer not to be had.
  }
  if (status == LocalCapture::Status::Pending) return true;
  if (status == LocalCapture::Status::Complete) {
    mFrames = mCapture->frames();
    mChannels = mCapture->channels();
    mSampleRate = mCapture->sampleRate();
    mSamples = mCapture->takeSamples();
  } else {
    mAcquirable = mPresent = false;
    mFrames = mChannels = 0;
  }
  // The samples arrive whole, so no frame is left to copy: once the capture is dropped, later
  // copySome calls stop at their first frame test.
  mNextFrame = mFrames;
  mCapture.reset();
  return false;
}

bool BufferCopy::copySome(BufferAdaptor& original, std::size_t samples) {
  if (mCapture) return followCapture();
  if (mChanged || mNextFrame == mFrames) return false;
  const Access access(original);
  const ConstFloatFramesView frames = static_cast<const BufferAdaptor&>(original).allFramesView();
  // Between steps the original may have been freed, reallocated or reshaped. Carrying on would
  // join parts of two different buffers, so the copy is given up for good. Address, shape and
  // strides are compared, not the samples.
  if (!access.granted || !original.isPresent() || frames.data() != mSource || frames.rows() != mChannels ||
      frames.cols() != mFrames || frames.innerStride() != mSourceInner || frames.outerStride() != mSourceOuter) {
    mChanged = true;
    return false;
  }
  // Clamped before the cast, since withBufferCopies passes the largest size_t, which would turn
  // negative as an Index.
  const auto budget = static_cast<Index>(std::min<std::size_t>(samples, std::numeric_limits<Index>::max()));
  const Index width = std::max<Index>(mChannels, 1);
  // At least one frame per call, so that a budget smaller than the channel count still advances.
  // With 65536 samples and two channels a call covers 32768 frames, in four runs of 8192.
  const Index end = mNextFrame + std::min<Index>(mFrames - mNextFrame, std::max<Index>(1, budget / width));
  const Index framesPerRun = std::max<Index>(1, SharedRun::kSamples / width);
  while (mNextFrame < end) {
    const Index count = std::min<Index>(end - mNextFrame, framesPerRun);
    float* into = mSamples.get() + mNextFrame * mChannels;
    // Made anew for each run, so a waiting writer can get in between two runs, while the access
    // above lasts for the whole call.
    const SharedRun run(original);
    // Rows are channels and columns are frames: these strides mean tightly interleaved samples,
    // which is also the copy's own layout. Anything else is gathered sample by sample.
    if (mSourceInner == 1 && mSourceOuter == mChannels) {
      std::memcpy(into, mSource + mNextFrame * mChannels, static_cast<std::size_t>(count * mChannels) * sizeof(float));
    } else {
      for (Index f = 0; f < count; ++f) {
        for (Index c = 0; c < mChannels; ++c) into[f * mChannels + c] = frames(c, mNextFrame + f);
      }
    }
    mNextFrame += count;
  }
  return mNextFrame < mFrames;
}

Result BufferCopy::resize(Index, Index, double) {
  return Result::error("A copy of buffer " + mDescription + " cannot be resized");
}

// A negative result means there is nothing to view, and both regionView overloads turn it into an
// empty view.
BufferCopy::Index BufferCopy::offset(Index firstFrame, Index frameCount, Index channel) const {
  if (!complete() || !mSamples) return -1;
  return interleavedOffset(mFrames, mChannels, firstFrame, frameCount, channel);
}

FloatChannelView BufferCopy::regionView(Index firstFrame, Index frameCount, Index channel) {
  const Index at = offset(firstFrame, frameCount, channel);
  if (at < 0) return FloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
  // Samples of one channel lie mChannels apart: in a stereo copy, frame 10 of channel 1 is at
  // index 21 and frame 11 at 23.
  return FloatChannelView(mSamples.get() + at, frameCount, Eigen::InnerStride<>(mChannels));
}

ConstFloatChannelView BufferCopy::regionView(Index firstFrame, Index frameCount, Index channel) const {
  const Index at = offset(firstFrame, frameCount, channel);
  if (at < 0) return ConstFloatChannelView(nullptr, 0, Eigen::InnerStride<>(1));
  return ConstFloatChannelView(mSamples.get() + at, frameCount, Eigen::InnerStride<>(mChannels));
}

FloatChannelView BufferCopy::channelView(Index channel) { return regionView(0, mFrames, channel); }

ConstFloatChannelView BufferCopy::channelView(Index channel) const { return regionView(0, mFrames, channel); }

FloatFramesView BufferCopy::allFramesView() {
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  if (!complete() || !mSamples) return FloatFramesView(nullptr, 0, 0, Stride(1, 1));
  // Eigen takes the outer stride first: mChannels from frame to frame, 1 from channel to channel.
  return FloatFramesView(mSamples.get(), mChannels, mFrames, Stride(mChannels, 1));
}

ConstFloatFramesView BufferCopy::allFramesView() const {
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  if (!complete() || !mSamples) return ConstFloatFramesView(nullptr, 0, 0, Stride(1, 1));
  return ConstFloatFramesView(mSamples.get(), mChannels, mFrames, Stride(mChannels, 1));
}

BufferCopies::BufferCopies(const ParameterSet& parameters) : mSnapshot(parameters) {
  for (Index i = 0; i < mSnapshot.size(); ++i) {
    if (const std::shared_ptr<BufferAdaptor> bound = mSnapshot.bufferValue(i)) {
      std::shared_ptr<BufferAdaptor> original = readableOffRealTime(bound);
      auto copy = std::make_shared<BufferCopy>(original);
      mSnapshot.setBuffer(i, copy);
      mCopies.push_back(copy);
      // The pair shares ownership of the original, keeping its adaptor alive until copySome
      // removes the entry.
      mPending.emplace_back(original, std::move(copy));
    }
  }
}

// Works from the back of the list and deals with one buffer per call, so the budget is never
// spread over two.
bool BufferCopies::copySome(std::size_t samples) {
  while (!mPending.empty()) {
    auto& [original, copy] = mPending.back();
    if (copy->copySome(*original, samples)) return true;
    // Reached also when the copy was given up or its capture refused, so one lost buffer does not
    // hold up the others.
    mPending.pop_back();
    if (!mPending.empty()) return true; // the next buffer in the next step
  }
  return false;
}

bool BufferCopies::complete() const {
  // True as well when no parameter had a buffer bound.
  return std::all_of(mCopies.begin(), mCopies.end(), [](const auto& copy) { return copy->complete(); });
}

ParameterSet withBufferCopies(const ParameterSet& parameters) {
  BufferCopies copies(parameters);
  // With an unlimited budget each call finishes one buffer, except that a pending capture is
  // polled again until it ends.
  while (copies.copySome(std::numeric_limits<std::size_t>::max())) {
  }
  return copies.snapshot();
}

} // namespace veltra::client
