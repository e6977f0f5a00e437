#pragma once
// The granular model with its distances as a T x T matrix of doubles and its
// spectrogram and magnitudes stored whole, walking as GraphGrainModel does:
// the reference that the production model's float distances and per-hop
// spectra must match on a real analysis, frame for frame, label for label and
// bin for bin.
#include "algorithm/UnitUniform.hpp"
#include "clients/ForgetMemory.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "clients/graphgrain/RTPGHI.hpp"
#include "tests/reference/ReferenceTypes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::reference {

using client::ForgetMemory;
using client::graphgrain::RTPGHIState;

class DoubleGrainModel {
public:
  static constexpr double kRTPGHITolerance = RTPGHIState::kPlaybackTolerance;

  // An empty model (not analysed) whose engine is seeded once from
  // std::random_device, or from `seed` for a reproducible walk.
  DoubleGrainModel();
  explicit DoubleGrainModel(std::uint32_t seed);

  // --- Non-real-time ----------------------------------------------------------

  // The model from the parts of an analysis: T x B `spectrogram` and
  // `magnitudes` (B = fftSize/2 + 1), T x T `distances` (the lower triangle
  // is mirrored onto the upper one and the diagonal set to 0), T labels and T
  // barrier flags (non-zero = barred). Throws std::invalid_argument when the
  // shapes do not fit together or a size is below 1.
  void assemble(ComplexRowMatrix spectrogram, RealRowMatrix magnitudes, RealMatrix distances,
                Index windowSize, Index hopSize, Index fftSize, double threshold,
                std::vector<std::int64_t> labels, std::vector<std::uint8_t> barred);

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
  Index binCount() const { return mSpectrogram.cols(); }
  Index windowSize() const { return mWindowSize; }
  Index hopSize() const { return mHopSize; }
  Index fftSize() const { return mFFTSize; }

  Index currentFrame() const { return mCurrentFrame; }
  Index lastStartFrame() const { return mLastStartFrame; }
  double activeThreshold() const { return mActiveThreshold; }
  // Hops taken since the model was assembled.
  std::int64_t hopCount() const { return mHopCount; }

  const ComplexRowMatrix& spectrogram() const { return mSpectrogram; }
  const RealRowMatrix& magnitudes() const { return mMagnitudes; }
  const RealMatrix& distances() const { return mDistances; }
  const std::vector<std::int64_t>& labels() const { return mLabels; }
  bool barred(Index frame) const { return mBarred[static_cast<std::size_t>(frame)] != 0; }

  // The graph as 0/1 values, entry by entry (O(1) each).
  double transitionMask(Index i, Index j) const { return allowed(i, j) ? 1.0 : 0.0; }
  double adjacency(Index i, Index j) const { return isEdge(i, j) ? 1.0 : 0.0; }
  // Hops for which the transition i -> j stays barred, as of the last hop.
  double forgetMemory(Index i, Index j) const {
    return static_cast<double>(mForgetMemory.remaining(i, j, mHopCount));
  }

  const std::mt19937& rng() const { return mRng; }
  const RTPGHIState& rtpghi() const { return mRtpghi; }


private:
  bool allowed(Index i, Index j) const {
    return !mBarred[static_cast<std::size_t>(i)] && !mBarred[static_cast<std::size_t>(j)] &&
           mLabels[static_cast<std::size_t>(i)] == mLabels[static_cast<std::size_t>(j)];
  }
  bool isEdge(Index i, Index j) const { return mDistances(i, j) < mActiveThreshold && allowed(i, j); }
  // Column `frame` of the adjacency has an entry.
  bool hasEdge(Index frame) const { return mNearestAllowed[static_cast<std::size_t>(frame)] < mActiveThreshold; }
  Index requestedFrame(double start) const;

