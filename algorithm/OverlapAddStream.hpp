#pragma once
// Streaming spectral resynthesis: one complex spectrum frame per hop in,
// overlap-added and normalised audio out, with no latency.
//
// Every block, for each hop that falls inside it, the stream asks the client
// for a spectrum frame (C rows of B = F/2 + 1 bins), inverse-transforms each
// row with an ISTFT (Hann, scaled 1/F, times the synthesis window), adds the
// W samples into an output ring and adds the window product w^2 into a
// parallel normalisation row. At the end of the block the block's samples are
// read out of the ring and divided by the accumulated window product, held
// above a floor D:
//
//   out[t] = sum_k frame_k[t - t_k] / max(sum_k w^2[t - t_k], D)
//
// over the frames k that cover t (frame k starts at output sample t_k = t_0 + kH).
// Samples that are exactly 0 are never divided. So the STFT frames of a
// signal, played with the same W, H, F, give back the signal delayed by
// floor(W/2) wherever the window products reach D.
//
// Why the floor: a frame's own window takes its edges to 0, but the divisor
// falls to 0 there too wherever frames do not overlap (H >= W, the edges of
// a lone frame after a reset or a settings change). Frames whose samples are
// not the windowed source (invented phases spread energy over the whole
// frame) would be multiplied by thousands there. D is kDivisorFloorFraction
// (0.4) of the largest steady-state value of the summed window products for
// the settings in force, computed with the setup. For every H <= W/2 the
// steady-state sum of the squared Hann window stays at or above half its
// largest value (exactly half at H = W/2, more at every other such hop), so
// there the floor is never reached and the output is bit for bit that of the
// plain division; 0.4 leaves a margin far beyond rounding. Where one frame
// plays alone, a sample a of its unwindowed signal comes out at most
// |a| / sqrt(0.4 * max): 1.6 |a| for an even W (max = 1), below 1.8 |a| for
// any W >= 4; frames that are the windowed source are faded there instead of
// amplified.
//
// Hop bookkeeping: the frame position is the offset of the next hop from the
// start of the current block; it carries over from block to block, so with
// H = 512 on 64-sample blocks a frame starts in every eighth block.
//
// Frame settings take effect at the next block, by one of two roads:
//   prepared  `prepareSetup(settings, blockLength)` builds off the audio
//             thread everything the settings need (the inverse transform, the
//             window product, the frame, and a larger ring when the window
//             outgrows the ring's room), and `adopt` hands that StreamSetup
//             to the stream; the block that applies it exchanges buffers and
//             allocates nothing. What it displaces goes back into the
//             StreamSetup object, to die wherever that object dies;
//   on the spot  `setFrameSettings` alone: the block that applies the
//             settings builds them on the audio thread, which allocates.
// Both give the same samples. The settings are taken as effective by
// SpectralSettings' rule (a hop below 1 is W/2, a negative FFT size the
// smallest power of two >= W). A settings change keeps the ring (old frames
// play out with the window products they were added with, under the floor of
// the settings in force when they are read out); a block-length change
// clears it. The ring is M' + n columns wide, M' = max(M, largest W
// applied so far): a window larger than the construction-time maximum M
// grows the ring on that settings change (keeping its contents), so no frame
// is ever dropped or written past a buffer.
//
// Refused settings (W < 1, H < 1, F not a power of two, W > F, or any of them
// above kMaxFrameSize) and allocation failure make the stream silent: outputs
// get zeros, perHop is not called, the ring is cleared when the stream
// recovers. The stream retries only when the settings or the block length
// change.
//
// Real-time promises of processBlock and adopt (audio thread): no lock;
// nothing thrown escapes, an exception from perHop ends the frames of that
// block. No heap use in steady state, nor when a block applies an adopted
// setup prepared for its block length, the stream's first block included.
// The heap is used when a block applies settings made on the spot, and when
// the ring must be made or grown and the applied setup brought none (it was
// prepared for another block length, or for 0: not known). Cost per block:
// O((C + 1) n) plus, per hop, C inverse transforms of F points and (C + 1) W
// additions; a ring that grows or is cleared costs one pass over the ring.
#include <atomic>
#include <cstdint>
#include <memory>

#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

class OverlapAddStream;

// Everything of a stream that follows from its frame settings, built for one
// stream (its channel count) off the audio thread by prepareSetup. Moves are
// constant-time and never throw; a default-constructed setup holds nothing and
// is never applied.
class StreamSetup {
public:
  StreamSetup() = default;
  // The effective settings it was made for.
  const SpectralSettings& settings() const { return mSettings; }
  // False when the stream refuses these settings (adopting them silences it).
  bool usable() const { return mIstft != nullptr; }

private:
  friend class OverlapAddStream;

  SpectralSettings mSettings{};
  bool mPrepared = false;
  Index mChannels = 0;
  std::unique_ptr<ISTFT> mIstft{};
  ComplexRowMatrix mFrame{}; // C x B, handed to perHop
  // (C + 1) rows of W samples: synthesised frames, then the window product w^2.
  AlignedBuffer<double> mFrameBuffer{};
  // The least divisor of the normalisation (see OverlapAddStream).
  double mDivisorFloor = 0.0;
  // A ring of (C + 1) rows of mRingWidth samples, zero, for a stream whose
  // ring must grow or be made; 0 wide when none was needed. After the stream
  // took it, the ring it replaced.
  Index mRingWidth = 0;
  AlignedBuffer<double> mRing{};
};

