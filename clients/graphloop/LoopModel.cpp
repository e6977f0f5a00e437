#include "clients/graphloop/LoopModel.hpp"

#include "algorithm/JensenShannonBracket.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"
#include "clients/MemoryReservation.hpp"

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
  std::vector<LagBound> lagBounds; // lags 0 .. maxLag: the mean of 1 - D over the diagonal (entry 0 unused)
  std::vector<double> successive;  // D(t, t + 1), t = 0 .. T - 2
  Index exactPairs = 0;            // threshold tests the bracket left to the double
};

constexpr Index kLagsPerBlock = 128;
constexpr Index kFramesPerBlock = 64; // a column of the block holds up to 64 pairs

// One lag's terms summed exactly, in the order they come.
class ExactLagSum {
public:
  void add(double term) noexcept { mSum += term; }
  LagBound mean(Index terms) const noexcept { return LagBound::known(mSum / static_cast<double>(terms)); }

private:
  double mSum = 0.0;
};

// Distances from a given matrix: D(i, j), j > i, read as D(j, i), column i
// below the diagonal, contiguous in the column-major matrix. Every value is
// exact, so every lag's mean is too.
struct MatrixPairs {
  using LagTerms = ExactLagSum;
  const RealMatrix& D;

  Index frameCount() const noexcept { return D.rows(); }
  double distance(Index i, Index j) const noexcept { return D(j, i); }

  // The pairs of start frames [i0, i1) and lags [firstLag, lastLag] (j < T):
  // marks those below the threshold and adds 1 - D to terms[lag - firstLag]
  // for lags up to maxLag, each lag's in order of i. Returns the number of
  // exact distances the threshold test took beyond what it had: none here.
  Index visit(Index i0, Index i1, Index firstLag, Index lastLag, Index maxLag, double threshold, BelowThreshold& bits,
              LagTerms* terms) const {
    const Index T = D.rows();
    for (Index i = i0; i < i1; ++i) {
      const double* below = D.col(i).data() + i;
      for (Index lag = firstLag; lag <= std::min(lastLag, T - 1 - i); ++lag) {
        if (lag <= maxLag) terms[lag - firstLag].add(1.0 - below[lag]);
        if (below[lag] < threshold) bits.mark(lag, i);
      }
    }
    return 0;
  }
};

// The float brackets of the distance kernel.
struct FloatBrackets final : LoopModel::PairBrackets {
  const algorithm::JensenShannonBracket& bracket;
  explicit FloatBrackets(const algorithm::JensenShannonBracket& b) : bracket(b) {}
  void column(Index j, Index first, Index last, float* lo, float* hi) const noexcept override {
    bracket.column(j, first, last, lo, hi);
  }
};

// Distances of prepared band rows, decided from float brackets wherever
// they can be: the threshold test of a pair, and the bounds on the lag
// means; the exact double kernel settles the rest.
struct ShapePairs {
  using LagTerms = LagSumBracket;
  const JensenShannonShapes& shapes;
  const LoopModel::PairBrackets& brackets;

  Index frameCount() const noexcept { return shapes.frameCount(); }
  double distance(Index i, Index j) const noexcept {
    double unused = 0.0; // the pair kernel needs no scratch
    return shapes.distance(i, j, &unused);
  }

