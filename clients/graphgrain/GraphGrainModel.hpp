#pragma once
// GraphGrainModel: one analysis of a source for granular resynthesis, and the
// state of the walk that plays it.
//
// The analysis keeps the T x T frame distances as one-byte codes rounded
// down with an exact recomputation of any pair (FrameDistances), the source
// samples to make any frame's spectrum again (FrameSpectra), one cluster
// label and one barrier flag per frame (frames around a sudden change in the
// sound), and per frame the exact smallest distance to a frame it may be
// joined to.
// The frame graph is not stored: with the threshold t in force,
//
//   transitionMask(i, j) = 1  iff neither i nor j is barred and both frames
//                              carry the same label
//   adjacency(i, j)      = 1  iff distance(i, j) < t and transitionMask(i, j)
//
// are read from those per-frame facts when the walk scans the edges of one
// frame, so a change of threshold costs nothing and changing it back restores
// the same edges. `distance < t` is decided from the column of codes, with
// the exact double for the entries that share t's code; the result is the
// one the exact matrix of doubles gives.
//
// Each hop the walk either jumps to the frame that `start` requests or moves to
// a neighbour: the neighbours not recently entered from the current frame,
// ordered by distance (ties by frame index), are drawn from among the nearest
// `randomness` share of them. The candidates are counted per code: the codes
// give that order except inside the one code interval that holds the drawn
// position, whose candidates are put in order by their exact distances. A
// transition taken is barred for `forgetfulness` hops (ForgetMemory). A
// frame without edges hands over to the next frame of its cluster; a frame
// whose only edge is to itself hands over to frame 0.
//
// Memory (analysed from a source of L samples; graphModelBytes in
// AnalysisSupport.hpp): distance codes T^2 bytes and a 2 KB codebook, band
// shapes 16 T stride bytes, samples 8 L bytes, plus O(T), the bars of taken
// transitions included (ForgetMemory::bytesFor: 10 MB at T = 25840).
// Hand-made models (assemble) keep the given spectrogram, magnitudes and
// doubles besides.
//
// Threads: build/assemble/restore on the non-real-time thread, on a model nobody else
// sees. `step` and `chooseNext` on the audio thread: no allocation, no lock, no
// exception; per hop O(T) plus one exact distance (O(bands)) for each entry
// in the threshold's code interval and each candidate in the code interval of
// the drawn position, the frame's spectrum (one F-point
// transform) and, with RTPGHI, its phases (O(B log B)). The queries that read
// distances share the model's work buffers with the walk, so they run on the
// thread that owns the model. The model is cheap to move and swap (constant
// time, never throws), which is how it is handed over.
#include "algorithm/FloatDistances.hpp"
#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"
#include "algorithm/UnitUniform.hpp"
#include "clients/FrameDistances.hpp"
#include "clients/FrameSpectra.hpp"
#include "clients/ModelFile.hpp"
#include "clients/graphgrain/RTPGHI.hpp"
#include "clients/ForgetMemory.hpp"

#include <array>
#include <complex>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::ComplexRowMatrix;
using algorithm::ConstRealView;
using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealRowMatrix;
using algorithm::RealVector;
using algorithm::SpectralSettings;

// Barrier flags of `frameCount` frames from the change frames of the novelty
// curve: for every position p, frames max(p - 2, 0) .. min(p + 3, T - 1) - 1
// are barred, so the last frame never is.
std::vector<std::uint8_t> barrierFlags(const std::vector<Index>& changeFrames, Index frameCount);

// The clusters that labels 0 .. k-1 make: the largest label + 1 (1 for none
// or only negative ones).
Index clusterCountOf(const std::vector<std::int64_t>& labels);

// The settings an analysis was made with, beside the spectral settings:
// what a model file records, so that it tells how its model was made.
struct GrainAnalysisParameters {
  Index numBands = 0;      // effective: at most the FFT's bins
  Index nClusters = 1;     // as requested: 1 none, 0 automatic
  double threshold = 0.0;  // the threshold in force when the analysis ended
};

class GraphGrainModel {
public:
  static constexpr double kRTPGHITolerance = RTPGHIState::kPlaybackTolerance;

  // An empty model (not analysed) whose engine is seeded once from
  // std::random_device, or from `seed` for a reproducible walk.
  GraphGrainModel();
  explicit GraphGrainModel(std::uint32_t seed);

  // --- Non-real-time ----------------------------------------------------------

