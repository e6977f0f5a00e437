#pragma once
// A copy of a synth-local buffer for an analysis, made by the audio thread
// while the synth is known to run.
//
// A local buffer, its record included, lives in its synth's memory, which
// the server frees on the audio thread whenever the synth ends (/n_free, a
// done action, /g_freeAll) and gives to the next synth that needs memory.
// Nothing lets another thread know that the synth is still there, so no
// other thread reads that memory: an analysis posts a capture on the
// binding, and the query unit that bound the buffer serves it in its own
// blocks, where the synth is alive by definition. First the unit reports
// the shape (frames, channels, rate); then, once the non-real-time side has
// allocated room for the samples, it copies at most a fixed number of
// samples a block (kSamplesPerBlock), so no block's cost grows with the
// buffer.
//
// The binding ends when its unit is destroyed, switches instance or binds
// another buffer; a capture posted on an ended binding is refused, and so is
// one that no block has served for kStallTimeout (the synth is paused, or no
// unit serves that binding any longer). A refused capture reads as a buffer
// that cannot be acquired. In a non-real-time server (a score) one thread
// plays both sides, so the samples are read directly between blocks, unless
// the binding ended.
//
// Threads: LocalBinding::serve and end run on the audio thread, lock-free
// and allocation-free; LocalCapture runs off the audio thread (it allocates
// the copy, and on leaving waits until no block is inside a step of it,
// which is at most one step).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

struct SndBuf;

namespace veltra::client {

class LocalCapture;
class SCBufferAdaptor;

// The meeting point of one local binding and the captures posted on it.
class LocalBinding {
public:
  LocalBinding() = default;
  // A copy of a binding is a new meeting point, no capture on it, ended when
  // the original was.
  LocalBinding(const LocalBinding& other) noexcept : mEnded(other.ended()) {}
  LocalBinding& operator=(const LocalBinding& other) noexcept {
    mEnded.store(other.ended(), std::memory_order_seq_cst);
    return *this;
  }

  // Audio thread, inside a block of a unit of the synth that holds `record`:
  // advances the capture posted on this binding, if any, by at most
  // `samples` samples.
  void serve(const SndBuf& record, std::size_t samples) noexcept;
  // Audio thread: the binding is over; a capture posted on it is refused.
  void end() noexcept;
  bool ended() const noexcept { return mEnded.load(std::memory_order_seq_cst); }

private:
  friend class LocalCapture;

  std::atomic<LocalCapture*> mPosted{nullptr};
  std::atomic<int> mServing{0}; // blocks inside a step of the posted capture
  std::atomic<bool> mEnded{false};
};

class LocalCapture {
public:
  using Index = std::int64_t;
  enum class Status { Pending, Complete, Refused };

  // About 30 microseconds of copying per block.
  static constexpr std::size_t kSamplesPerBlock = std::size_t(1) << 15;
  static constexpr std::chrono::milliseconds kStallTimeout{1000};

  // Off the audio thread; `source` is a local adaptor. Posts on the first poll.
  explicit LocalCapture(std::shared_ptr<SCBufferAdaptor> source);
  LocalCapture(const LocalCapture&) = delete;
  LocalCapture& operator=(const LocalCapture&) = delete;
  ~LocalCapture();

  // Advances the non-real-time side of the capture without waiting: posts
  // it, allocates the room for the samples once their shape is known (may
  // throw std::bad_alloc), watches for a stall. Pending until the audio
  // thread has copied everything or the capture is refused.
  Status poll();
  // poll until the capture is no longer pending, sleeping briefly between.
  Status wait();

  // After Complete: the shape the buffer had and its samples (interleaved,
  // frame-major; null when it has none).
  Index frames() const { return mFrames; }
  Index channels() const { return mChannels; }
  double sampleRate() const { return mSampleRate; }
  std::unique_ptr<float[]> takeSamples() { return std::move(mSamples); }

private:
  friend class LocalBinding;
  enum Phase : int { kPosted, kShaped, kReady, kComplete, kRefused };

  // Audio thread.
  void step(const SndBuf& record, std::size_t samples) noexcept;
  void refuse() noexcept;
  // Off the audio thread: takes the capture back from the binding and waits
  // for a block still inside a step of it.
  void retract() noexcept;
  Status settle(Status status) noexcept;

  std::shared_ptr<SCBufferAdaptor> mSource;
  LocalBinding* mBinding = nullptr;
  std::atomic<int> mPhase{kPosted};
  std::atomic<std::uint64_t> mServed{0}; // blocks that stepped it, for the stall clock
  // The shape: written by the audio thread before kShaped, read after it.
  const float* mData = nullptr;
  Index mFrames = 0;
  Index mChannels = 0;
  double mSampleRate = 0.0;
  // Allocated here before kReady; the audio thread writes it until kComplete.
  std::unique_ptr<float[]> mSamples;
  float* mInto = nullptr;
  Index mCopied = 0; // audio thread
  // This side's own.
  bool mIsPosted = false;
  Status mOutcome = Status::Pending;
  std::uint64_t mServedSeen = 0;
  std::chrono::steady_clock::time_point mLastProgress{};
};

} // namespace veltra::client
