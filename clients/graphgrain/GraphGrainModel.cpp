#include "clients/graphgrain/GraphGrainModel.hpp"

#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace veltra::client::graphgrain {

static_assert(std::is_nothrow_move_constructible_v<GraphGrainModel> &&
                  std::is_nothrow_move_assignable_v<GraphGrainModel>,
              "the hand-over moves models on the audio thread");

std::vector<std::uint8_t> barrierFlags(const std::vector<Index>& changeFrames, Index frameCount) {
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(std::max<Index>(frameCount, 0)), 0);
  for (Index p : changeFrames) {
    const Index lo = std::max<Index>(p - 2, 0);
    const Index hi = std::min<Index>(p + 3, frameCount - 1);
    for (Index t = lo; t < hi; ++t) flags[static_cast<std::size_t>(t)] = 1;
  }
  return flags;
}

Index clusterCountOf(const std::vector<std::int64_t>& labels) {
  std::int64_t largest = 0;
  for (std::int64_t label : labels) largest = std::max(largest, label);
  return static_cast<Index>(largest) + 1;
}

GraphGrainModel::GraphGrainModel() : mRng(std::random_device{}()) {}

GraphGrainModel::GraphGrainModel(std::uint32_t seed) : mRng(seed) {}

void GraphGrainModel::assemble(ComplexRowMatrix spectrogram, RealRowMatrix magnitudes, RealMatrix distances,
                               const SpectralSettings& settings, double threshold, std::vector<std::int64_t> labels,
                               std::vector<std::uint8_t> barred) {
  mAnalysed = false;
  const Index T = spectrogram.rows();
  const Index B = settings.binCount();
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < 1)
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
  const Index clusters = clusterCountOf(labels);
  finish(FrameSpectra(std::move(spectrogram), std::move(magnitudes)), FrameDistances(std::move(distances)), settings,
         std::move(labels), std::move(barred), clusters, {0, clusters, threshold});
}

void GraphGrainModel::assemble(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings,
                               double threshold, std::vector<std::int64_t> labels, std::vector<std::uint8_t> barred) {
  mAnalysed = false;
  const Index T = distances.frameCount();
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < 1)
    throw std::invalid_argument("window, hop and FFT sizes must be at least 1");
  if (T < 1) throw std::invalid_argument("a model needs at least one frame");
  if (T > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("too many frames: " + std::to_string(T));
  if (spectra.frameCount() != T || spectra.binCount() != settings.binCount())
    throw std::invalid_argument("the spectra must have T frames of fftSize/2 + 1 bins");
  if (static_cast<Index>(labels.size()) != T || static_cast<Index>(barred.size()) != T)
    throw std::invalid_argument("labels and barrier flags must have one entry per frame");
  const Index bands = distances.shapes() ? distances.shapes()->bandCount() : 0;
  const Index clusters = clusterCountOf(labels);
  finish(std::move(spectra), std::move(distances), settings, std::move(labels), std::move(barred), clusters,
         {bands, clusters, threshold});
}

void GraphGrainModel::finish(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings,
                             std::vector<std::int64_t> labels, std::vector<std::uint8_t> barred, Index clusterCount,
                             const GrainAnalysisParameters& parameters) {
  const Index T = distances.frameCount();

  // The nearest frame each frame may be joined to, exactly (a barred frame
  // is joined to none).
  // The last step of an analysis, for its progress (any earlier mark stays).
  algorithm::ProgressStep step(0.95f, 1.0f, 1);
  // Columns apart, each on one thread: the same values for any thread count.
  std::vector<double> nearest(static_cast<std::size_t>(T), std::numeric_limits<double>::infinity());
  const Index columnsPerChunk = std::max<Index>(1, (1 << 18) / T);
  algorithm::parallelFor(T, columnsPerChunk, [&](Index begin, Index end) {
    for (Index j = begin; j < end; ++j) {
      if (barred[static_cast<std::size_t>(j)]) continue;
      const std::int64_t label = labels[static_cast<std::size_t>(j)];
      nearest[static_cast<std::size_t>(j)] = distances.exactMinimum(j, [&](Index i) {
        return !barred[static_cast<std::size_t>(i)] && labels[static_cast<std::size_t>(i)] == label;
      });
    }
  });

  Analysis analysis;
  analysis.spectra = std::move(spectra);
  analysis.distances = std::move(distances);
  analysis.settings = settings;
  analysis.labels = std::move(labels);
  analysis.barred = std::move(barred);
  analysis.nearestAllowed = std::move(nearest);
  analysis.clusterCount = clusterCount;
  analysis.parameters = parameters;
  analysis.origin = mOrigin;
  adopt(std::move(analysis));
}

