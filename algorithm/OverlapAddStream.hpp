#pragma once
// Streaming spectral resynthesis: one complex spectrum frame per hop in,
// overlap-added and normalised audio out, with no latency.
//
// Every block, for each hop that falls inside it, the stream asks the client
// for a spectrum frame (C rows of B = F/2 + 1 bins), inverse-transforms each
// row with an ISTFT (Hann, scaled 1/F, times the synthesis window), adds the
// W samples into an output ring and adds the window product w^2 into a
// parallel normalisation row. At the end of the block the block's samples are
// read out of the ring and divided by the accumulated window product:
//
//   out[t] = sum_k frame_k[t - t_k] / sum_k w^2[t - t_k]
//
// over the frames k that cover t (frame k starts at output sample t_k = t_0 + kH).
// Samples that are exactly 0 are never divided, nor samples whose window
// product is 0. So the STFT frames of a signal, played with the same W, H, F,
// give back the signal delayed by floor(W/2) wherever the window products are
// well above 0.
//
// Hop bookkeeping: the frame position is the offset of the next hop from the
// start of the current block; it carries over from block to block, so with
// H = 512 on 64-sample blocks a frame starts in every eighth block.
//
// Frame settings are applied at the next block: a hop of 0 or less means W/2,
// a negative FFT size the smallest power of two >= W. A settings change
// rebuilds the transforms and keeps the ring (old frames play out with the
// window products they were added with); a block-length change clears the
// ring. The ring is M' + n columns wide, M' = max(M, largest W applied so far):
// a window larger than the construction-time maximum M grows the frame buffer
// and the ring on that settings change (keeping the ring's contents), so no
// frame is ever dropped or written past a buffer.
//
// Refused settings (W < 1, H < 1, F not a power of two, W > F, or any of them
// above kMaxFrameSize) and allocation failure make the stream silent: outputs
// get zeros, perHop is not called, the ring is cleared when the stream
// recovers. The stream retries only when the settings or the block length
// change.
//
// Real-time promises of processBlock (audio thread): no lock; no heap use
// except when the settings or the block length changed since the previous
// block (transforms, frame, ring); nothing thrown escapes, an exception from
// perHop ends the frames of that block. Cost per block: O((C + 1) n) plus, per
// hop, C inverse transforms of F points and (C + 1) W additions.
#include <cstdint>
#include <memory>

#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

// Frame settings as requested (unresolved): hop <= 0 and FFT size < 0 are
// derived from the window size when the stream uses them.
struct FrameSettings {
  Index windowSize = 1024;
  Index hopSize = -1;
  Index fftSize = -1;
};

class OverlapAddStream {
public:
  // Window and FFT sizes above this are refused (silence).
  static constexpr Index kMaxFrameSize = Index(1) << 22;

  // Non-real-time: allocates the frame buffer for (C + 1) rows of M samples.
  // M is clamped to 0 .. kMaxFrameSize and C to >= 0.
  explicit OverlapAddStream(Index maxFrameSize, Index outputChannels = 1);

  // Takes effect at the next processBlock.
  void setFrameSettings(const FrameSettings& settings) { mSettings = settings; }
  const FrameSettings& frameSettings() const { return mSettings; }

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
  struct Resolved {
    Index window = 0;
    Index hop = 0;
    Index fft = 0;
    bool operator==(const Resolved& o) const { return window == o.window && hop == o.hop && fft == o.fft; }
  };

  template <class Sample, class PerHop>
  void run(Sample* const* outputs, Index n, PerHop& perHop) {
    if (!prepare(n)) {
      writeSilence(outputs, n);
      return;
    }
    try {
      while (mFramePosition < n) {
        perHop(mFrame);
        addFrame();
        mFramePosition += mHop;
      }
    } catch (...) {
      skipHops(n);
    }
    mFramePosition -= n;
    readOut(outputs, n);
  }

  static Resolved resolve(const FrameSettings& settings);
  bool prepare(Index n) noexcept;
  void rebuild(const Resolved& s);
  void resetRing(Index width);
  void growRing(Index width);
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

  double* frameRow(Index r) { return mFrameBuffer.data() + r * mFrameCapacity; }
  double* ringRow(Index r) { return mRing.data() + r * mRingWidth; }

  FrameSettings mSettings{};
  Resolved mApplied{};
  Index mFramePosition = 0;
  Index mBlockLength = 0;
  Index mChannels = 1;
  Index mWindow = 0; // resolved W, H of the built transforms
  Index mHop = 0;
  bool mConfigured = false; // a configuration has been attempted
  bool mFailed = false;     // ... and it was refused or ran out of memory

  std::unique_ptr<ISTFT> mIstft;
  ComplexRowMatrix mFrame; // C x B, handed to perHop

  // (C + 1) rows of mFrameCapacity samples: synthesised frames, then w^2.
  Index mFrameCapacity = 0;
  AlignedBuffer<double> mFrameBuffer;

  // (C + 1) rows of mRingWidth samples; mBase is the column of the block's first sample.
  Index mRingWidth = 0;
  Index mBase = 0;
  AlignedBuffer<double> mRing;

  AlignedBuffer<double> mNorm; // the block's normalisation samples
};

} // namespace veltra::algorithm