  Index mWindowSize = 0;
  Index mHopSize = 0;
  Index mFFTSize = 0;
  std::mt19937 mRng{};
  algorithm::UnitUniform mUniform{};
  ComplexRowMatrix mSpectrogram{};
  RealRowMatrix mMagnitudes{};
  RealMatrix mDistances{};
  std::vector<std::int64_t> mLabels{};
  std::vector<std::uint8_t> mBarred{};
  // Per frame j: the smallest distance(i, j) over the frames i that
  // transitionMask allows next to j (+inf for a barred frame). Column j of the
  // adjacency has an entry exactly when this lies below the threshold.
  std::vector<double> mNearestAllowed{};
  ForgetMemory mForgetMemory{};
  // Candidates of chooseNext as (distance, frame); room for T entries.
  std::vector<std::pair<double, std::int32_t>> mCandidates{};
  bool mAnalysed = false;
  Index mCurrentFrame = 0;
  Index mFrames = 0;
  Index mLastStartFrame = -1;
  double mActiveThreshold = 0.0;
  std::int64_t mHopCount = 0;
  RTPGHIState mRtpghi{};
};


inline DoubleGrainModel::DoubleGrainModel() : mRng(std::random_device{}()) {}

inline DoubleGrainModel::DoubleGrainModel(std::uint32_t seed) : mRng(seed) {}

