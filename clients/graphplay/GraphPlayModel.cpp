#include "clients/graphplay/GraphPlayModel.hpp"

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

} // namespace

GraphPlayModel::GraphPlayModel() : GraphPlayModel(deviceSeed()) {}

GraphPlayModel::GraphPlayModel(std::uint32_t seed) : mRng(seed) {}

void GraphPlayModel::build(ComplexRowMatrix spectrogram, RealMatrix distances,
                           const AnalysisSettings& settings, double threshold) {
  const Index frames = distances.rows();
  if (frames < 1 || distances.cols() != frames) {
    throw std::invalid_argument("frame distances must be a square matrix of at least one frame");
  }
  if (frames > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("too many frames");
  }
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

  RealVector columnMinimum(frames);
  for (Index c = 0; c < frames; ++c) {
    double least = std::numeric_limits<double>::infinity();
    const double* column = distances.col(c).data();
    for (Index j = 0; j < frames; ++j) {
      if (column[j] < least) least = column[j]; // never true for not-a-number
    }
    columnMinimum[c] = least;
  }

  ForgetMemory forgetMemory;
  forgetMemory.resize(frames);
  std::vector<std::int32_t> candidates(static_cast<std::size_t>(frames), 0);

  // Nothing below throws: the model changes all at once or not at all.
  mSettings = settings;
  mBins = bins;
  mSpectrogram.swap(spectrogram);
  mDistances.swap(distances);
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
  const double threshold = mActiveThreshold;
  const double* column = mDistances.col(from).data();
  const std::int32_t* barred = mForgetMemory.catchUp(from, mHop);

  Index edges = 0;
  Index count = 0;
  for (Index j = 0; j < mFrames; ++j) {
    if (column[j] < threshold) {
      ++edges;
      const Index gap = j > from ? j - from : from - j;
      if (gap > controls.minDist && barred[j] <= 0) {
        mCandidates[static_cast<std::size_t>(count++)] = static_cast<std::int32_t>(j);
      }
    }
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
  const Index copied = mAnalysed ? std::min(width, mBins) : 0;
  if (copied > 0) frame.row(0).head(copied) = mSpectrogram.row(mCurrentFrame).head(copied);
  if (width > copied) frame.row(0).tail(width - copied).setZero();
}

} // namespace veltra::client::graphplay
