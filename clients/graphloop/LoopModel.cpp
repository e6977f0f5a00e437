#include "clients/graphloop/LoopModel.hpp"

#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"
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
using algorithm::KDTree;
using algorithm::PlanePoints;
using algorithm::RealMatrix;

namespace {

// D is symmetric, so the upper-triangle entries D(i, j), j > i, that the
// analysis is defined on are read from the lower triangle instead: column i
// below the diagonal, D(j, i) for j = i + 1 .. T - 1, is row i of the upper
// triangle, contiguous in the column-major matrix. Reading it that way turns
// every scan below into one forward pass over memory.
const double* lowerColumn(const RealMatrix& D, Index i) { return D.col(i).data(); }

// Mean similarity 1 - D over the diagonal at each lag 1 .. maxLag (entry 0
// unused). Column i adds its term to every lag at once; the terms of a lag
// are thus summed in order of their first frame, as the plain per-diagonal
// sum does, so the means are the same bit for bit. The lags are shared out
// in blocks, each block summing over every column on one thread: the same
// order of terms for any thread count, and the column's run of the block's
// lags contiguous in memory.
std::vector<double> lagSimilarity(const RealMatrix& D, Index maxLag, algorithm::ProgressStep& progress) {
  const Index T = D.rows();
  std::vector<double> sums(static_cast<std::size_t>(maxLag + 1), 0.0);
  double* lagSums = sums.data();
  constexpr Index kLagsPerBlock = 32;
  algorithm::parallelFor(maxLag, kLagsPerBlock, [&](Index begin, Index end) {
    const Index firstLag = begin + 1;
    const Index lastLag = end; // inclusive
    for (Index i = 0; i + firstLag < T; ++i) {
      const double* below = lowerColumn(D, i) + i; // below[lag] = D(i + lag, i)
      const Index lags = std::min(lastLag, T - 1 - i);
      for (Index lag = firstLag; lag <= lags; ++lag) lagSums[lag] += 1.0 - below[lag];
    }
    progress.add(end - begin);
  });
  for (Index lag = 1; lag <= maxLag; ++lag) sums[static_cast<std::size_t>(lag)] /= static_cast<double>(T - lag);
  return sums;
}

// The lag of the nearest among the (up to) three highest lag-similarity peaks
// over lags 1 .. T/2, or 0 when there is no peak (always so below 6 frames).
// A peak at position p of the searched run, which starts at lag 1, is a
// repetition every p + 1 frames.
Index repetitionPeriod(const RealMatrix& D, algorithm::ProgressStep& progress) {
  const Index maxLag = D.rows() / 2;
  if (maxLag < 1) return 0;
  const std::vector<double> similarity = lagSimilarity(D, maxLag, progress);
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

// The candidate rule: start frames i ascending, end frames j = i + step,
// i + 2 step, ... below T; (i, j) qualifies when D(i, j) < threshold or, with
// quantize on, when i is a boundary frame (then every such j does).
struct CandidateScan {
  const RealMatrix& D;
  const std::vector<std::int32_t>& marks;
  double threshold = 0.0;
  bool quantize = false;
  Index step = 1;

  bool takesAll(Index i) const { return quantize && marks[static_cast<std::size_t>(i)] > 0; }

  // The candidates starting on frame i.
  Index count(Index i) const {
    const Index T = D.rows();
    if (i + step >= T) return 0;
    if (takesAll(i)) return (T - 1 - i) / step;
    const double* column = lowerColumn(D, i);
    Index n = 0;
    if (step == 1) {
      for (Index j = i + 1; j < T; ++j) n += column[j] < threshold ? 1 : 0; // branch-free: vectorises
    } else {
      for (Index j = i + step; j < T; j += step) n += column[j] < threshold ? 1 : 0;
    }
    return n;
  }

  // Writes the candidates starting on frame i, in scan order, as (i, j)
  // pairs to `points`.
  void fill(Index i, std::int32_t* points) const {
    const Index T = D.rows();
    const double* column = lowerColumn(D, i);
    const bool all = takesAll(i);
    for (Index j = i + step; j < T; j += step) {
      if (all || column[j] < threshold) {
        points[0] = static_cast<std::int32_t>(i);
        points[1] = static_cast<std::int32_t>(j);
        points += 2;
      }
    }
  }
};

// Columns per chunk of the scans over the lower triangle: some 2^18 entries.
Index columnsPerChunk(Index T) { return std::max<Index>(1, (Index{1} << 18) / std::max<Index>(T, 1)); }

// Every candidate of `scan`, in scan order, one row each: counted per start
// frame, then each start frame's run written at its place, both spread over
// the analysis threads (each run is written by one thread, at a place fixed
// by the counts before it).
PlanePoints collectCandidates(const CandidateScan& scan, algorithm::ProgressStep& progress) {
  const Index T = scan.D.rows();
  std::vector<Index> firstRow(static_cast<std::size_t>(T + 1), 0);
  algorithm::parallelFor(T, columnsPerChunk(T), [&](Index begin, Index end) {
    for (Index i = begin; i < end; ++i) firstRow[static_cast<std::size_t>(i + 1)] = scan.count(i);
    progress.add(end - begin);
  });
  for (Index i = 0; i < T; ++i) firstRow[static_cast<std::size_t>(i + 1)] += firstRow[static_cast<std::size_t>(i)];
  algorithm::throwIfCancelled();
  PlanePoints candidates(firstRow.back(), 2); // uninitialised: every row is written below
  std::int32_t* points = candidates.data();
  algorithm::parallelFor(T, columnsPerChunk(T), [&](Index begin, Index end) {
    for (Index i = begin; i < end; ++i) scan.fill(i, points + 2 * firstRow[static_cast<std::size_t>(i)]);
    progress.add(end - begin);
  });
  return candidates;
}

} // namespace

LoopModel LoopModel::build(ComplexRowMatrix spectrogram, RealMatrix distances,
                           const algorithm::SpectralSettings& settings, double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  if (T < 1) throw std::invalid_argument("a source of at least one frame is needed");
  if (distances.rows() != T || distances.cols() != T) {
    throw std::invalid_argument("the distance matrix does not match the spectrogram");
  }
  if (T > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many frames");

  LoopModel model;
  model.mSettings = settings;
  model.mBinCount = spectrogram.cols();
  model.mFrameCount = T;
  // Progress: the lags, then the two passes of the candidate scan, then the
  // tree, roughly in proportion to their time.
  {
    algorithm::ProgressStep lags(kProgressAfterDistances, 0.84f, std::max<Index>(T / 2, 1));
    model.mPeriod = repetitionPeriod(distances, lags);
  }
  model.mBoundaryMarks = boundaryMarksOf(distances);
  model.mLoopPoints = {0.0, static_cast<double>(T)};

  // Without a period the quantize step stays 1, so that the scan ends.
  const Index step = quantize && model.mPeriod > 0 ? model.mPeriod : 1;
  const CandidateScan scan{distances, model.mBoundaryMarks, threshold, quantize, step};
  {
    algorithm::ProgressStep scanning(0.84f, 0.92f, 2 * T);
    model.mCandidates = collectCandidates(scan, scanning);
  }
  // The tree is the other big allocation: not both at once. Its pages go
  // back on every thread first, which is what freeing them costs.
  algorithm::releasePages(distances.data(), static_cast<std::size_t>(distances.size()) * sizeof(double));
  distances = RealMatrix();

  {
    algorithm::ProgressStep building(0.92f, 1.0f, 1);
    model.mTree = KDTree(model.mCandidates);
  }
  model.mCandidateCount = model.mTree.size();
  model.mSpectrogram = std::move(spectrogram);
  model.mAnalysed = true;
  return model;
}

void LoopModel::searchLoop(Index startFrame, Index endFrame) noexcept {
  ++mSearchCount;
  const double request[2] = {static_cast<double>(startFrame), static_cast<double>(endFrame)};
  if (const auto found = mTree.nearestOne(request)) {
    mLoopPoints = {static_cast<double>(mCandidates(found->row, 0)), static_cast<double>(mCandidates(found->row, 1))};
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