inline void DoubleGrainModel::assemble(ComplexRowMatrix spectrogram, RealRowMatrix magnitudes, RealMatrix distances,
                               Index windowSize, Index hopSize, Index fftSize, double threshold,
                               std::vector<std::int64_t> labels, std::vector<std::uint8_t> barred) {
  mAnalysed = false;
  const Index T = spectrogram.rows();
  const Index B = fftSize / 2 + 1;
  if (windowSize < 1 || hopSize < 1 || fftSize < 1)
    throw std::invalid_argument("window, hop and FFT sizes must be at least 1");
  if (T < 1) throw std::invalid_argument("a model needs at least one frame");
  if (T > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("too many frames: " + std::to_string(T));
  if (spectrogram.cols() != B || magnitudes.rows() != T || magnitudes.cols() != B)
    throw std::invalid_argument("spectrogram and magnitudes must be T x (fftSize/2 + 1)");
  if (distances.rows() != T || distances.cols() != T)
    throw std::invalid_argument("distances must be T x T");
  if (static_cast<Index>(labels.size()) != T || static_cast<Index>(barred.size()) != T)
    throw std::invalid_argument("labels and barrier flags must have one entry per frame");

  // The walk reads the edges of a frame from its column; with a symmetric
  // matrix that is also its row.
  for (Index j = 0; j < T; ++j) {
    distances(j, j) = 0.0;
    for (Index i = j + 1; i < T; ++i) {
      const double lower = distances(i, j);
      if (!(distances(j, i) == lower)) distances(j, i) = lower;
    }
  }

  std::vector<double> nearest(static_cast<std::size_t>(T), std::numeric_limits<double>::infinity());
  for (Index j = 0; j < T; ++j) {
    if (barred[static_cast<std::size_t>(j)]) continue;
    const double* column = distances.col(j).data();
    const std::int64_t label = labels[static_cast<std::size_t>(j)];
    double best = std::numeric_limits<double>::infinity();
    for (Index i = 0; i < T; ++i) {
      if (column[i] < best && !barred[static_cast<std::size_t>(i)] && labels[static_cast<std::size_t>(i)] == label)
        best = column[i];
    }
    nearest[static_cast<std::size_t>(j)] = best;
  }

  ForgetMemory forgetMemory;
  forgetMemory.resize(T);
  std::vector<std::pair<double, std::int32_t>> candidates(static_cast<std::size_t>(T));
  RTPGHIState rtpghi;
  rtpghi.reset(fftSize);

  // Nothing below throws.
  mWindowSize = windowSize;
  mHopSize = hopSize;
  mFFTSize = fftSize;
  mSpectrogram = std::move(spectrogram);
  mMagnitudes = std::move(magnitudes);
  mDistances = std::move(distances);
  mLabels = std::move(labels);
  mBarred = std::move(barred);
  mNearestAllowed = std::move(nearest);
  mForgetMemory = std::move(forgetMemory);
  mCandidates = std::move(candidates);
  mRtpghi = std::move(rtpghi);
  mFrames = T;
  mCurrentFrame = 0;
  mLastStartFrame = -1;
  mActiveThreshold = threshold;
  mHopCount = 0;
  mAnalysed = true;
}

inline Index DoubleGrainModel::requestedFrame(double start) const {
  // Nearest frame, halves to even; out-of-range or NaN requests are pinned to
  // the ends instead of addressing frames that do not exist.
  const double position = static_cast<double>(mFrames - 1) * start;
  if (!(position > 0.0)) return 0;
  if (position >= static_cast<double>(mFrames - 1)) return mFrames - 1;
  return static_cast<Index>(std::lrint(position));
}

inline std::int64_t DoubleGrainModel::step(std::complex<double>* spectrum, double start, double threshold,
                                   Index forgetfulness, double randomness, Index phase,
                                   std::array<double, 2>& report) {
  if (!mAnalysed) { // nothing to walk on; binCount() is 0, so nothing to write
    report = {0.0, 0.0};
    return 0;
  }
  ++mHopCount;
  mActiveThreshold = threshold; // the edges follow from it; nothing to rebuild

  const Index s = requestedFrame(start);
  if (s == mLastStartFrame) {
    const Index next = chooseNext(randomness);
    mForgetMemory.bar(mCurrentFrame, next, forgetfulness, mHopCount);
    mCurrentFrame = next;
  } else {
    // A jump. When no frame has an edge at all the walk stays on s.
    mLastStartFrame = s;
    mCurrentFrame = s;
    if (!hasEdge(s)) {
      for (Index k = 1; k < mFrames; ++k) {
        const Index j = (s + k) % mFrames;
        if (hasEdge(j)) {
          mCurrentFrame = j;
          break;
        }
      }
    }
  }

  if (phase < 1) {
    const std::complex<double>* row = mSpectrogram.row(mCurrentFrame).data();
    std::copy(row, row + binCount(), spectrum);
  } else {
    mRtpghi.frame(mMagnitudes.row(mCurrentFrame).data(), 1, spectrum, mWindowSize, mFFTSize, mHopSize,
                  kRTPGHITolerance);
  }

  const std::int64_t label = mLabels[static_cast<std::size_t>(mCurrentFrame)];
  report[0] = static_cast<double>(mCurrentFrame);
  report[1] = static_cast<double>(label);
  return label;
}

inline Index DoubleGrainModel::chooseNext(double randomness) {
  const Index c0 = mCurrentFrame;
  const std::int64_t label = mLabels[static_cast<std::size_t>(c0)];

  if (!hasEdge(c0)) {
    // Cut off (inside a barrier, or no threshold): forget its transitions and
    // hand over to the next frame of the same cluster.
    mForgetMemory.clearRow(c0);
    for (Index k = 1; k < mFrames; ++k) {
      const Index j = (c0 + k) % mFrames;
      if (mLabels[static_cast<std::size_t>(j)] == label) return j;
    }
    return 0;
  }

  // c0 has an edge, so it is not barred; its neighbours are the unbarred frames
  // of its cluster closer than the threshold.
  const double* column = mDistances.col(c0).data();
  const ForgetMemory::Row forgotten = mForgetMemory.row(c0, mHopCount);
  std::size_t count = 0;
  for (Index j = 0; j < mFrames; ++j) {
    const auto uj = static_cast<std::size_t>(j);
    if (j != c0 && column[j] < mActiveThreshold && !mBarred[uj] && mLabels[uj] == label && !forgotten.barred(j))
      mCandidates[count++] = {column[j], static_cast<std::int32_t>(j)};
  }
  if (count == 0) return 0;

  const auto first = mCandidates.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  if (randomness == 0.0) return std::min_element(first, last)->second;

  // Uniform among the d nearest. The order (distance, frame) is total, so the
  // element at a position of the sorted list is found without sorting it all.
  const double share = std::min(randomness, 1.0);
  const Index d = share > 0.0 ? static_cast<Index>(std::lrint(static_cast<double>(count) * share)) : 0;
  const double u = mUniform(mRng);
  Index position = 0;
  if (d > 0) position = std::min<Index>(static_cast<Index>(std::floor(u * static_cast<double>(d))), d - 1);
  std::nth_element(first, first + position, last);
  return first[position].second;
}

} // namespace veltra::reference
