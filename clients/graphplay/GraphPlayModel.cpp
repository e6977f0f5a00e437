#include "clients/graphplay/GraphPlayModel.hpp"

#include "algorithm/Parallel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace veltra::client::graphplay {

static_assert(std::is_nothrow_move_constructible_v<GraphPlayModel> &&
                  std::is_nothrow_move_assignable_v<GraphPlayModel>,
              "the hand-over swaps models on the audio thread");

namespace {

std::uint32_t deviceSeed() {
  try {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  } catch (...) {
    // No entropy source: the clock still gives every model its own walk.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint32_t>(ticks ^ (ticks >> 32));
  }
}

// Progress once the column minima are made; the bars take it to 1.
constexpr float kProgressAfterMinima = kProgressAfterDistances + 0.05f;

void checkFrameCount(Index frames) {
  if (frames < 1) throw std::invalid_argument("a model needs at least one frame");
  if (frames > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many frames");
}

// The exact smallest distance of each column, NaN entries skipped (+inf for
// a column of NaN only): a column has an edge exactly when it lies below
// the threshold.
RealVector exactColumnMinima(const FrameDistances& distances) {
  RealVector minima(distances.frameCount());
  // Columns apart, each on one thread: the same minima for any thread count.
  const Index columnsPerChunk = std::max<Index>(1, (1 << 18) / std::max<Index>(minima.size(), 1));
  algorithm::parallelFor(minima.size(), columnsPerChunk, [&](Index begin, Index end) {
    for (Index c = begin; c < end; ++c) minima[c] = distances.exactMinimum(c);
  });
  return minima;
}

} // namespace

GraphPlayModel::GraphPlayModel() : GraphPlayModel(deviceSeed()) {}

GraphPlayModel::GraphPlayModel(std::uint32_t seed) : mRng(seed) {}

void GraphPlayModel::build(ComplexRowMatrix spectrogram, RealMatrix distances,
                           const SpectralSettings& settings, double threshold) {
  const Index frames = distances.rows();
  if (frames < 1 || distances.cols() != frames) {
    throw std::invalid_argument("frame distances must be a square matrix of at least one frame");
  }
  checkFrameCount(frames);
  const Index bins = settings.fftSize / 2 + 1;
  if (spectrogram.rows() != frames || spectrogram.cols() != bins) {
    throw std::invalid_argument("the spectrogram must hold one row of FFT size / 2 + 1 bins per frame");
  }

  // Column c must list the distances of frame c to all frames: the walk reads
  // a frame's edges from its column alone.
  for (Index r = 0; r < frames; ++r) {
    distances(r, r) = 0.0;
    for (Index c = r + 1; c < frames; ++c) distances(c, r) = distances(r, c);
  }
  assemble(FrameSpectra(std::move(spectrogram)), FrameDistances(std::move(distances)), settings, threshold);
  mAnalysis = PlayAnalysis{0, -1, threshold, ModelOrigin{}};
}

void GraphPlayModel::build(FrameSpectra spectra, FloatMatrix distances, const SpectralSettings& settings,
                           double threshold) {
  const Index frames = distances.rows();
  if (frames < 1 || distances.cols() != frames) {
    throw std::invalid_argument("frame distances must be a square matrix of at least one frame");
  }
  checkFrameCount(frames);
  if (spectra.frameCount() != frames || spectra.binCount() != settings.fftSize / 2 + 1) {
    throw std::invalid_argument("the spectra must hold FFT size / 2 + 1 bins for every frame");
  }
  for (Index r = 0; r < frames; ++r) {
    distances(r, r) = 0.0f;
    for (Index c = r + 1; c < frames; ++c) distances(c, r) = distances(r, c);
  }
  assemble(std::move(spectra), FrameDistances::ofExactFloats(std::move(distances)), settings, threshold);
  mAnalysis = PlayAnalysis{0, -1, threshold, ModelOrigin{}};
}

void GraphPlayModel::assemble(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings,
                              double threshold) {
  RealVector columnMinimum;
  {
    // The last steps of an analysis, for its progress.
    algorithm::ProgressStep minima(kProgressAfterDistances, kProgressAfterMinima, 1);
    columnMinimum = exactColumnMinima(distances);
  }
  commit(std::move(spectra), std::move(distances), settings, threshold, std::move(columnMinimum));
}

void GraphPlayModel::commit(FrameSpectra spectra, FrameDistances distances, const SpectralSettings& settings,
                            double threshold, RealVector columnMinimum) {
  const Index frames = distances.frameCount();
  const Index bins = settings.fftSize / 2 + 1;
  ForgetMemory forgetMemory;
  {
    algorithm::ProgressStep bars(kProgressAfterMinima, 1.0f, 1);
    forgetMemory.resize(frames);
  }
  std::vector<std::int32_t> candidates(static_cast<std::size_t>(frames), 0);
  std::vector<std::complex<double>> narrowFrame(static_cast<std::size_t>(bins));

  // Nothing below throws: the model changes all at once or not at all.
  mSettings = settings;
  mBins = bins;
  mSpectra = std::move(spectra);
  mNarrowFrame.swap(narrowFrame);
  swap(mDistances, distances);
  mColumnMinimum.swap(columnMinimum);
  mForgetMemory = std::move(forgetMemory);
  mCandidates.swap(candidates);
  mFrames = frames;
  mActiveThreshold = threshold;
  mCurrentFrame = 0;
  mLastStartFrame = -1;
  mRunLength = 0;
  mHop = 0;
  mAnalysed = true;
}

void GraphPlayModel::restore(RealVector samples, const SpectralSettings& settings, const PlayAnalysis& analysis,
                             algorithm::DistanceCodebook codebook, algorithm::CodeMatrix codes,
                             algorithm::JensenShannonShapes shapes) {
  FrameDistances distances = FrameDistances::ofCodes(codebook, std::move(codes), std::move(shapes));
  FrameSpectra spectra(std::move(samples), settings);
  if (spectra.frameCount() != distances.frameCount()) {
    throw std::invalid_argument("the codes do not have one row per frame of the source");
  }
  RealVector zeros = RealVector::Zero(distances.frameCount());
  commit(std::move(spectra), std::move(distances), settings, analysis.threshold, std::move(zeros));
  mAnalysis = analysis;
}

Index GraphPlayModel::startFrame(double start) const {
  const double position = static_cast<double>(mFrames - 1) * start;
  if (!(position > 0.0)) return 0; // also not-a-number
  if (position >= static_cast<double>(mFrames - 1)) return mFrames - 1;
  return static_cast<Index>(std::lrint(position));
}

Index GraphPlayModel::restartFrame(Index s) const {
  for (Index i = 0; i < mFrames; ++i) {
    const Index c = (s + i) % mFrames;
    if (mColumnMinimum[c] < mActiveThreshold) return c;
  }
  return s; // no frame has an edge (threshold 0 or not a number)
}

Index GraphPlayModel::advance(const WalkControls& controls) {
  if (!mAnalysed) return 0;
  ++mHop;
  // The edges follow the threshold of this hop; they are derived on reading.
  mActiveThreshold = controls.threshold;

  const Index s = startFrame(controls.start);
  if (s != mLastStartFrame) {
    mLastStartFrame = s;
    mCurrentFrame = static_cast<std::int32_t>(restartFrame(s));
    mRunLength = 0;
  } else if (mRunLength < controls.minDur) {
    mCurrentFrame = static_cast<std::int32_t>((mCurrentFrame + 1) % mFrames);
    ++mRunLength;
  } else {
    jump(controls);
  }
  return mCurrentFrame;
}

void GraphPlayModel::jump(const WalkControls& controls) {
  const Index from = mCurrentFrame;
  const algorithm::CodeThreshold threshold = mDistances.threshold(mActiveThreshold);
  const algorithm::DistanceCode* column = mDistances.column(from);
  const ForgetMemory::Row bars = mForgetMemory.row(from, mHop);

  // One branch-free pass over the contiguous column: the edge count and the
  // candidate list are accumulated from masks, so the scan costs the same for
  // any mix of edges.
  const std::int32_t minDist = static_cast<std::int32_t>(std::min<Index>(controls.minDist, mFrames));
  const auto at = static_cast<std::int32_t>(from);
  std::int32_t* candidates = mCandidates.data();
  Index edges = 0;
  Index count = 0;
  for (std::int32_t j = 0; j < static_cast<std::int32_t>(mFrames); ++j) {
    const bool edge = threshold.below(column[j], [&] { return mDistances.exact(j, from); });
    const std::int32_t gap = j > at ? j - at : at - j;
    const bool candidate = edge & (gap > minDist) & !bars.barred(j);
    edges += edge;
    candidates[count] = j;
    count += candidate;
  }

  if (edges >= 1) {
    const double u = mUniform(mRng);
    std::int32_t target = 0;
    if (count >= 1) {
      const Index pick = std::min(static_cast<Index>(u * static_cast<double>(count)), count - 1);
      target = mCandidates[static_cast<std::size_t>(pick)];
    }
    mCurrentFrame = target;
    mRunLength = 0;
  }
  if (mCurrentFrame == from) {
    mCurrentFrame = static_cast<std::int32_t>((from + 1) % mFrames);
  }
  mForgetMemory.bar(from, mCurrentFrame, controls.forget, mHop);
}

void GraphPlayModel::fillSpectrum(ComplexRowMatrix& frame) const {
  if (frame.rows() < 1) return;
  const Index width = frame.cols();
  std::complex<double>* out = frame.row(0).data(); // row-major: the row is contiguous
  Index written = 0;
  if (mAnalysed) {
    if (width >= mBins) {
      mSpectra.spectrum(mCurrentFrame, out);
      written = mBins;
    } else {
      // The spectra write all bins at once: go through the model's own room.
      std::complex<double>* room = mNarrowFrame.data();
      mSpectra.spectrum(mCurrentFrame, room);
      std::copy(room, room + width, out);
      written = width;
    }
  }
  std::fill(out + written, out + width, std::complex<double>(0.0, 0.0));
}

ComplexRowMatrix GraphPlayModel::spectrogram() const {
  ComplexRowMatrix rows(mAnalysed ? mFrames : 0, mBins);
  for (Index t = 0; t < rows.rows(); ++t) mSpectra.spectrum(t, rows.row(t).data());
  return rows;
}

} // namespace veltra::client::graphplay