class OverlapAddStream {
public:
  // Window and FFT sizes above this are refused (silence).
  static constexpr Index kMaxFrameSize = Index(1) << 22;
  // The divisor's floor as a fraction of the largest steady-state window
  // product sum of the settings in force (see the header comment).
  static constexpr double kDivisorFloorFraction = 0.4;

  // Non-real-time. M is clamped to 0 .. kMaxFrameSize and C to >= 0; the
  // ring is made at the first block (or comes with the first setup).
  explicit OverlapAddStream(Index maxFrameSize, Index outputChannels = 1);

  // Takes effect at the next processBlock, built there on the spot.
  void setFrameSettings(const SpectralSettings& settings) { mSettings = settings; }
  const SpectralSettings& frameSettings() const { return mSettings; }

  // Any thread (it reads only what the audio thread publishes for it): the
  // setup of `settings` (made effective) for this stream, with a ring when
  // blocks of `blockLength` samples (0: not known) need a larger one than
  // the stream has. Refused settings give a setup that is not usable.
  // Throws std::bad_alloc.
  StreamSetup prepareSetup(const SpectralSettings& settings, Index blockLength) const;

  // Audio thread, constant time: the settings of `setup` take effect at the
  // next processBlock, from the setup's parts. `setup` receives what the
  // stream held in reserve (an earlier setup's parts), to be destroyed
  // elsewhere. A setup that was not prepared is ignored.
  void adopt(StreamSetup& setup) noexcept;

  // Audio thread, once per block. outputs[c], c < C, receives blockLength
  // samples (outputs or outputs[c] may be null: nothing is written there).
  // perHop(ComplexRowMatrix& frame) is called once per hop inside the block
  // with the C x B frame, must fill every bin of every row (the frame is not
  // cleared between hops) and must not resize it (a resized frame is dropped
  // and reshaped, which allocates).
  template <class PerHop>
  void processBlock(float* const* outputs, Index blockLength, PerHop&& perHop) {
    run(outputs, blockLength, perHop);
  }
  // The same with 64-bit output samples (no rounding to float).
  template <class PerHop>
  void processBlockDouble(double* const* outputs, Index blockLength, PerHop&& perHop) {
    run(outputs, blockLength, perHop);
  }

  // Offset of the next hop from the start of the next block; during a perHop
  // call, the offset of that hop within the current block.
  Index framePosition() const { return mFramePosition; }
  Index outputChannels() const { return mChannels; }
  Index ringWidth() const { return mRingWidth; }
  // False while the applied settings are refused or could not be built.
  bool active() const { return mConfigured && !mFailed; }

private:
  template <class Sample, class PerHop>
  void run(Sample* const* outputs, Index n, PerHop& perHop) {
    if (!prepare(n)) {
      writeSilence(outputs, n);
      return;
    }
    try {
      while (mFramePosition < n) {
        perHop(mSetup.mFrame);
        addFrame();
        mFramePosition += mHop;
      }
    } catch (...) {
      skipHops(n);
    }
    mFramePosition -= n;
    readOut(outputs, n);
  }

  // The setup of effective settings for C channels; refused settings give
  // one without transforms. `ringWidth` > 0 adds a zero ring of that width.
  static StreamSetup makeSetup(const SpectralSettings& settings, Index channels, Index ringWidth);
  bool prepare(Index n) noexcept;
  void install(const SpectralSettings& s);
  // Carries the frame's contents over from `previous` when its shape stays.
  void keepFrame(const StreamSetup& previous) noexcept;
  void resetRing(Index width);
  void growRing(Index width);
  // Takes the installed setup's ring when it is `width` wide (then true).
  bool takeSetupRing(Index width) noexcept;
  void addFrame() noexcept;
  void skipHops(Index n) noexcept;
  void readOut(float* const* outputs, Index n) noexcept;
  void readOut(double* const* outputs, Index n) noexcept;
  void writeSilence(float* const* outputs, Index n) noexcept;
  void writeSilence(double* const* outputs, Index n) noexcept;
  template <class Sample>
  void readOutImpl(Sample* const* outputs, Index n) noexcept;
  template <class Sample>
  void writeSilenceImpl(Sample* const* outputs, Index n) noexcept;

  const double* frameRow(Index r) const { return mSetup.mFrameBuffer.data() + r * mWindow; }
  double* ringRow(Index r) { return mRing.data() + r * mRingWidth; }

  SpectralSettings mSettings{};
  SpectralSettings mApplied{};
  Index mFramePosition = 0;
  Index mBlockLength = 0;
  Index mChannels = 1;
  Index mWindow = 0; // resolved W, H of the installed setup
  Index mHop = 0;
  bool mConfigured = false; // a configuration has been attempted
  bool mFailed = false;     // ... and it was refused or ran out of memory

  StreamSetup mSetup{};   // the one in use
  StreamSetup mReserve{}; // the last one adopted, or what an installation displaced

  // Largest window the ring has room for: M, or a larger W applied since.
  Index mRoom = 0;
  // (C + 1) rows of mRingWidth samples; mBase is the column of the block's first sample.
  Index mRingWidth = 0;
  Index mBase = 0;
  AlignedBuffer<double> mRing;
  // mRoom and mRingWidth as prepareSetup reads them.
  std::atomic<Index> mSharedRoom{0};
  std::atomic<Index> mSharedRingWidth{0};
};

} // namespace veltra::algorithm
