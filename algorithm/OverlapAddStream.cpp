#include "algorithm/OverlapAddStream.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "algorithm/Windows.hpp"

namespace veltra::algorithm {

static_assert(std::is_nothrow_move_constructible_v<StreamSetup> && std::is_nothrow_move_assignable_v<StreamSetup>,
              "setups are exchanged on the audio thread");

namespace {

// The largest value of the steady-state sum of `product` laid every `hop`
// samples: over one hop period, the sum at each phase. O(W), no allocation.
double largestOverlapSum(const double* product, Index window, Index hop) {
  double largest = 0.0;
  for (Index phase = 0; phase < std::min(hop, window); ++phase) {
    double sum = 0.0;
    for (Index n = phase; n < window; n += hop) sum += product[n];
    largest = std::max(largest, sum);
  }
  return largest;
}

bool refused(const SpectralSettings& s) {
  const bool powerOfTwo = s.fftSize >= 2 && (s.fftSize & (s.fftSize - 1)) == 0;
  return s.windowSize < 1 || s.hopSize < 1 || !powerOfTwo || s.windowSize > s.fftSize ||
         s.fftSize > OverlapAddStream::kMaxFrameSize || s.hopSize > OverlapAddStream::kMaxFrameSize;
}

} // namespace

OverlapAddStream::OverlapAddStream(Index maxFrameSize, Index outputChannels)
    : mChannels(std::max<Index>(outputChannels, 0)), mRoom(std::clamp<Index>(maxFrameSize, 0, kMaxFrameSize)),
      mSharedRoom(mRoom) {}

StreamSetup OverlapAddStream::makeSetup(const SpectralSettings& s, Index channels, Index ringWidth) {
  StreamSetup setup;
  setup.mSettings = s;
  setup.mChannels = channels;
  setup.mPrepared = true;
  if (refused(s)) return setup;
  setup.mIstft = std::make_unique<ISTFT>(s, kHann);
  setup.mFrameBuffer.resize((channels + 1) * s.windowSize);
  // The normalisation row of every frame: analysis window times synthesis window.
  double* product = setup.mFrameBuffer.data() + channels * s.windowSize;
  buildWindow(kHann, s.windowSize, product);
  const auto synthesis = setup.mIstft->window();
  for (Index i = 0; i < s.windowSize; ++i) product[i] *= synthesis[i];
  setup.mDivisorFloor = kDivisorFloorFraction * largestOverlapSum(product, s.windowSize, s.hopSize);
  setup.mFrame.setZero(channels, setup.mIstft->binCount());
  if (ringWidth > 0) {
    setup.mRing.resize((channels + 1) * ringWidth);
    setup.mRingWidth = ringWidth;
  }
  return setup;
}

StreamSetup OverlapAddStream::prepareSetup(const SpectralSettings& settings, Index blockLength) const {
  const SpectralSettings s = settings.effective();
  Index ringWidth = 0;
  if (blockLength > 0 && !refused(s)) {
    const Index width = std::max(mSharedRoom.load(std::memory_order_relaxed), s.windowSize) + blockLength;
    if (width > mSharedRingWidth.load(std::memory_order_relaxed)) ringWidth = width;
  }
  return makeSetup(s, mChannels, ringWidth);
}

void OverlapAddStream::adopt(StreamSetup& setup) noexcept {
  if (!setup.mPrepared || setup.mChannels != mChannels) return;
  std::swap(mReserve, setup);
  mSettings = mReserve.mSettings;
}

bool OverlapAddStream::prepare(Index n) noexcept {
  if (n <= 0) return false;
  const SpectralSettings s = mSettings.effective();
  const bool settingsChanged = s != mApplied;
  const bool lengthChanged = n != mBlockLength;
  if (mConfigured && !settingsChanged && !lengthChanged) return !mFailed;

  const bool recovering = !mConfigured || mFailed;
  mApplied = s;
  mBlockLength = n;
  mConfigured = true;
  mFailed = true; // until everything below has succeeded
  try {
    if (settingsChanged || !mSetup.usable()) install(s);
    // Refused sizes: silent until the settings or the block length change again.
    if (mSetup.usable()) {
      const Index width = mRoom + n;
      if (lengthChanged || recovering) {
        resetRing(width);
      } else if (width > mRingWidth) {
        growRing(width);
      }
      mFailed = false;
    }
  } catch (...) {
    // No memory: silent likewise.
  }
  mSharedRoom.store(mRoom, std::memory_order_relaxed);
  mSharedRingWidth.store(mRingWidth, std::memory_order_relaxed);
  return !mFailed;
}

void OverlapAddStream::install(const SpectralSettings& s) {
  if (mReserve.mPrepared && mReserve.mSettings == s) {
    // Prepared elsewhere: an exchange. The displaced setup waits in reserve
    // until the next adopt hands it out.
    std::swap(mSetup, mReserve);
    keepFrame(mReserve);
  } else {
    StreamSetup built = makeSetup(s, mChannels, 0);
    std::swap(mSetup, built);
    keepFrame(built); // then the displaced setup dies here
  }
  if (!mSetup.usable()) return;
  mWindow = s.windowSize;
  mHop = s.hopSize;
  // A larger window than ever before: the ring follows in prepare, keeping
  // its contents.
  mRoom = std::max(mRoom, mWindow);
}

void OverlapAddStream::keepFrame(const StreamSetup& previous) noexcept {
  // The frame is not cleared between hops, settings changes included, while
  // its shape stays (a copy of equal size allocates nothing).
  const ComplexRowMatrix& old = previous.mFrame;
  ComplexRowMatrix& frame = mSetup.mFrame;
  if (old.size() > 0 && old.rows() == frame.rows() && old.cols() == frame.cols()) frame = old;
}

bool OverlapAddStream::takeSetupRing(Index width) noexcept {
  if (mSetup.mRingWidth != width) return false;
  mRing.swap(mSetup.mRing); // the replaced ring leaves with the setup
  mSetup.mRingWidth = 0;    // ... and is never taken again
  return true;
}

void OverlapAddStream::resetRing(Index width) {
  const Index size = (mChannels + 1) * width;
  if (size > mRing.capacity()) takeSetupRing(width);
  mRing.resize(size);
  mRing.setZero();
  mRingWidth = width;
  mBase = 0;
}

void OverlapAddStream::growRing(Index width) {
  const Index oldWidth = mRingWidth;
  AlignedBuffer<double> old;
  old.swap(mRing);
  const bool prepared = takeSetupRing(width);
  if (!prepared) mRing.resize((mChannels + 1) * width);
  // Lay each row out from its base column so that the ring restarts at 0;
  // the rest of the new ring is zero.
  const Index head = oldWidth - mBase;
  for (Index r = 0; r <= mChannels; ++r) {
    const double* from = old.data() + r * oldWidth;
    double* to = mRing.data() + r * width;
    std::copy(from + mBase, from + oldWidth, to);
    std::copy(from, from + mBase, to + head);
  }
  // The old ring leaves with the setup that brought the new one.
  if (prepared) mSetup.mRing.swap(old);
  mRingWidth = width;
  mBase = 0;
}

void OverlapAddStream::addFrame() noexcept {
  const Index w = mWindow;
  const Index p = mFramePosition;
  if (p + w > mRingWidth) return; // cannot happen: the ring holds a block plus a maximal frame
  ComplexRowMatrix& frame = mSetup.mFrame;
  const Index bins = mSetup.mIstft->binCount();
  if (frame.rows() != mChannels || frame.cols() != bins) {
    // perHop resized the frame against its contract: drop this frame and give
    // the frame its shape back for the next hop.
    try {
      frame.setZero(mChannels, bins);
    } catch (...) {
    }
    return;
  }
  double* synthesised = mSetup.mFrameBuffer.data();
  for (Index c = 0; c < mChannels; ++c) mSetup.mIstft->processFrame(&frame(c, 0), 1, synthesised + c * w);

  Index start = mBase + p;
  if (start >= mRingWidth) start -= mRingWidth;
  const Index first = std::min(w, mRingWidth - start);
  for (Index r = 0; r <= mChannels; ++r) {
    const double* row = frameRow(r);
    double* ring = ringRow(r);
    for (Index i = 0; i < first; ++i) ring[start + i] += row[i];
    for (Index i = first; i < w; ++i) ring[i - first] += row[i];
  }
}

void OverlapAddStream::skipHops(Index n) noexcept {
  if (mFramePosition < n) mFramePosition += ((n - mFramePosition + mHop - 1) / mHop) * mHop;
}

template <class Sample>
void OverlapAddStream::readOutImpl(Sample* const* outputs, Index n) noexcept {
  const Index first = std::min(n, mRingWidth - mBase);
  double* normRow = ringRow(mChannels);
  const double divisorFloor = mSetup.mDivisorFloor;
  for (Index c = 0; c < mChannels; ++c) {
    double* ring = ringRow(c);
    Sample* out = outputs != nullptr ? outputs[c] : nullptr;
    for (Index i = 0; i < n; ++i) {
      const Index col = i < first ? mBase + i : i - first;
      const double x = ring[col];
      const double g = std::max(normRow[col], divisorFloor);
      ring[col] = 0.0;
      const double y = (x != 0.0 && g > 0.0) ? x / g : x;
      if (out != nullptr) out[i] = static_cast<Sample>(y);
    }
  }
  // The block's normalisation samples, cleared once every channel has read them.
  for (Index i = 0; i < n; ++i) normRow[i < first ? mBase + i : i - first] = 0.0;
  mBase += n;
  if (mBase >= mRingWidth) mBase -= mRingWidth;
}

template <class Sample>
void OverlapAddStream::writeSilenceImpl(Sample* const* outputs, Index n) noexcept {
  if (outputs == nullptr) return;
  for (Index c = 0; c < mChannels; ++c) {
    if (outputs[c] == nullptr) continue;
    for (Index i = 0; i < n; ++i) outputs[c][i] = Sample(0);
  }
}

void OverlapAddStream::readOut(float* const* outputs, Index n) noexcept { readOutImpl(outputs, n); }
void OverlapAddStream::readOut(double* const* outputs, Index n) noexcept { readOutImpl(outputs, n); }
void OverlapAddStream::writeSilence(float* const* outputs, Index n) noexcept { writeSilenceImpl(outputs, n); }
void OverlapAddStream::writeSilence(double* const* outputs, Index n) noexcept { writeSilenceImpl(outputs, n); }

} // namespace veltra::algorithm