void GraphGrainModel::restore(Analysis analysis) {
  mAnalysed = false;
  const Index T = analysis.distances.frameCount();
  const SpectralSettings& settings = analysis.settings;
  if (settings.windowSize < 1 || settings.hopSize < 1 || settings.fftSize < 1)
    throw std::invalid_argument("window, hop and FFT sizes must be at least 1");
  if (T < 1) throw std::invalid_argument("a model needs at least one frame");
  if (T > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("too many frames: " + std::to_string(T));
  if (analysis.spectra.frameCount() != T || analysis.spectra.binCount() != settings.binCount())
    throw std::invalid_argument("the spectra must have T frames of fftSize/2 + 1 bins");
  const auto frames = static_cast<std::size_t>(T);
  if (analysis.labels.size() != frames || analysis.barred.size() != frames || analysis.nearestAllowed.size() != frames)
    throw std::invalid_argument("labels, barrier flags and minima must have one entry per frame");
  if (analysis.clusterCount < 1) throw std::invalid_argument("a model has at least one cluster");
  adopt(std::move(analysis));
}

void GraphGrainModel::adopt(Analysis analysis) {
  const Index T = analysis.distances.frameCount();
  ForgetMemory forgetMemory;
  forgetMemory.resize(T);
  std::vector<std::int32_t> candidates(static_cast<std::size_t>(T));
  std::vector<std::pair<double, std::int32_t>> run(static_cast<std::size_t>(T));
  RTPGHIState rtpghi;
  rtpghi.reset(analysis.settings.fftSize);

  // Nothing below throws.
  mSettings = analysis.settings;
  swap(mSpectra, analysis.spectra);
  swap(mDistances, analysis.distances);
  mLabels = std::move(analysis.labels);
  mBarred = std::move(analysis.barred);
  mNearestAllowed = std::move(analysis.nearestAllowed);
  mClusterCount = analysis.clusterCount;
  mParameters = analysis.parameters;
  mOrigin = analysis.origin;
  mForgetMemory = std::move(forgetMemory);
  mCandidates = std::move(candidates);
  mRun = std::move(run);
  mRtpghi = std::move(rtpghi);
  mFrames = T;
  mCurrentFrame = 0;
  mLastStartFrame = -1;
  mThreshold = mDistances.threshold(analysis.parameters.threshold);
  mHopCount = 0;
  mAnalysed = true;
}

Index GraphGrainModel::requestedFrame(double start) const {
  // Nearest frame, halves to even; out-of-range or NaN requests are pinned to
  // the ends instead of addressing frames that do not exist.
  const double position = static_cast<double>(mFrames - 1) * start;
  if (!(position > 0.0)) return 0;
  if (position >= static_cast<double>(mFrames - 1)) return mFrames - 1;
  return static_cast<Index>(std::lrint(position));
}

std::int64_t GraphGrainModel::step(std::complex<double>* spectrum, double start, double threshold,
                                   Index forgetfulness, double randomness, Index phase,
                                   std::array<double, 2>& report) {
  if (!mAnalysed) { // nothing to walk on; binCount() is 0, so nothing to write
    report = {0.0, 0.0};
    return 0;
  }
  ++mHopCount;
  // The edges follow from the threshold; nothing to rebuild.
  mThreshold = mDistances.threshold(threshold);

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
    mSpectra.spectrum(mCurrentFrame, spectrum);
  } else {
    mRtpghi.frame(mSpectra.magnitudes(mCurrentFrame), 1, spectrum, mSettings.windowSize, mSettings.fftSize,
                  mSettings.hopSize, kRTPGHITolerance);
  }

  const std::int64_t label = mLabels[static_cast<std::size_t>(mCurrentFrame)];
  report[0] = static_cast<double>(mCurrentFrame);
  report[1] = static_cast<double>(label);
  return label;
}

Index GraphGrainModel::chooseNext(double randomness) {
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
  const algorithm::DistanceCode* column = mDistances.column(c0);
  const ForgetMemory::Row forgotten = mForgetMemory.row(c0, mHopCount);
  // One branch-free pass over the contiguous column: every condition is a
  // mask, the candidate is written whether it counts or not and counted
  // under its code, so the scan costs the same for any mix of neighbours.
  const std::uint8_t* barredFrames = mBarred.data();
  const std::int64_t* labels = mLabels.data();
  std::int32_t* candidates = mCandidates.data();
  std::int32_t* perCode = mCodeCounts.data();
  std::fill(mCodeCounts.begin(), mCodeCounts.end(), 0);
  std::size_t count = 0;
  for (std::int32_t j = 0; j < static_cast<std::int32_t>(mFrames); ++j) {
    const algorithm::DistanceCode code = column[j];
    const bool edge = mThreshold.below(code, [&] { return mDistances.exact(j, c0); });
    const bool candidate =
        edge & (j != c0) & (barredFrames[j] == 0) & (labels[j] == label) & !forgotten.barred(j);
    candidates[count] = j;
    count += candidate;
    perCode[code] += candidate;
  }
  if (count == 0) return 0;

  // Uniform among the d nearest (the nearest for randomness 0, without a
  // draw).
  Index position = 0;
  if (randomness != 0.0) {
    const double share = std::min(randomness, 1.0);
    const Index d = share > 0.0 ? static_cast<Index>(std::lrint(static_cast<double>(count) * share)) : 0;
    const double u = mUniform(mRng);
    if (d > 0) position = std::min<Index>(static_cast<Index>(std::floor(u * static_cast<double>(d))), d - 1);
  }

  // The candidate at `position` in the order by (exact distance, frame). The
  // codes keep the order of the exact distances wherever they differ, so the
  // code interval that holds the position in code order holds the answer,
  // and only the candidates of that code need their exact distance to be put
  // in order.
  int code = 0;
  Index before = 0;
  while (before + perCode[code] <= position) before += perCode[code++];
  std::size_t runLength = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const std::int32_t j = candidates[c];
    if (column[j] == code) mRun[runLength++].second = j;
  }
  if (runLength == 1) return mRun[0].second;
  for (std::size_t r = 0; r < runLength; ++r) mRun[r].first = mDistances.exact(mRun[r].second, c0);
  const auto runFirst = mRun.begin();
  const auto rank = static_cast<std::ptrdiff_t>(position - before);
  std::nth_element(runFirst, runFirst + rank, runFirst + static_cast<std::ptrdiff_t>(runLength));
  return runFirst[rank].second;
}

} // namespace veltra::client::graphgrain
