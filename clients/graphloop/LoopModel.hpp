#pragma once
// LoopModel: what one analysis of a source leaves for loop playback, and the
// per-hop playback itself.
//
// Analysis (non-real-time, `build`). From the source's spectrogram and the
// distances D of its frames (Jensen-Shannon, so on [0, sqrt(ln 2)]):
//   - the lag similarity, mean of 1 - D over each diagonal above the main one;
//   - `period`: the lag, in frames, of the nearest of the three highest peaks
//     of the lag similarity over lags 1 .. T/2; 0 when it has no peak;
//   - boundary marks where the novelty of successive frames (D(t, t+1) minus
//     its running median of 5) peaks above 0.1;
//   - candidate loops: every pair (i, j), i < j, with D(i, j) < threshold,
//     scanned in order of i, then j; with quantize on, j - i runs in steps of
//     `period` (1 when there is none) and every pair starting on a boundary
//     frame is admitted;
//   - a k-d tree over the candidates in the (start frame, end frame) plane,
//     which is also where they are kept (CandidateTree: 4 bytes a candidate
//     up to 65536 frames, 8 beyond).
//
// No T x T matrix is held. The pairs are visited once, lag block by lag
// block (128 lags, 64 start frames at a time), each block on one thread,
// and decided from float brackets lo <= d <= hi of their distances
// (PairBrackets). What the scan needs of a pair is one bit, "below the
// threshold", kept per lag (T^2 / 16 bytes in all): the bracket settles it
// unless the threshold lies inside, and the exact double then does. Each
// lag up to T/2 gets bounds on its mean similarity from the brackets
// (LagPeriod.hpp); the period is decided from them, and only the lags an
// open comparison of the peak rule reads are summed again from exact
// distances, in the rule's order. So the bits and the period are those of
// the doubles, whatever the bracket's width, and the same for any thread
// count. The successive distances D(t, t+1) of the marks are exact. The
// scan then reads the bits: per start frame a count, then each start
// frame's run written at its place.
//
// Playback (audio thread, `nextFrame`). Once per hop: the requested start and
// end fractions become frames (lrint of T times each); only when either
// rounded value changes is the tree asked for the nearest candidate, which
// becomes the loop (no candidate: the loop stays). The frame at
// `playPosition` is handed out, then the position advances by one, wrapping
// at T, and jumps to the loop start when it reaches the loop end. A loop
// change never moves the position: playback runs on until it meets the end.
//
// Real-time promise of `nextFrame`: no allocation, no lock, no exception; it
// costs one copy of binCount() complex values per hop plus, only when the
// rounded request changes, one nearest-neighbour query of the tree.
//
// A model also keeps what it was made from and with (LoopProvenance), so
// that a model file can name it; `assemble` puts a model together again from
// what such a file holds, its walk state fresh as an analysis leaves it.
//
// Moving or swapping a model moves its buffers without copying them.
#include "algorithm/JensenShannon.hpp"
#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"
#include "clients/ModelFile.hpp"
#include "clients/graphloop/CandidateTree.hpp"
#include "clients/graphloop/KDTree.hpp"
#include "clients/graphloop/LagPeriod.hpp"

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace veltra::client::graphloop {

using algorithm::Index;

// What playback writes into the report buffer at every hop, in frame order.
struct LoopReport {
  double loopStart = 0.0;
  double loopEnd = 0.0;     // first frame after the loop
  double period = 0.0;      // 0: no repetition period found
  double candidateCount = 0.0;
};

// The analysis's progress (on the analysis's control, when it has one)
// once the spectra and band rows and once the pairs are visited; `build`
// takes it on to 1. Roughly in proportion to the time of each step.
inline constexpr float kProgressAfterSpectra = 0.03f;
inline constexpr float kProgressAfterPairs = 0.86f;

// How much of one analysis the float brackets left to the exact doubles.
struct LoopAnalysisWork {
  Index exactLags = 0;    // lags whose mean similarity was summed again exactly
  Index periodRounds = 0; // rounds of that
  Index exactPairs = 0;   // pairs whose threshold test took the exact distance
};

// The source and the analysis parameters a model was made with. `build`
// records the threshold and quantize it is given; the client adds the
// source and the effective band count (a model built from a given distance
// matrix has neither).
struct LoopProvenance {
  ModelOrigin origin;
  Index numBands = 0;
  double threshold = 0.0;
  bool quantize = false;
};

class LoopModel;

// Everything a model keeps but its walk state: what `assemble` takes.
struct LoopModelParts {
  algorithm::SpectralSettings settings{0, 0, 0}; // effective
  algorithm::ComplexRowMatrix spectrogram;       // T x settings.binCount()
  Index period = 0;                              // 0 .. T / 2
  std::vector<std::int32_t> boundaryMarks;       // T entries, 0 or 1
  CandidateTree tree;                            // built for T frames
  LoopAnalysisWork work;
  LoopProvenance provenance;
};

class LoopModel {
public:
  // Brackets lo <= d <= hi of the pair distances of the band shapes an
  // analysis reads, as algorithm::JensenShannonBracket::column gives them:
  // for frames i in [first, last) against frame j. NaN ends are allowed (a
  // NaN distance). Any sound bracket gives the same model; a wide one only
  // sends more of the work to the exact double kernel. Called from several
  // analysis threads at once.
  class PairBrackets {
  public:
    virtual ~PairBrackets() = default;
    virtual void column(Index j, Index first, Index last, float* lo, float* hi) const noexcept = 0;
  };

  // An empty model: not analysed, nothing to play.
  LoopModel() = default;

  // Builds a model from an analysed source: `spectrogram` is T x B (frames
  // x bins, B = fftSize/2 + 1), moved into the model; `shapes` the prepared
  // band rows of the same T frames, whose pair distances are D. `threshold`
  // is a frame distance; `quantize` restricts loop lengths to multiples of
  // the period and admits boundary starts. `settings` are the analysis's
  // effective ones; playback resynthesises with them. The progress runs from
  // kProgressAfterSpectra to 1. Throws std::invalid_argument for mismatched
  // or empty input, std::bad_alloc when memory runs out and
  // AnalysisCancelled when the analysis is cancelled.
  static LoopModel build(algorithm::ComplexRowMatrix spectrogram, const algorithm::JensenShannonShapes& shapes,
                         const algorithm::SpectralSettings& settings, double threshold, bool quantize);

  // The same with the given brackets of the distances of `shapes` (the
  // form above takes algorithm::JensenShannonBracket's).
  static LoopModel build(algorithm::ComplexRowMatrix spectrogram, const algorithm::JensenShannonShapes& shapes,
                         const PairBrackets& brackets, const algorithm::SpectralSettings& settings, double threshold,
                         bool quantize);

  // The same from a given T x T distance matrix, symmetric: only its strict
  // lower triangle is read (D(j, i) stands for D(i, j), j > i).
  static LoopModel build(algorithm::ComplexRowMatrix spectrogram, const algorithm::RealMatrix& distances,
                         const algorithm::SpectralSettings& settings, double threshold, bool quantize);

  // Non-real-time: a model of the given parts, playing as a freshly
  // analysed one does (position 0, the whole source as the loop, no request
  // seen, no searches). Throws std::invalid_argument when the parts disagree
  // with each other (shapes, counts, marks, period, the tree's frames).
  static LoopModel assemble(LoopModelParts parts);

  // Non-real-time: what the analysis read the source as and with how many
  // bands (the client's analysis, once the model is built).
  void noteSource(const ModelOrigin& origin, Index numBands) {
    mProvenance.origin = origin;
    mProvenance.numBands = numBands;
  }

  // Audio thread, once per hop: writes the frame to play into `bins` and
  // advances. `start` and `end` are fractions of the source. `count` is the
  // length of `bins`, normally binCount(); bins past the model's are zeroed.
  // Requires analysed().
  void nextFrame(double start, double end, std::complex<double>* bins, Index count) noexcept;

  LoopReport report() const noexcept;

  bool analysed() const { return mAnalysed; }
  const algorithm::SpectralSettings& settings() const { return mSettings; }
  Index windowSize() const { return mSettings.windowSize; }
  Index hopSize() const { return mSettings.hopSize; }
  Index fftSize() const { return mSettings.fftSize; }
  Index binCount() const { return mBinCount; }
  Index frameCount() const { return mFrameCount; }
  Index period() const { return mPeriod; }
  Index candidateCount() const { return mCandidateCount; }
  const std::array<double, 2>& loopPoints() const { return mLoopPoints; }
  std::int32_t playPosition() const { return mPlayPosition; }
  const std::array<Index, 2>& requestedFrames() const { return mRequestedFrames; }
  const algorithm::ComplexRowMatrix& spectrogram() const { return mSpectrogram; }
  const std::vector<std::int32_t>& boundaryMarks() const { return mBoundaryMarks; }
  // One candidate loop per row: (start frame, end frame), in scan order.
  // Made from the tree on each call (8 bytes a candidate): non-real-time.
  algorithm::PlanePoints candidates() const { return mTree.scanOrder(); }
  const CandidateTree& tree() const { return mTree; }
  const LoopAnalysisWork& analysisWork() const { return mWork; }
  const LoopProvenance& provenance() const { return mProvenance; }
  // Number of loop searches run since the model was built.
  Index searchCount() const { return mSearchCount; }

private:
  template <class Pairs>
  static LoopModel buildFrom(algorithm::ComplexRowMatrix spectrogram, const Pairs& pairs,
                             const algorithm::SpectralSettings& settings, double threshold, bool quantize);
  void searchLoop(Index startFrame, Index endFrame) noexcept;

  algorithm::SpectralSettings mSettings{0, 0, 0};
  Index mBinCount = 0;
  std::array<double, 2> mLoopPoints{0.0, 0.0};  // start frame, end frame (exclusive)
  algorithm::ComplexRowMatrix mSpectrogram;      // frameCount x binCount
  std::vector<std::int32_t> mBoundaryMarks;      // one per frame: 1 on a novelty peak
  CandidateTree mTree;                           // the candidate loops
  bool mAnalysed = false;
  std::int32_t mPlayPosition = 0;
  Index mFrameCount = 0;
  Index mPeriod = 0;                             // lag in frames; 0 when none was found
  std::array<Index, 2> mRequestedFrames{-1, -1};
  Index mCandidateCount = 0;
  Index mSearchCount = 0;
  LoopAnalysisWork mWork;
  LoopProvenance mProvenance;
};

} // namespace veltra::client::graphloop
