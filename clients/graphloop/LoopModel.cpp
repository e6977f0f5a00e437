#include "clients/graphloop/LoopModel.hpp"

#include "algorithm/JensenShannonBracket.hpp"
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
using algorithm::JensenShannonShapes;
using algorithm::RealMatrix;

namespace {

// One bit per frame pair (i, i + lag): "its distance is below the
// threshold". Row `lag` holds bit i at bit i % 64 of its word i / 64, for
// i = 0 .. T - 1 - lag; the rest of its last word stays 0. Each row is
// written by one thread (the lag's), so no two threads share a word.
class BelowThreshold {
public:
  explicit BelowThreshold(Index frames) : mFirstWord(static_cast<std::size_t>(std::max<Index>(frames, 1)), 0) {
    Index words = 0;
    for (Index lag = 1; lag < frames; ++lag) {
      mFirstWord[static_cast<std::size_t>(lag)] = words;
      words += (frames - lag + 63) / 64;
    }
    mWords.assign(static_cast<std::size_t>(words), 0);
  }
  void mark(Index lag, Index i) noexcept {
    mWords[static_cast<std::size_t>(mFirstWord[static_cast<std::size_t>(lag)] + i / 64)] |= std::uint64_t{1}
                                                                                            << (i % 64);
  }
  // Bits of start frames 64 k .. 64 k + 63 at `lag`; k below (T - lag) / 64, rounded up.
  std::uint64_t word(Index lag, Index k) const noexcept {
    return mWords[static_cast<std::size_t>(mFirstWord[static_cast<std::size_t>(lag)] + k)];
  }

private:
  std::vector<Index> mFirstWord; // per lag
  std::vector<std::uint64_t> mWords;
};

// What the analysis keeps of the pairs.
struct PairSummary {
  std::vector<double> lagSums;    // lags 0 .. maxLag: sum of 1 - D over the diagonal (entry 0 unused)
  std::vector<double> successive; // D(t, t + 1), t = 0 .. T - 2
};

constexpr Index kLagsPerBlock = 32;
constexpr Index kFramesPerBlock = 32;

// Distances from a given matrix: D(i, j), j > i, read as D(j, i), column i
// below the diagonal, contiguous in the column-major matrix.
struct MatrixPairs {
  const RealMatrix& D;

  // out[lag - firstLag] = D(i, i + lag) for lag = firstLag .. lastLag.
  void exact(Index i, Index firstLag, Index lastLag, double* out) const noexcept {
    const double* below = D.col(i).data() + i;
    for (Index lag = firstLag; lag <= lastLag; ++lag) out[lag - firstLag] = below[lag];
  }
  // Marks the pairs of start frames [i0, i1) and lags [firstLag, lastLag]
  // (j < T) whose distance lies below the threshold.
  void markBelow(Index i0, Index i1, Index firstLag, Index lastLag, double threshold, BelowThreshold& bits) const {
    const Index T = D.rows();
    for (Index i = i0; i < i1; ++i) {
      const double* below = D.col(i).data() + i;
      for (Index lag = firstLag; lag <= std::min(lastLag, T - 1 - i); ++lag) {
        if (below[lag] < threshold) bits.mark(lag, i);
      }
    }
  }
};

// Distances of prepared band rows: exact from the pair kernel; below the
// threshold from the float bracket wherever it decides, else exactly.
struct ShapePairs {
  const JensenShannonShapes& shapes;
  algorithm::JensenShannonBracket bracket{shapes};

