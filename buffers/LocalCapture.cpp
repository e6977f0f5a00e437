/*
 * Hands a local buffer's samples from the audio thread to an analysis thread through one atomic
 * phase. Each side touches the shared plain fields only in the phases that belong to it, then
 * passes them on with a release store that the other side's acquire load pairs with. Polling posts
 * the capture and allocates its storage; served blocks report the shape and copy the samples.
 * Every final outcome unlinks the capture from its binding first, so no block can still be writing
 * into it.
 */
#include "buffers/LocalCapture.hpp"

#include "buffers/SCBufferAdaptor.hpp"

#include <SC_SndBuf.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace veltra::client {

// Whoever finds a capture posted must announce itself in mServing before it
// looks, and the retracting side clears mPosted before it waits for mServing
// to fall to zero (both sequentially consistent): so either the audio thread
// sees no capture, or the retracting side sees it stepping and waits.
void LocalBinding::serve(const SndBuf& record, std::size_t samples) noexcept {
  if (!mPosted.load(std::memory_order_relaxed)) return; // the usual block: nothing asked
  mServing.fetch_add(1, std::memory_order_seq_cst);
  if (LocalCapture* capture = mPosted.load(std::memory_order_seq_cst)) capture->step(record, samples);
  mServing.fetch_sub(1, std::memory_order_release);
}

void LocalBinding::end() noexcept {
  // The flag is set before mPosted is read, while poll posts before it reads ended(). Whichever
  // side comes second sees the other, so a capture posted during the end is still refused.
  mEnded.store(true, std::memory_order_seq_cst);
  mServing.fetch_add(1, std::memory_order_seq_cst);
  if (LocalCapture* capture = mPosted.load(std::memory_order_seq_cst)) capture->refuse();
  mServing.fetch_sub(1, std::memory_order_release);
}

LocalCapture::LocalCapture(std::shared_ptr<SCBufferAdaptor> source)
    : mSource(std::move(source)), mBinding(mSource ? mSource->localBinding() : nullptr) {}

LocalCapture::~LocalCapture() { retract(); }

void LocalCapture::step(const SndBuf& record, std::size_t samples) noexcept {
  mServed.fetch_add(1, std::memory_order_relaxed);
  switch (mPhase.load(std::memory_order_acquire)) {
  case kPosted:
    mData = record.data;
    mFrames = record.data ? std::max(record.frames, 0) : 0;
    mChannels = record.data ? std::max(record.channels, 0) : 0;
    mSampleRate = record.samplerate;
    mPhase.store(kShaped, std::memory_order_release);
    return;
  case kReady: {
    // The storage was sized for the shape reported earlier, so a record that has changed since is
    // refused before anything is read through the old pointer.
    if (record.data != mData || record.frames != mFrames || record.channels != mChannels) {
      refuse();
      return;
    }
    const Index total = mFrames * mChannels;
    // For 40000 frames of 2 channels, 80000 samples, with 32768 allowed per call, three calls copy
    // 32768, 32768 and 14464.
    const Index count = std::min<Index>(total - mCopied, static_cast<Index>(samples));
    std::memcpy(mInto + mCopied, mData + mCopied, static_cast<std::size_t>(count) * sizeof(float));
    mCopied += count;
    if (mCopied == total) mPhase.store(kComplete, std::memory_order_release);
    return;
  }
  default:
    return;
  }
}

void LocalCapture::refuse() noexcept {
  int phase = mPhase.load(std::memory_order_relaxed);
  // Relies on the enum order: phases from kComplete on are final, so a finished copy is not turned
  // into a refusal. A failed exchange reloads `phase` and the test runs again.
  while (phase < kComplete && !mPhase.compare_exchange_weak(phase, kRefused, std::memory_order_acq_rel)) {
  }
}

void LocalCapture::retract() noexcept {
  if (!mIsPosted) return;
  LocalCapture* self = this;
  // Exchanging only against this capture leaves another one's post in place.
  mBinding->mPosted.compare_exchange_strong(self, nullptr, std::memory_order_seq_cst);
  while (mBinding->mServing.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  mIsPosted = false;
}

LocalCapture::Status LocalCapture::settle(Status status) noexcept {
  retract();
  mOutcome = status;
  if (status == Status::Refused) mSamples.reset();
  return status;
}

LocalCapture::Status LocalCapture::poll() {
  if (mOutcome != Status::Pending) return mOutcome;
  const auto now = std::chrono::steady_clock::now();
  if (!mBinding) return settle(Status::Refused);
  if (!mIsPosted) {
    // The stall clock starts at the first poll, so time spent waiting for another capture to leave
    // the binding counts towards the timeout.
    if (mLastProgress == std::chrono::steady_clock::time_point{}) mLastProgress = now;
    LocalCapture* none = nullptr;
    // One capture at a time per binding: another one's end is waited for.
    if (mBinding->mPosted.compare_exchange_strong(none, this, std::memory_order_seq_cst)) {
      mIsPosted = true;
      if (mBinding->ended()) return settle(Status::Refused);
    }
  }
  if (mIsPosted) {
    switch (mPhase.load(std::memory_order_acquire)) {
    case kShaped:
      // An empty buffer completes without kReady, leaving the samples null.
      if (mFrames * mChannels == 0) return settle(Status::Complete);
      mSamples.reset(new float[static_cast<std::size_t>(mFrames * mChannels)]);
      mInto = mSamples.get();
      mPhase.store(kReady, std::memory_order_release);
      break;
    case kComplete: return settle(Status::Complete);
    case kRefused: return settle(Status::Refused);
    default: break;
    }
  }
  const std::uint64_t served = mServed.load(std::memory_order_relaxed);
  if (served != mServedSeen) {
    mServedSeen = served;
    mLastProgress = now;
  } else if (now - mLastProgress > kStallTimeout) {
    return settle(Status::Refused);
  }
  return Status::Pending;
}

LocalCapture::Status LocalCapture::wait() {
  for (;;) {
    const Status status = poll();
    if (status != Status::Pending) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

} // namespace veltra::client