  // As MatrixPairs::visit, the terms as brackets, in column order (the
  // bound holds for any order). Returns the number of pairs whose
  // threshold test took the exact distance.
  Index visit(Index i0, Index i1, Index firstLag, Index lastLag, Index maxLag, double threshold, BelowThreshold& bits,
              LagTerms* terms) const {
    const Index T = shapes.frameCount();
    float lo[kFramesPerBlock], hi[kFramesPerBlock];
    Index exact = 0;
    // Column j of the block: start frames j - lastLag .. j - firstLag within [i0, i1).
    for (Index j = i0 + firstLag; j < std::min(T, i1 - 1 + lastLag + 1); ++j) {
      const Index first = std::max(i0, j - lastLag);
      const Index last = std::min(i1, j - firstLag + 1);
      if (first >= last) continue;
      brackets.column(j, first, last, lo, hi);
      for (Index i = first; i < last; ++i) {
        const float l = lo[i - first], h = hi[i - first];
        const Index lag = j - i;
        if (lag <= maxLag) terms[lag - firstLag].add(l, h);
        // l <= d <= h: below when h is, not when l is not; NaN reaches the exact test.
        bool below = h < threshold;
        if (!below && !(l >= threshold)) {
          ++exact;
          below = distance(i, j) < threshold;
        }
        if (below) bits.mark(lag, i);
      }
    }
    return exact;
  }
};

// The exact mean of each lag of `lags`: its terms summed in order of their
// start frame from 0.0, as the rule has it. One lag per chunk.
template <class Pairs>
void exactMeans(const Pairs& pairs, const std::vector<Index>& lags, std::vector<LagBound>& bounds) {
  const Index T = pairs.frameCount();
  algorithm::parallelFor(static_cast<Index>(lags.size()), 1, [&](Index k, Index) {
    const Index lag = lags[static_cast<std::size_t>(k)];
    ExactLagSum sum;
    for (Index i = 0; i + lag < T; ++i) sum.add(1.0 - pairs.distance(i, i + lag));
    bounds[static_cast<std::size_t>(lag)] = sum.mean(T - lag);
  });
}

// Visits every pair (i, i + lag), lag >= 1, once: lag blocks spread over
// the analysis threads, each block walking its start frames in order, so
// that the bits, the bounds and the count are the same for any thread
// count. The lag 1 bound is made exact from the successive distances.
template <class Pairs>
PairSummary visitPairs(const Pairs& pairs, Index maxLag, double threshold, BelowThreshold& bits,
                       algorithm::ProgressStep& progress) {
  const Index T = pairs.frameCount();
  PairSummary summary;
  summary.lagBounds.assign(static_cast<std::size_t>(maxLag + 1), LagBound{});
  summary.successive.assign(static_cast<std::size_t>(std::max<Index>(T - 1, 0)), 0.0);
  for (Index t = 0; t + 1 < T; ++t) summary.successive[static_cast<std::size_t>(t)] = pairs.distance(t, t + 1);
  LagBound* lagBounds = summary.lagBounds.data();
  const Index lagBlocks = (std::max<Index>(T - 1, 0) + kLagsPerBlock - 1) / kLagsPerBlock;
  std::vector<Index> exactPairs(static_cast<std::size_t>(lagBlocks), 0);
  algorithm::parallelFor(lagBlocks, 1, [&](Index block, Index) {
    const Index firstLag = 1 + block * kLagsPerBlock;
    const Index lastLag = std::min(T - 1, firstLag + kLagsPerBlock - 1);
    typename Pairs::LagTerms terms[kLagsPerBlock];
    Index exact = 0;
    Index frameBlocks = 0;
    for (Index i0 = 0; i0 + firstLag < T; i0 += kFramesPerBlock) {
      const Index i1 = std::min(i0 + kFramesPerBlock, T - firstLag);
      exact += pairs.visit(i0, i1, firstLag, lastLag, maxLag, threshold, bits, terms);
      // Some 130 000 pairs between looks: a cancel is seen within milliseconds.
      if (++frameBlocks % 16 == 0) algorithm::throwIfCancelled();
    }
    for (Index lag = firstLag; lag <= std::min(lastLag, maxLag); ++lag) {
      lagBounds[lag] = terms[lag - firstLag].mean(T - lag);
    }
    exactPairs[static_cast<std::size_t>(block)] = exact;
    const Index width = lastLag - firstLag + 1;
    progress.add(width * (T - firstLag) - width * (width - 1) / 2);
  });
  if (maxLag >= 1) {
    ExactLagSum first;
    for (const double d : summary.successive) first.add(1.0 - d);
    summary.lagBounds[1] = first.mean(T - 1);
  }
  for (const Index count : exactPairs) summary.exactPairs += count;
  return summary;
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
  // Only now is it known how many pairs the threshold admits.
  reserveMoreMemory(static_cast<double>(firstRow.back()) * static_cast<double>(CandidateTree::bytesPerCandidate(T)));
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
    summary = visitPairs(pairs, maxLag, threshold, bits, visiting);
  }
  PeriodWork periodWork;
  model.mPeriod = repetitionPeriod(
      summary.lagBounds, maxLag,
      [&](const std::vector<Index>& lags, std::vector<LagBound>& bounds) { exactMeans(pairs, lags, bounds); },
      &periodWork);
  model.mWork = {periodWork.exactLags, periodWork.rounds, summary.exactPairs};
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
  model.mProvenance.threshold = threshold;
  model.mProvenance.quantize = quantize;
  model.mAnalysed = true;
  return model;
}

