#pragma once
// Private copies of buffers, for an analysis that runs apart from the
// server's non-real-time thread. Server buffers may be reallocated or freed
// by that thread at any moment, so a background analysis reads none of them:
// its parameter snapshot names copies.
//
// A copy is made in two steps, both where the original may be read (the
// non-real-time thread, or a thread holding the server's NRT lock): the
// constructor takes the original's shape and allocates, without touching the
// samples; copySome then copies a run of frames at a time, so that no single
// hold of the lock lasts long. When the original's shape or memory changed
// in between, the copy stops and stays incomplete. A global buffer is read
// through the non-real-time thread's record, also one bound on the real-time
// side; in supernova each short run of it holds the buffer's spin lock
// shared, so that no unit writes the samples being read.
//
// A synth-local buffer is never read here: its copy is a capture that the
// unit which bound it serves from the audio thread (buffers/LocalCapture),
// and copySome only follows it. A capture refused (the synth ended, nothing
// serves it) leaves a complete copy of a buffer that cannot be acquired.
//
// Until it is complete a copy's views are empty. A complete copy answers
// every query as the original did when it was taken
// (a buffer that could not be acquired or was absent stays so, and reads as
// empty); its samples can be read, not resized.
#include "buffers/BufferAdaptor.hpp"
#include "buffers/LocalCapture.hpp"
#include "parameters/ParameterSet.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client {

class BufferCopy final : public BufferAdaptor {
public:
  // Takes the shape of `original`; may throw std::bad_alloc.
  explicit BufferCopy(BufferAdaptor& original);
  // The same, or for a synth-local buffer of a real-time server the capture
  // of it (posted by the first copySome).
  explicit BufferCopy(const std::shared_ptr<BufferAdaptor>& original);
  ~BufferCopy() override;

  // Copies up to about `samples` more samples of `original` (whole frames);
  // true while some remain to copy.
  bool copySome(BufferAdaptor& original, std::size_t samples);
  // Every sample copied, the original unchanged meanwhile.
  bool complete() const { return !mChanged && !mCapture && mNextFrame == mFrames; }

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
  void takeShape(BufferAdaptor& original);
  bool followCapture();

  // Interleaved, frame-major; left uninitialised until copied, so that each
  // page is touched once, by the copy.
  std::unique_ptr<float[]> mSamples;
  Index mFrames = 0;
  Index mChannels = 0;
  Index mNextFrame = 0;
  const float* mSource = nullptr; // the original's memory when the copy began
  Index mSourceInner = 1, mSourceOuter = 0;
  double mSampleRate = 0.0;
  bool mAcquirable = false;
  bool mValid = false;
  bool mPresent = false;
  bool mChanged = false;
  std::string mDescription;
  std::unique_ptr<LocalCapture> mCapture;
};

// A parameter snapshot whose buffers are copies, and the copying still to do.
class BufferCopies {
public:
  BufferCopies() = default;
  // Non-real-time thread: `parameters` with every buffer it names replaced by
  // a copy, nothing copied yet. May throw std::bad_alloc.
  explicit BufferCopies(const ParameterSet& parameters);

  // Where the originals may be read: copies a run of about `samples`
  // samples; true while some remain.
  bool copySome(std::size_t samples);
  // Every copy complete.
  bool complete() const;
  // Lets the originals go (anywhere off the real-time thread).
  void releaseOriginals() { mPending.clear(); }

  const ParameterSet& snapshot() const { return mSnapshot; }

private:
  ParameterSet mSnapshot;
  std::vector<std::pair<std::shared_ptr<BufferAdaptor>, std::shared_ptr<BufferCopy>>> mPending;
  std::vector<std::shared_ptr<BufferCopy>> mCopies;
};

// `parameters` with every buffer copied at once (non-real-time thread).
ParameterSet withBufferCopies(const ParameterSet& parameters);

} // namespace veltra::client
