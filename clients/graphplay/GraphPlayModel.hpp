#pragma once
// GraphPlayModel: one analysed source and the state of the playback walk over it.
//
// The analysis (non-real-time) stores the source's complex spectrogram (T
// frames x B = F/2 + 1 bins, row-major) and its frame-distance matrix (T x T,
// column-major, symmetric, zero diagonal). Two frames are joined by an edge
// when their distance lies strictly below the active threshold; the edges are
// read from `distances` when a column is scanned, so a change of threshold
// costs nothing and no adjacency matrix is kept.
//
// The walk (one call of `advance` per hop, audio thread): after a restart at
// the requested start frame s = lrint((T - 1) * start) it plays s and `minDur`
// further consecutive frames (wrapping at T), then jumps to a frame chosen
// uniformly among those joined to the current one c that lie more than
// `minDist` frames away and whose jump from c was not taken within the last
// `forget` - 1 hops; after a jump the run starts again. With edges but no
// such frame it goes to frame 0 (frame 1 when on 0); with no edge at all
// (threshold 0 or not a number) it moves on to the next frame and tries again
// at the next hop. A restart lands on the first frame from s onward,
// cyclically, that has an edge, or on s when none has.
//
// Memory per model: `distances` (8 T^2 bytes), the spectrogram (16 T B
// bytes), the bars of taken jumps (4 T^2 bytes, see ForgetMemory) and a few
// vectors of T entries. At T = 5168 (a minute at hop 512, 44.1 kHz) that is
// 214 MB + 107 MB + the spectrogram.
//
// Real-time promise of `advance` and `fillSpectrum`: no allocation, no lock,
// no exception; cost O(1) on hops that run on, O(T) on hops that restart or
// try a jump (one pass over a column of `distances` and one over the bars of
// the current frame). The engine draws two 32-bit words per jump that has at
// least one edge, and nothing otherwise.
//
// Copyable (a complete copy of every field, engine and walk state included)
// and cheaply movable/swappable (the hand-over exchanges models in constant
// time).
#include <cstdint>
#include <random>
#include <vector>

#include "algorithm/Types.hpp"
#include "clients/graphplay/ForgetMemory.hpp"
#include "algorithm/UnitUniform.hpp"

namespace veltra::client::graphplay {

using algorithm::ComplexRowMatrix;
using algorithm::ConstRealView;
using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealVector;

// The effective spectral settings an analysis used (hop >= 1, FFT size a power
// of two not below the window); playback resynthesises with the same ones.
struct AnalysisSettings {
  Index windowSize = 0;
  Index hopSize = 0;
  Index fftSize = 0;
};

// The playback parameters, read afresh at every hop.
struct WalkControls {
  double start = 0.0;     // fraction of the frames, 0 = first, 1 = last
  double threshold = 0.3; // edges join frames with distance strictly below it
  Index minDur = 10;      // further frames played after a start or jump
  Index minDist = 10;     // a jump lands more than this many frames away
  Index forget = 1;       // a taken jump stays barred for forget - 1 hops
};

class GraphPlayModel {
public:
  // Seeds the engine from the system's random device.
  GraphPlayModel();
  // Seeds the engine with `seed` (reproducible walks).
  explicit GraphPlayModel(std::uint32_t seed);

  // Non-real-time. Analyses `samples` (channel 0 of the source) with the Hann
  // window and the given settings, `numBands` mel bands and the
  // Jensen-Shannon frame distance, then builds as below. Throws
  // std::invalid_argument (negative `numBands`, unusable settings) and
  // std::bad_alloc; on a throw the model is left as it was.
  void build(ConstRealView samples, int sampleRate, const AnalysisSettings& settings,
             Index numBands, double threshold);

  // Non-real-time. Takes a spectrogram (T x F/2 + 1) and a T x T distance
  // matrix (T >= 1). The diagonal is set to exactly 0 and, should the two
  // triangles differ, the upper one (row < column) is copied onto the lower,
  // so that column c holds the distances of frame c to every frame. Resets the
  // walk (the engine keeps its state). Throws std::invalid_argument for
  // mismatched shapes, std::bad_alloc; on a throw the model is left as it was.
  void build(ComplexRowMatrix spectrogram, RealMatrix distances, const AnalysisSettings& settings,
             double threshold);

  // Audio thread, once per hop: applies `controls` and moves the walk on by
  // one frame; returns the frame to play (0 for a model not analysed).
  Index advance(const WalkControls& controls);

  // Audio thread: copies the spectrum of the current frame into row 0 of
  // `frame` (as many bins as both have; further bins are set to 0).
  void fillSpectrum(ComplexRowMatrix& frame) const;

  bool analysed() const { return mAnalysed; }
  Index frameCount() const { return mFrames; }
  Index binCount() const { return mBins; }
  const AnalysisSettings& settings() const { return mSettings; }
  Index windowSize() const { return mSettings.windowSize; }
  Index hopSize() const { return mSettings.hopSize; }
  Index fftSize() const { return mSettings.fftSize; }
  Index currentFrame() const { return mCurrentFrame; }
  Index lastStartFrame() const { return mLastStartFrame; }
  Index runLength() const { return mRunLength; }
  double activeThreshold() const { return mActiveThreshold; }
  const ComplexRowMatrix& spectrogram() const { return mSpectrogram; }
  const RealMatrix& distances() const { return mDistances; }

private:
  Index startFrame(double start) const;
  Index restartFrame(Index s) const;
  void jump(const WalkControls& controls);

  AnalysisSettings mSettings{};
  std::mt19937 mRng{};
  algorithm::UnitUniform mUniform{};
  Index mBins = 0;
  ComplexRowMatrix mSpectrogram{};
  RealMatrix mDistances{};
  // Smallest distance of each column (not-a-number entries skipped, +inf for
  // none): a column has an edge exactly when it lies below the threshold.
  RealVector mColumnMinimum{};
  ForgetMemory mForgetMemory{};
  // Jump targets of the current scan, sized T at build.
  std::vector<std::int32_t> mCandidates{};
  bool mAnalysed = false;
  std::int32_t mCurrentFrame = 0;
  Index mFrames = 0;
  Index mLastStartFrame = -1;
  Index mRunLength = 0;
  double mActiveThreshold = 0.0;
  // Hops played since the build; the clock of the bars.
  std::int64_t mHop = 0;
};

} // namespace veltra::client::graphplay
