#include "clients/graphloop/LoopModel.hpp"

#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace veltra::client::graphloop {

using algorithm::ComplexRowMatrix;
using algorithm::DataSet;
using algorithm::KDTree;
using algorithm::RealMatrix;

namespace {

// Mean similarity 1 - D over the diagonal at each lag 1 .. maxLag (entry 0
// unused). The terms of a lag are summed in order of their first frame; the
// walk goes down the columns of the upper triangle, which are contiguous.
std::vector<double> lagSimilarity(const RealMatrix& D, Index maxLag) {
  const Index T = D.rows();
  std::vector<double> sums(static_cast<std::size_t>(maxLag + 1), 0.0);
  for (Index j = 1; j < T; ++j) {
    const double* column = D.col(j).data();
    for (Index t = std::max<Index>(0, j - maxLag); t < j; ++t) {
      sums[static_cast<std::size_t>(j - t)] += 1.0 - column[t];
    }
  }
  for (Index lag = 1; lag <= maxLag; ++lag) sums[static_cast<std::size_t>(lag)] /= static_cast<double>(T - lag);
  return sums;
}

// The lag of the nearest among the (up to) three highest lag-similarity peaks
// over lags 1 .. T/2, or 0 when there is no peak (always so below 6 frames).
// A peak at position p of the searched run, which starts at lag 1, is a
// repetition every p + 1 frames.
Index repetitionPeriod(const RealMatrix& D) {
  const Index maxLag = D.rows() / 2;
  if (maxLag < 1) return 0;
  const std::vector<double> similarity = lagSimilarity(D, maxLag);
  const std::vector<algorithm::Peak> peaks = algorithm::findPeaks(similarity.data() + 1, maxLag, 3, 0.0, true);
  if (peaks.empty()) return 0;
  Index position = static_cast<Index>(peaks.front().position);
  for (const algorithm::Peak& peak : peaks) position = std::min(position, static_cast<Index>(peak.position));
  return position + 1;
}

std::vector<std::int32_t> boundaryMarksOf(const RealMatrix& D) {
  const Index T = D.rows();
  std::vector<std::int32_t> marks(static_cast<std::size_t>(T), 0);
  if (T < 2) return marks;
  algorithm::RunningMedian median(5);
  for (const Index frame : algorithm::changeFrames(D, median)) marks[static_cast<std::size_t>(frame)] = 1;
  return marks;
}

// Calls visit(i, j) for every candidate pair in scan order: start frame i
// ascending, then end frame j = i + step, i + 2 step, ... below T.
template <class Visit>
void scanCandidates(const RealMatrix& D, const std::vector<std::int32_t>& marks, double threshold, bool quantize,
                    Index step, Visit&& visit) {
  const Index T = D.rows();
  for (Index i = 0; i < T; ++i) {
    const bool boundaryStart = quantize && marks[static_cast<std::size_t>(i)] > 0;
    for (Index j = i + step; j < T; j += step) {
      if (boundaryStart || D(i, j) < threshold) visit(i, j);
    }
  }
}

} // namespace

LoopModel LoopModel::build(ComplexRowMatrix spectrogram, RealMatrix distances, Index windowSize, Index hopSize,
                           Index fftSize, double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  if (T < 1) throw std::invalid_argument("LoopModel: a source of at least one frame is needed");
  if (distances.rows() != T || distances.cols() != T) {
    throw std::invalid_argument("LoopModel: the distance matrix does not match the spectrogram");
  }
  if (T > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("LoopModel: too many frames");

  LoopModel model;
  model.mWindowSize = windowSize;
  model.mHopSize = hopSize;
  model.mFFTSize = fftSize;
  model.mBinCount = spectrogram.cols();
  model.mFrameCount = T;
  model.mPeriod = repetitionPeriod(distances);
  model.mBoundaryMarks = boundaryMarksOf(distances);
  model.mLoopPoints = {0.0, static_cast<double>(T)};

  // Without a period the quantize step stays 1, so that the scan ends.
  const Index step = quantize && model.mPeriod > 0 ? model.mPeriod : 1;
  // Counted first so that the set is sized once: with a threshold of 1 every
  // pair qualifies, T(T-1)/2 of them.
  Index count = 0;
  scanCandidates(distances, model.mBoundaryMarks, threshold, quantize, step, [&count](Index, Index) { ++count; });
  model.mCandidates.reserve(count);
  Index counter = 0;
  scanCandidates(distances, model.mBoundaryMarks, threshold, quantize, step, [&](Index i, Index j) {
    const double point[2] = {static_cast<double>(i), static_cast<double>(j)};
    model.mCandidates.add(std::to_string(counter), point);
    ++counter;
  });
  distances = RealMatrix(); // the tree is the other big allocation: not both at once

  model.mTree = KDTree(model.mCandidates);
  model.mCandidateCount = model.mTree.size();
  model.mSpectrogram = std::move(spectrogram);
  model.mAnalysed = true;
  return model;
}

void LoopModel::searchLoop(Index startFrame, Index endFrame) noexcept {
  ++mSearchCount;
  const double request[2] = {static_cast<double>(startFrame), static_cast<double>(endFrame)};
  if (const auto found = mTree.nearestOne(request)) {
    const auto candidate = mCandidates.row(found->row);
    mLoopPoints = {candidate(0), candidate(1)};
  }
}

void LoopModel::nextFrame(double start, double end, std::complex<double>* bins, Index count) noexcept {
  const double frames = static_cast<double>(mFrameCount);
  const Index s = std::lrint(frames * start);
  const Index e = std::lrint(frames * end);
  if (s != mRequestedFrames[0] || e != mRequestedFrames[1]) {
    mRequestedFrames = {s, e};
    searchLoop(s, e);
  }

  const std::complex<double>* row = mSpectrogram.row(mPlayPosition).data();
  const Index copied = std::min(count, mBinCount);
  std::copy_n(row, copied, bins);
  std::fill(bins + copied, bins + count, std::complex<double>());

  mPlayPosition = static_cast<std::int32_t>((mPlayPosition + 1) % mFrameCount);
  if (mPlayPosition >= mLoopPoints[1]) mPlayPosition = static_cast<std::int32_t>(mLoopPoints[0]);
}

LoopReport LoopModel::report() const noexcept {
  return LoopReport{mLoopPoints[0], mLoopPoints[1], static_cast<double>(mPeriod),
                    static_cast<double>(mCandidateCount)};
}

} // namespace veltra::client::graphloop
