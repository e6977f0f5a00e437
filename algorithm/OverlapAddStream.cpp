#include "algorithm/OverlapAddStream.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "algorithm/Windows.hpp"

namespace veltra::algorithm {
namespace {

// Smallest power of two >= the low 32 bits of `value`; 0 for 0 and for values
// whose power of two does not fit 32 bits.
Index nextPowerOfTwo32(Index value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  if (v == 0) return 0;
  --v;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return static_cast<Index>(static_cast<std::uint32_t>(v + 1));
}

} // namespace

OverlapAddStream::OverlapAddStream(Index maxFrameSize, Index outputChannels)
    : mChannels(std::max<Index>(outputChannels, 0)),
      mFrameCapacity(std::clamp<Index>(maxFrameSize, 0, kMaxFrameSize)) {
  mFrameBuffer.resize((mChannels + 1) * mFrameCapacity);
}

OverlapAddStream::Resolved OverlapAddStream::resolve(const FrameSettings& settings) {
  Resolved r;
  r.window = settings.windowSize;
  r.hop = settings.hopSize > 0 ? settings.hopSize : settings.windowSize / 2;
  r.fft = settings.fftSize >= 0 ? settings.fftSize : nextPowerOfTwo32(settings.windowSize);
  return r;
}

bool OverlapAddStream::prepare(Index n) noexcept {
  if (n <= 0) return false;
  const Resolved s = resolve(mSettings);
  const bool settingsChanged = !(s == mApplied);
  const bool lengthChanged = n != mBlockLength;
  if (mConfigured && !settingsChanged && !lengthChanged) return !mFailed;

  const bool recovering = !mConfigured || mFailed;
  mApplied = s;
  mBlockLength = n;
  mConfigured = true;
  mFailed = true; // until everything below has succeeded
  try {
    if (settingsChanged || !mIstft) rebuild(s);
    const Index width = mFrameCapacity + n;
    if (lengthChanged || recovering) {
      resetRing(width);
    } else if (width > mRingWidth) {
      growRing(width);
    }
    mNorm.resize(n);
    mFailed = false;
  } catch (...) {
    // Refused sizes or no memory: silent until the settings or the block
    // length change again.
    mIstft.reset();
  }
  return !mFailed;
}

void OverlapAddStream::rebuild(const Resolved& s) {
  mIstft.reset(); // release the old transforms before building the new ones
  const bool powerOfTwo = s.fft >= 2 && (s.fft & (s.fft - 1)) == 0;
  if (s.window < 1 || s.hop < 1 || !powerOfTwo || s.window > s.fft || s.fft > kMaxFrameSize ||
      s.hop > kMaxFrameSize) {
    throw std::invalid_argument("frame settings refused");
  }
  auto istft = std::make_unique<ISTFT>(s.window, s.fft, s.hop, kHann);

  if (s.window > mFrameCapacity) {
    // A larger window than ever before: the frame buffer's row stride grows.
    // The ring follows in prepare, keeping its contents.
    mFrameBuffer.resize((mChannels + 1) * s.window);
    mFrameCapacity = s.window;
  }
  // The normalisation row of every frame: analysis window times synthesis window.
  double* product = frameRow(mChannels);
  buildWindow(kHann, s.window, product);
  const auto synthesis = istft->window();
  for (Index i = 0; i < s.window; ++i) product[i] *= synthesis[i];

  const Index bins = istft->binCount();
  if (mFrame.rows() != mChannels || mFrame.cols() != bins) mFrame.setZero(mChannels, bins);

  mIstft = std::move(istft);
  mWindow = s.window;
  mHop = s.hop;
}

void OverlapAddStream::resetRing(Index width) {
  mRing.resize((mChannels + 1) * width);
  mRing.setZero();
  mRingWidth = width;
  mBase = 0;
}

void OverlapAddStream::growRing(Index width) {
  AlignedBuffer<double> grown((mChannels + 1) * width);
  // Lay each row out from its base column so that the ring restarts at 0.
  const Index head = mRingWidth - mBase;
  for (Index r = 0; r <= mChannels; ++r) {
    const double* from = ringRow(r);
    double* to = grown.data() + r * width;
    std::copy(from + mBase, from + mRingWidth, to);
    std::copy(from, from + mBase, to + head);
  }
  mRing = std::move(grown);
  mRingWidth = width;
  mBase = 0;
}

void OverlapAddStream::addFrame() noexcept {
  const Index w = mWindow;
  const Index p = mFramePosition;
  if (p + w > mRingWidth) return; // cannot happen: the ring holds a block plus a maximal frame
  if (mFrame.rows() != mChannels || mFrame.cols() != mIstft->binCount()) {
    // perHop resized the frame against its contract: drop this frame and give
    // the frame its shape back for the next hop.
    try {
      mFrame.setZero(mChannels, mIstft->binCount());
    } catch (...) {
    }
    return;
  }
  for (Index c = 0; c < mChannels; ++c) mIstft->processFrame(&mFrame(c, 0), 1, frameRow(c));

  Index start = mBase + p;
  if (start >= mRingWidth) start -= mRingWidth;
  const Index first = std::min(w, mRingWidth - start);
  for (Index r = 0; r <= mChannels; ++r) {
    const double* frame = frameRow(r);
    double* ring = ringRow(r);
    for (Index i = 0; i < first; ++i) ring[start + i] += frame[i];
    for (Index i = first; i < w; ++i) ring[i - first] += frame[i];
  }
}

void OverlapAddStream::skipHops(Index n) noexcept {
  if (mFramePosition < n) mFramePosition += ((n - mFramePosition + mHop - 1) / mHop) * mHop;
}

template <class Sample>
void OverlapAddStream::readOutImpl(Sample* const* outputs, Index n) noexcept {
  const Index first = std::min(n, mRingWidth - mBase);
  // The normalisation samples of the block, cleared in the ring as read.
  double* g = mNorm.data();
  double* normRow = ringRow(mChannels);
  for (Index i = 0; i < n; ++i) {
    const Index col = i < first ? mBase + i : i - first;
    g[i] = normRow[col];
    normRow[col] = 0.0;
  }
  for (Index c = 0; c < mChannels; ++c) {
    double* ring = ringRow(c);
    Sample* out = outputs != nullptr ? outputs[c] : nullptr;
    for (Index i = 0; i < n; ++i) {
      const Index col = i < first ? mBase + i : i - first;
      const double x = ring[col];
      ring[col] = 0.0;
      const double y = (x != 0.0 && g[i] > 0.0) ? x / g[i] : x;
      if (out != nullptr) out[i] = static_cast<Sample>(y);
    }
  }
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
