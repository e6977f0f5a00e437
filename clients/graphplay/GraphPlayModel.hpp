#pragma once
// GraphPlayModel: one analysed source and the state of the playback walk over it.
//
// What an analysis keeps (non-real-time build): the frame distances as
// one-byte codes rounded down, with the exact double distance of any pair on
// demand (FrameDistances: T x T codes, column-major, both triangles, T^2
// bytes, a codebook of 2 KB, and the band shapes of the frames), the exact
// smallest distance of every column, the source samples with an STFT that
// makes the spectrum of the frame played (FrameSpectra), and the bars of
// taken jumps (ForgetMemory, a pool of O(T) records). Two frames are joined
// by an edge when their exact distance lies strictly below the active
// threshold; the walk decides that from the code and asks for the exact
// distance only for the entries that share the threshold's code (none when
// the threshold is a boundary of the codebook), so the edges, the frames
// played and the spectra are exactly those of a model that stores the double
// matrix and the spectrogram. A change of threshold costs nothing: no
// adjacency matrix is kept.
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
// Memory per analysed model (graphModelBytes in AnalysisSupport.hpp):
// T^2 bytes (codes) + 8 L (samples) + 16 T stride (shapes) + O(T), the bars
// included (ForgetMemory::bytesFor, at most max(400 T, 1.6 MB)): at T = 5168
// (a minute at hop 512, 44.1 kHz) 27 MB + 21 MB + 5 MB + 2 MB. The analysis
// holds nothing more at its peak: the codes are made tile by tile, with no
// T x T float or double. Hand-made models (tests, benchmarks) keep what they
// are given besides: the double (or float) matrix beside its codes, the
// spectrogram.
//
// Real-time promise of `advance` and `fillSpectrum`: no allocation, no lock,
// no exception; cost O(1) on hops that run on, O(T) on hops that restart or
// try a jump (one pass over a column of codes beside the current frame's row
// of bars, plus O(bands) for each entry in the threshold's code interval);
// `fillSpectrum` one F-point transform (O(F) for a hand-made model). The
// engine draws two 32-bit words per jump that has at least one edge, and
// nothing otherwise.
//
// A model file (PlayModelFile.hpp) keeps the codes, the codebook, the band
// shapes and what the analysis was made with (PlayAnalysis); a model read
// back takes the samples from the source and starts its walk as a fresh
// analysis does.
//
// Copyable (a complete copy of every field, engine and walk state included)
// and cheaply movable/swappable (the hand-over exchanges models in constant
// time). One thread at a time: the walk, the spectra and the exact distances
// write scratch buffers of the model.
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithm/FloatDistances.hpp"
#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"
#include "algorithm/UnitUniform.hpp"
#include "clients/FrameDistances.hpp"
#include "clients/FrameSpectra.hpp"
#include "clients/ForgetMemory.hpp"
#include "clients/ModelFile.hpp"

namespace veltra::client::graphplay {

using algorithm::ComplexRowMatrix;
using algorithm::ConstRealView;
using algorithm::FloatMatrix;
using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealVector;
using algorithm::SpectralSettings;

// What an analysis was made from and with besides its spectral settings:
// enough to name it in a model file and to check a file against it.
struct PlayAnalysis {
  int sampleRate = 0;     // the rate the mel bands were made for (truncated)
  Index numBands = -1;    // as the analysis used them; -1: a hand-made model
  double threshold = 0.0; // the threshold the analysis built the edges with
  ModelOrigin origin{};   // the source (its rate, length and digest)
};

// The playback parameters, read afresh at every hop.
struct WalkControls {
  double start = 0.0;     // fraction of the frames, 0 = first, 1 = last
  double threshold = 0.3; // edges join frames with distance strictly below it
  Index minDur = 10;      // further frames played after a start or jump
  Index minDist = 10;     // a jump lands more than this many frames away
  Index forget = 1;       // a taken jump stays barred for forget - 1 hops
};

// The analysis's progress (on the analysis's control, when it has one)
// once the band rows and once the distances are done; the model's set-up
// takes it to 1. Roughly in proportion to the time of each step.
inline constexpr float kProgressAfterBands = 0.02f;
inline constexpr float kProgressAfterDistances = 0.92f;

class GraphPlayModel {
public:
  // Seeds the engine from the system's random device.
  GraphPlayModel();
  // Seeds the engine with `seed` (reproducible walks).
  explicit GraphPlayModel(std::uint32_t seed);

  // Non-real-time. Analyses `samples` (channel 0 of the source) with the Hann
  // window and the given effective settings (the ones playback resynthesises
  // with), `numBands` mel bands and the
  // Jensen-Shannon frame distance, and keeps the samples for the spectra.
  // Throws std::invalid_argument (negative `numBands`, unusable settings) and
  // std::bad_alloc; on a throw the model is left as it was.
  void build(RealVector samples, int sampleRate, const SpectralSettings& settings, Index numBands,
             double threshold);
  // The same with a copy of the samples.
  void build(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands,
             double threshold);