  // The whole analysis of a mono source: Jensen-Shannon frame distances over
  // `numBands` mel bands, transient barriers, clusters (`nClusters` 1: none;
  // 0: automatic count) and the walk state; the samples are kept for the
  // spectra. The effective settings are given: hopSize >= 1,
  // fftSize >= windowSize >= 1. Memory in order of use: band rows, band
  // shapes, distance codes, the sparse Laplacian (freed), the expiries;
  // no spectrogram and no T x T double is ever held.
  // Throws what the analysis throws: std::invalid_argument (settings or
  // clustering refused), std::runtime_error (clustering failed), std::bad_alloc.
  // On an exception the model is left not analysed.
  void build(RealVector samples, int sampleRate, const SpectralSettings& settings, Index numBands, double threshold,
             Index nClusters);
  // The same from a view (the samples are copied).
  void build(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands,
             double threshold, Index nClusters);

  // The model from the parts of an analysis: T x B `spectrogram` and
  // `magnitudes` (B = fftSize/2 + 1), T x T `distances` (the lower triangle
  // is mirrored onto the upper one and the diagonal set to 0), T labels and T
  // barrier flags (non-zero = barred). Throws std::invalid_argument when the
  // shapes do not fit together or a size is below 1.
  void assemble(ComplexRowMatrix spectrogram, RealRowMatrix magnitudes, RealMatrix distances,
                const SpectralSettings& settings, double threshold, std::vector<std::int64_t> labels,
                std::vector<std::uint8_t> barred);

  // The same from the parts themselves (e.g. spectra made from samples and
  // distances given as exact floats, for models too large to hold doubles).
  // Throws std::invalid_argument when the frame counts do not agree with each
  // other, the labels and the flags, or a size is below 1.
  void assemble(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings, double threshold,
                std::vector<std::int64_t> labels, std::vector<std::uint8_t> barred);

  // Everything an analysis leaves behind, as a model file holds it
  // (GrainModelFile.hpp): nothing here is recomputed from the others.
  struct Analysis {
    FrameSpectra spectra{};
    FrameDistances distances{};
    SpectralSettings settings{0, 0, 0};
    std::vector<std::int64_t> labels{};     // T, each in 0 .. clusterCount - 1
    std::vector<std::uint8_t> barred{};     // T
    std::vector<double> nearestAllowed{};   // T, as nearestAllowed() below
    Index clusterCount = 1;
    GrainAnalysisParameters parameters{};
    ModelOrigin origin{};
  };
  // The model of an earlier analysis, from its parts, with a fresh walk (as
  // an analysis leaves it: frame 0, no start requested, no bars, hop 0, a
  // fresh RTPGHI state, the threshold of `parameters`); the engine keeps
  // its seed. Throws std::invalid_argument when the counts disagree (T of
  // the distances, spectra, labels, flags and minima; the spectra's bins
  // with the settings) or a size is below 1; the model is then left not
  // analysed. O(T) besides the moves.
  void restore(Analysis analysis);

  // What the analysis was made from; set by the client from its input
  // (build has only the samples).
  void setOrigin(const ModelOrigin& origin) { mOrigin = origin; }

  // --- Audio thread -------------------------------------------------------------

  // One hop of the walk. Writes the spectrum of the frame reached into
  // `spectrum` (binCount() values): the source's own bins for `phase` 0,
  // RTPGHI phases over its magnitudes otherwise (one hop late, as RTPGHI is).
  // `report` receives the frame index and its label; the label is returned as
  // well. On a model that is not analysed it only zeroes the report.
  std::int64_t step(std::complex<double>* spectrum, double start, double threshold, Index forgetfulness,
                    double randomness, Index phase, std::array<double, 2>& report);

  // The frame that follows the current one; advances the engine by two outputs
  // when it draws. Used by step; requires an analysed model.
  Index chooseNext(double randomness);

  // --- Queries ------------------------------------------------------------------

  bool analysed() const { return mAnalysed; }
  Index frameCount() const { return mFrames; }
  Index binCount() const { return mSpectra.binCount(); }
  // The effective settings of the analysis; playback resynthesises with them.
  const SpectralSettings& settings() const { return mSettings; }
  Index windowSize() const { return mSettings.windowSize; }
  Index hopSize() const { return mSettings.hopSize; }
  Index fftSize() const { return mSettings.fftSize; }

  Index currentFrame() const { return mCurrentFrame; }
  Index lastStartFrame() const { return mLastStartFrame; }
  double activeThreshold() const { return mThreshold.value(); }
  // Hops taken since the model was assembled.
  std::int64_t hopCount() const { return mHopCount; }