  void exact(Index i, Index firstLag, Index lastLag, double* out) const noexcept {
    double unused = 0.0; // the pair kernel needs no scratch
    for (Index lag = firstLag; lag <= lastLag; ++lag) out[lag - firstLag] = shapes.distance(i, i + lag, &unused);
  }
  void markBelow(Index i0, Index i1, Index firstLag, Index lastLag, double threshold, BelowThreshold& bits) const {
    const Index T = shapes.frameCount();
    float lo[kFramesPerBlock], hi[kFramesPerBlock];
    double unused = 0.0;
    // Column j of the block: start frames j - lastLag .. j - firstLag within [i0, i1).
    for (Index j = i0 + firstLag; j < std::min(T, i1 - 1 + lastLag + 1); ++j) {
      const Index first = std::max(i0, j - lastLag);
      const Index last = std::min(i1, j - firstLag + 1);
      if (first >= last) continue;
      bracket.column(j, first, last, lo, hi);
      for (Index i = first; i < last; ++i) {
        const float l = lo[i - first], h = hi[i - first];
        // l <= d <= h: below when h is, not when l is not; NaN reaches the exact test.
        const bool below = h < threshold || (!(l >= threshold) && shapes.distance(i, j, &unused) < threshold);
        if (below) bits.mark(j - i, i);
      }
    }
  }
};

// Visits every pair (i, i + lag), lag >= 1, once: lag blocks spread over
// the analysis threads, each block walking its start frames in order, so
// that each lag's terms are summed in order of their first frame, as the
// plain per-diagonal sum does, bit for bit, for any thread count. Lags up
// to maxLag take the exact distance; the rest only the bit.
template <class Pairs>
PairSummary visitPairs(const Pairs& pairs, Index T, Index maxLag, double threshold, BelowThreshold& bits,
                       algorithm::ProgressStep& progress) {
  PairSummary summary;
  summary.lagSums.assign(static_cast<std::size_t>(maxLag + 1), 0.0);
  summary.successive.assign(static_cast<std::size_t>(std::max<Index>(T - 1, 0)), 0.0);
  double* lagSums = summary.lagSums.data();
  double* successive = summary.successive.data();
  const Index lagBlocks = (std::max<Index>(T - 1, 0) + kLagsPerBlock - 1) / kLagsPerBlock;
  algorithm::parallelFor(lagBlocks, 1, [&](Index block, Index) {
    const Index firstLag = 1 + block * kLagsPerBlock;
    const Index lastLag = std::min(T - 1, firstLag + kLagsPerBlock - 1);
    const bool exact = firstLag <= maxLag;
    double d[kLagsPerBlock];
    Index frameBlocks = 0;
    for (Index i0 = 0; i0 + firstLag < T; i0 += kFramesPerBlock) {
      const Index i1 = std::min(i0 + kFramesPerBlock, T - firstLag);
      if (exact) {
        for (Index i = i0; i < i1; ++i) {
          const Index lags = std::min(lastLag, T - 1 - i);
          pairs.exact(i, firstLag, lags, d);
          for (Index lag = firstLag; lag <= lags; ++lag) {
            const double value = d[lag - firstLag];
            if (lag <= maxLag) lagSums[lag] += 1.0 - value;
            if (value < threshold) bits.mark(lag, i);
          }
          if (firstLag == 1) successive[i] = d[0];
        }
      } else {
        pairs.markBelow(i0, i1, firstLag, lastLag, threshold, bits);
      }
      // Some 30 000 pairs between looks: a cancel is seen within milliseconds.
      if (++frameBlocks % 32 == 0) algorithm::throwIfCancelled();
    }
    const Index width = lastLag - firstLag + 1;
    progress.add(width * (T - firstLag) - width * (width - 1) / 2);
  });
  return summary;
}

// The lag of the nearest among the (up to) three highest lag-similarity peaks
// over lags 1 .. maxLag, or 0 when there is no peak (always so below 6
// frames). A peak at position p of the searched run, which starts at lag 1,
// is a repetition every p + 1 frames.
Index repetitionPeriod(std::vector<double> sums, Index T, Index maxLag) {
  if (maxLag < 1) return 0;
  for (Index lag = 1; lag <= maxLag; ++lag) sums[static_cast<std::size_t>(lag)] /= static_cast<double>(T - lag);
  const std::vector<algorithm::Peak> peaks = algorithm::findPeaks(sums.data() + 1, maxLag, 3, 0.0, true);
  if (peaks.empty()) return 0;
  Index position = static_cast<Index>(peaks.front().position);
  for (const algorithm::Peak& peak : peaks) position = std::min(position, static_cast<Index>(peak.position));
  return position + 1;
}

std::vector<std::int32_t> boundaryMarksOf(const std::vector<double>& successive, Index T) {
  std::vector<std::int32_t> marks(static_cast<std::size_t>(T), 0);
  if (T < 2) return marks;
  algorithm::RunningMedian median(5);
  for (const Index frame : algorithm::changeFrames(successive, median)) marks[static_cast<std::size_t>(frame)] = 1;
  return marks;
}

// The candidate rule over the bits: start frames i ascending, end frames
// j = i + step, i + 2 step, ... below T; (i, j) qualifies when its bit is
// set or, with quantize on, when i is a boundary frame (then every such j
// does). Start frames go by columns of 64, one word of each lag's row.
struct CandidateScan {
  const BelowThreshold& bits;
  const std::vector<std::int32_t>& marks;
  Index T = 0;
  bool quantize = false;
  Index step = 1;

  bool takesAll(Index i) const { return quantize && marks[static_cast<std::size_t>(i)] > 0; }
  Index columns() const { return (T + 63) / 64; }

  // Start frames of column k that take every multiple of the step.
  std::uint64_t takesAllMask(Index k) const {
    std::uint64_t mask = 0;
    for (Index b = 0; b < 64 && 64 * k + b < T; ++b) mask |= takesAll(64 * k + b) ? std::uint64_t{1} << b : 0;
    return mask;
  }