  // Non-real-time. A hand-made model: a spectrogram (T x F/2 + 1, T >= 1) and
  // a T x T distance matrix, both kept. The diagonal is set to exactly 0 and,
  // should the two triangles differ, the upper one (row < column) is copied
  // onto the lower, so that column c holds the distances of frame c to every
  // frame. Resets the walk (the engine keeps its state). Throws
  // std::invalid_argument for mismatched shapes, std::bad_alloc; on a throw
  // the model is left as it was.
  void build(ComplexRowMatrix spectrogram, RealMatrix distances, const SpectralSettings& settings,
             double threshold);
  // The same with distances given as floats, which are taken as the exact
  // distances (no double matrix is kept), and spectra of either form.
  void build(FrameSpectra spectra, FloatMatrix distances, const SpectralSettings& settings, double threshold);

  // Audio thread, once per hop: applies `controls` and moves the walk on by
  // one frame; returns the frame to play (0 for a model not analysed).
  Index advance(const WalkControls& controls);

  // Audio thread: writes the spectrum of the current frame into row 0 of
  // `frame` (as many bins as both have; further bins are set to 0).
  void fillSpectrum(ComplexRowMatrix& frame) const;

  // The exact distance of frames f and g (bit for bit the double matrix of
  // the analysis). Same thread rules as `advance`.
  double distance(Index f, Index g) const { return mDistances.exact(f, g); }
  // Non-real-time: the spectra of all frames, T x B (what the analysis would
  // have stored; allocates).
  ComplexRowMatrix spectrogram() const;
  // f and g are joined by an edge at threshold t (frameDistances().threshold):
  // the walk's own decision.
  bool joined(Index f, Index g, const algorithm::CodeThreshold& t) const { return mDistances.below(f, g, t); }
  // The exact smallest distance from frame c to any other frame (+inf for none). O(T).
  double nearestOther(Index c) const { return mDistances.exactMinimum(c, [c](Index i) { return i != c; }); }
  // Non-real-time, for tests and tools: every distance(f, g) rounded toward
  // -inf to a float (allocates T^2 floats, O(T^2 bands)).
  FloatMatrix distances() const { return mDistances.roundedMatrix(); }
  // The stored distances: codes, codebook and the exact values' source.
  const FrameDistances& frameDistances() const { return mDistances; }
  const FrameSpectra& spectra() const { return mSpectra; }

  // What the analysis was made from and with; numBands -1 for a hand-made
  // model (which has no source to be read back with).
  const PlayAnalysis& analysis() const { return mAnalysis; }
  bool fromSource() const { return mAnalysis.numBands >= 0 && mSpectra.fromSamples(); }
  // Non-real-time: the source the analysis read (the client sets it).
  void setOrigin(const ModelOrigin& origin) { mAnalysis.origin = origin; }

  bool analysed() const { return mAnalysed; }
  Index frameCount() const { return mFrames; }
  Index binCount() const { return mBins; }
  const SpectralSettings& settings() const { return mSettings; }
  Index windowSize() const { return mSettings.windowSize; }
  Index hopSize() const { return mSettings.hopSize; }
  Index fftSize() const { return mSettings.fftSize; }
  Index currentFrame() const { return mCurrentFrame; }
  Index lastStartFrame() const { return mLastStartFrame; }
  Index runLength() const { return mRunLength; }
  double activeThreshold() const { return mActiveThreshold; }

private:
  friend GraphPlayModel readPlayModel(ModelFileReader& reader, const ModelFileHeader& header, RealVector samples,
                                      GraphPlayModel model);

  // Non-real-time, for readPlayModel, which has checked what it read: every
  // diagonal code is the code of 0 and none lies below it, so the smallest
  // distance of every column is its diagonal's 0 and the codes need no pass
  // of their own here. `samples` give the spectra. Resets the walk (the
  // engine keeps its state). Throws std::invalid_argument (sizes that do not
  // fit together) and std::bad_alloc; on a throw the model is as it was.
  void restore(RealVector samples, const SpectralSettings& settings, const PlayAnalysis& analysis,
               algorithm::DistanceCodebook codebook, algorithm::CodeMatrix codes,
               algorithm::JensenShannonShapes shapes);

  Index startFrame(double start) const;
  Index restartFrame(Index s) const;
  void jump(const WalkControls& controls);
  // Everything but the checks of the public builds; commits without throwing.
  void assemble(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings,
                double threshold);
  // The rest of assemble, given the column minima.
  void commit(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings, double threshold,
              RealVector columnMinimum);

  SpectralSettings mSettings{0, 0, 0};
  PlayAnalysis mAnalysis{};
  std::mt19937 mRng{};
  algorithm::UnitUniform mUniform{};
  Index mBins = 0;
  FrameSpectra mSpectra{};
  // Room for one spectrum when the caller's frame is narrower than the model's.
  mutable std::vector<std::complex<double>> mNarrowFrame{};
  FrameDistances mDistances{};
  // Exact smallest distance of each column (not-a-number entries skipped,
  // +inf for none): a column has an edge exactly when it lies below the
  // threshold.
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