LoopModel LoopModel::assemble(LoopModelParts parts) {
  const Index T = parts.spectrogram.rows();
  const auto refuse = [](const std::string& what) { throw std::invalid_argument(what); };
  if (T < 1) refuse("a model of at least one frame is needed");
  if (T > std::numeric_limits<std::int32_t>::max()) refuse("too many frames");
  const algorithm::SpectralSettings& s = parts.settings;
  if (s.windowSize < 1 || s.hopSize < 1 || s.fftSize < s.windowSize) refuse("unusable spectral settings");
  if (parts.spectrogram.cols() != s.binCount()) refuse("the spectrogram's bins do not match the FFT size");
  if (static_cast<Index>(parts.boundaryMarks.size()) != T) refuse("the boundary marks do not match the frames");
  for (const std::int32_t mark : parts.boundaryMarks) {
    if (mark != 0 && mark != 1) refuse("a boundary mark other than 0 or 1");
  }
  if (parts.period < 0 || parts.period > T / 2) refuse("a period beyond half the frames");
  if (parts.tree.frames() != T) refuse("the candidate tree belongs to another frame count");
  LoopModel model;
  model.mSettings = s;
  model.mBinCount = parts.spectrogram.cols();
  model.mFrameCount = T;
  model.mPeriod = parts.period;
  model.mWork = parts.work;
  model.mProvenance = parts.provenance;
  model.mBoundaryMarks = std::move(parts.boundaryMarks);
  model.mTree = std::move(parts.tree);
  model.mCandidateCount = model.mTree.size();
  model.mLoopPoints = {0.0, static_cast<double>(T)};
  model.mSpectrogram = std::move(parts.spectrogram);
  model.mAnalysed = true;
  return model;
}

LoopModel LoopModel::build(ComplexRowMatrix spectrogram, const JensenShannonShapes& shapes,
                           const algorithm::SpectralSettings& settings, double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  if (T < 1) throw std::invalid_argument("a source of at least one frame is needed");
  if (shapes.frameCount() != T) throw std::invalid_argument("the band shapes do not match the spectrogram");
  if (T > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many frames");
  const algorithm::JensenShannonBracket bracket(shapes);
  const FloatBrackets brackets{bracket};
  return build(std::move(spectrogram), shapes, brackets, settings, threshold, quantize);
}

LoopModel LoopModel::build(ComplexRowMatrix spectrogram, const JensenShannonShapes& shapes,
                           const PairBrackets& brackets, const algorithm::SpectralSettings& settings,
                           double threshold, bool quantize) {
  const Index T = spectrogram.rows();
  if (T < 1) throw std::invalid_argument("a source of at least one frame is needed");
  if (shapes.frameCount() != T) throw std::invalid_argument("the band shapes do not match the spectrogram");
  if (T > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many frames");
  return buildFrom(std::move(spectrogram), ShapePairs{shapes, brackets}, settings, threshold, quantize);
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