  // Calls found(i, j) for every candidate of column k, each start frame's in
  // order of j (the start frames interleaved).
  template <class Found>
  void column(Index k, Found&& found) const {
    const Index i0 = 64 * k;
    const std::uint64_t all = takesAllMask(k);
    for (Index lag = step; i0 + lag < T; lag += step) {
      std::uint64_t w = bits.word(lag, k) & ~all;
      while (w != 0) {
        const Index b = __builtin_ctzll(w);
        found(i0 + b, i0 + b + lag);
        w &= w - 1;
      }
    }
    for (Index b = 0; b < 64; ++b) {
      if ((all >> b & 1) == 0) continue;
      const Index i = i0 + b;
      for (Index j = i + step; j < T; j += step) found(i, j);
    }
  }
};

// Every candidate of `scan`, in scan order, into the tree's storage: counted
// per start frame, then each start frame's run written at its place, both
// spread over the analysis threads by columns (each run is written by one
// thread, at a place fixed by the counts before it).
template <class Frame>
void writeCandidates(const CandidateScan& scan, const std::vector<Index>& firstRow, FramePair<Frame>* out,
                     algorithm::ProgressStep& progress) {
  algorithm::parallelFor(scan.columns(), 1, [&](Index k, Index) {
    Index next[64];
    for (Index b = 0; b < 64 && 64 * k + b < scan.T; ++b) next[b] = firstRow[static_cast<std::size_t>(64 * k + b)];
    scan.column(k, [&](Index i, Index j) {
      out[next[i - 64 * k]++] = FramePair<Frame>{static_cast<Frame>(i), static_cast<Frame>(j)};
    });
    progress.add(1);
  });
}

CandidateTree collectCandidates(const CandidateScan& scan, algorithm::ProgressStep& progress) {
  const Index T = scan.T;
  std::vector<Index> firstRow(static_cast<std::size_t>(T + 1), 0);
  algorithm::parallelFor(scan.columns(), 1, [&](Index k, Index) {
    scan.column(k, [&](Index i, Index) { ++firstRow[static_cast<std::size_t>(i + 1)]; });
    progress.add(1);
  });
  for (Index i = 0; i < T; ++i) firstRow[static_cast<std::size_t>(i + 1)] += firstRow[static_cast<std::size_t>(i)];
  algorithm::throwIfCancelled();
  CandidateTree::Builder builder(T, firstRow.back());
  if (builder.narrow()) {
    writeCandidates(scan, firstRow, builder.pairs<std::uint16_t>(), progress);
  } else {
    writeCandidates(scan, firstRow, builder.pairs<std::uint32_t>(), progress);
  }
  return builder.arrange();
}

} // namespace

template <class Pairs>
LoopModel LoopModel::buildFrom(ComplexRowMatrix spectrogram, const Pairs& pairs,
                               const algorithm::SpectralSettings& settings, double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  LoopModel model;
  model.mSettings = settings;
  model.mBinCount = spectrogram.cols();
  model.mFrameCount = T;
  const Index maxLag = T / 2;
  BelowThreshold bits(T);
  PairSummary summary;
  {
    algorithm::ProgressStep visiting(kProgressAfterSpectra, kProgressAfterPairs, std::max<Index>(T * (T - 1) / 2, 1));
    summary = visitPairs(pairs, T, maxLag, threshold, bits, visiting);
  }
  model.mPeriod = repetitionPeriod(std::move(summary.lagSums), T, maxLag);
  model.mBoundaryMarks = boundaryMarksOf(summary.successive, T);
  model.mLoopPoints = {0.0, static_cast<double>(T)};

  // Without a period the quantize step stays 1, so that the scan ends.
  const Index step = quantize && model.mPeriod > 0 ? model.mPeriod : 1;
  const CandidateScan scan{bits, model.mBoundaryMarks, T, quantize, step};
  {
    algorithm::ProgressStep scanning(kProgressAfterPairs, 1.0f, 2 * scan.columns() + 1);
    model.mTree = collectCandidates(scan, scanning);
  }
  model.mCandidateCount = model.mTree.size();
  model.mSpectrogram = std::move(spectrogram);
  model.mAnalysed = true;
  return model;
}

LoopModel LoopModel::build(ComplexRowMatrix spectrogram, const JensenShannonShapes& shapes,
                           const algorithm::SpectralSettings& settings, double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  if (T < 1) throw std::invalid_argument("a source of at least one frame is needed");
  if (shapes.frameCount() != T) throw std::invalid_argument("the band shapes do not match the spectrogram");
  if (T > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many frames");
  return buildFrom(std::move(spectrogram), ShapePairs{shapes}, settings, threshold, quantize);
}

LoopModel LoopModel::build(ComplexRowMatrix spectrogram, const RealMatrix& distances,
                           const algorithm::SpectralSettings& settings, double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  if (T < 1) throw std::invalid_argument("a source of at least one frame is needed");
  if (distances.rows() != T || distances.cols() != T) {
    throw std::invalid_argument("the distance matrix does not match the spectrogram");
  }
  if (T > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many frames");
  return buildFrom(std::move(spectrogram), MatrixPairs{distances}, settings, threshold, quantize);
}

void LoopModel::searchLoop(Index startFrame, Index endFrame) noexcept {
  ++mSearchCount;
  const double request[2] = {static_cast<double>(startFrame), static_cast<double>(endFrame)};
  if (const auto found = mTree.nearestOne(request)) {
    mLoopPoints = {static_cast<double>(found->start), static_cast<double>(found->end)};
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