  // The exact distance of frames i and j (O(bands)); 0 for i == j.
  double distance(Index i, Index j) const { return mDistances.exact(i, j); }
  // Non-real-time, for tests and tools: every distance rounded down to a
  // float, zero diagonal (allocates T^2 floats, O(T^2 bands)).
  algorithm::FloatMatrix floatDistances() const { return mDistances.roundedMatrix(); }
  // The stored distances: codes, codebook and the exact values' source.
  const FrameDistances& frameDistances() const { return mDistances; }
  // The source's spectrum of frame t (binCount() values) and its magnitudes
  // (valid until the next call of either or of step).
  void frameSpectrum(Index t, std::complex<double>* out) const { mSpectra.spectrum(t, out); }
  const double* frameMagnitudes(Index t) const { return mSpectra.magnitudes(t); }
  const std::vector<std::int64_t>& labels() const { return mLabels; }
  // Clusters the analysis asked for or chose (labels lie below it; one may
  // hold no frame); 1 without clustering.
  Index clusterCount() const { return mClusterCount; }
  const std::vector<std::uint8_t>& barredFrames() const { return mBarred; }
  // Per frame j: the smallest exact distance to a frame that may be joined
  // to j (+inf for none).
  const std::vector<double>& nearestAllowed() const { return mNearestAllowed; }
  const GrainAnalysisParameters& analysisParameters() const { return mParameters; }
  const ModelOrigin& origin() const { return mOrigin; }
  const FrameSpectra& frameSpectra() const { return mSpectra; }
  bool barred(Index frame) const { return mBarred[static_cast<std::size_t>(frame)] != 0; }

  // The graph as 0/1 values, entry by entry.
  double transitionMask(Index i, Index j) const { return allowed(i, j) ? 1.0 : 0.0; }
  double adjacency(Index i, Index j) const { return isEdge(i, j) ? 1.0 : 0.0; }
  // The edge rule at threshold t instead of the one in force (for readers beside the walk).
  bool edgeAt(Index i, Index j, const algorithm::CodeThreshold& t) const {
    return allowed(i, j) && mDistances.below(i, j, t);
  }
  // Hops for which the transition i -> j stays barred, as of the last hop.
  double forgetMemory(Index i, Index j) const {
    return static_cast<double>(mForgetMemory.remaining(i, j, mHopCount));
  }

  const std::mt19937& rng() const { return mRng; }
  const RTPGHIState& rtpghi() const { return mRtpghi; }

private:
  // The last step of build and assemble: sizes everything the walk needs,
  // then takes the parts over without throwing.
  void finish(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings,
              std::vector<std::int64_t> labels, std::vector<std::uint8_t> barred, Index clusterCount,
              const GrainAnalysisParameters& parameters);
  // What finish and restore share: the walk's buffers sized, then every part
  // taken over without throwing and the walk started afresh.
  void adopt(Analysis analysis);

  bool allowed(Index i, Index j) const {
    return !mBarred[static_cast<std::size_t>(i)] && !mBarred[static_cast<std::size_t>(j)] &&
           mLabels[static_cast<std::size_t>(i)] == mLabels[static_cast<std::size_t>(j)];
  }
  bool isEdge(Index i, Index j) const { return allowed(i, j) && mDistances.below(i, j, mThreshold); }
  // Column `frame` of the adjacency has an entry.
  bool hasEdge(Index frame) const { return mNearestAllowed[static_cast<std::size_t>(frame)] < mThreshold.value(); }
  Index requestedFrame(double start) const;

  // Every member moves with the model: the hand-over exchanges models with
  // their implicit moves, so none can be left behind.
  SpectralSettings mSettings{0, 0, 0};
  std::mt19937 mRng{};
  algorithm::UnitUniform mUniform{};
  FrameSpectra mSpectra{};
  FrameDistances mDistances{};
  std::vector<std::int64_t> mLabels{};
  Index mClusterCount = 1;
  GrainAnalysisParameters mParameters{};
  ModelOrigin mOrigin{};
  std::vector<std::uint8_t> mBarred{};
  // Per frame j: the smallest exact distance(i, j) over the frames i that
  // transitionMask allows next to j (+inf for a barred frame). Column j of the
  // adjacency has an entry exactly when this lies below the threshold.
  std::vector<double> mNearestAllowed{};
  ForgetMemory mForgetMemory{};
  // Candidates of chooseNext (frames), their count per code, and the
  // candidates of one code being put in order as (exact distance, frame);
  // room for T entries each.
  std::vector<std::int32_t> mCandidates{};
  std::array<std::int32_t, algorithm::DistanceCodebook::kCodes> mCodeCounts{};
  std::vector<std::pair<double, std::int32_t>> mRun{};
  bool mAnalysed = false;
  Index mCurrentFrame = 0;
  Index mFrames = 0;
  Index mLastStartFrame = -1;
  algorithm::CodeThreshold mThreshold{}; // the threshold in force, ready for the stored codes
  std::int64_t mHopCount = 0;
  RTPGHIState mRtpghi{};
};

} // namespace veltra::client::graphgrain
