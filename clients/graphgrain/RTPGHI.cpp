#include "clients/graphgrain/RTPGHI.hpp"

#include "clients/graphgrain/StandardRand.hpp"

#include <algorithm>
#include <cmath>

namespace veltra::client::graphgrain {

namespace {

constexpr double kPi = 3.14159265358979323846;

// ln(max(a, eps)); a NaN magnitude counts as silence so that it can never
// reach the heap's ordering.
inline double floorLog(double a) { return std::log(a > algorithm::kEpsilon ? a : algorithm::kEpsilon); }

} // namespace

void RTPGHIState::reset(Index fftSize) {
  const Index bins = fftSize >= 0 ? fftSize / 2 + 1 : 0;
  binCount = bins;
  binIndices = RealVector::LinSpaced(bins, 0.0, static_cast<double>(bins - 1));
  for (RealVector* v : {&previousMagnitudes, &previousLogMagnitudes, &olderLogMagnitudes,
                        &previousPhases, &previousTimeDerivatives, &mLogMagnitudes, &mTimeDerivatives,
                        &mFrequencyDerivatives, &mPhases})
    v->setZero(bins);
  mMarked.assign(static_cast<std::size_t>(bins), 0);
  mHeap.assign(static_cast<std::size_t>(2 * bins), HeapEntry{});
  mHeapSize = 0;
}

namespace {
// Max-heap order: larger values first, larger indices first among equal values.
inline bool heapBefore(double aValue, Index aIndex, double bValue, Index bIndex) {
  return aValue < bValue || (aValue == bValue && aIndex < bIndex);
}
} // namespace

bool RTPGHIState::heapOrder(const HeapEntry& a, const HeapEntry& b) {
  return heapBefore(a.value, a.index, b.value, b.index);
}

void RTPGHIState::push(double value, Index index) {
  // Capacity is guaranteed by construction (see mHeap); the guard only keeps a
  // broken invariant from writing out of bounds.
  if (mHeapSize >= static_cast<Index>(mHeap.size())) return;
  mHeap[static_cast<std::size_t>(mHeapSize++)] = HeapEntry{value, index};
  std::push_heap(mHeap.begin(), mHeap.begin() + mHeapSize, heapOrder);
}

RTPGHIState::HeapEntry RTPGHIState::pop() {
  std::pop_heap(mHeap.begin(), mHeap.begin() + mHeapSize, heapOrder);
  return mHeap[static_cast<std::size_t>(--mHeapSize)];
}

void RTPGHIState::frame(const double* magnitudes, Index magnitudeStride, std::complex<double>* out,
                        Index windowSize, Index fftSize, Index hopSize, double tolerance) {
  const Index B = binCount;
  if (B == 0) return;
  if (fftSize / 2 + 1 != B || fftSize < 1 || windowSize < 1 || hopSize < 1 || !(tolerance > 0.0)) {
    std::fill(out, out + B, std::complex<double>(0.0, 0.0));
    return;
  }

  const double W = static_cast<double>(windowSize);
  const double F = static_cast<double>(fftSize);
  const double H = static_cast<double>(hopSize);
  const double g = gamma(windowSize);

  RealVector& sNew = mLogMagnitudes;             // s_n
  const RealVector& sMid = previousLogMagnitudes;  // s_(n-1)
  const RealVector& sOld = olderLogMagnitudes;     // s_(n-2)
  RealVector& t = mTimeDerivatives;
  RealVector& f = mFrequencyDerivatives;
  RealVector& phi = mPhases;

  for (Index m = 0; m < B; ++m) sNew[m] = floorLog(magnitudes[m * magnitudeStride]);

  // Time direction, from the middle frame's slope along frequency; the end bins
  // have no centred difference and keep the bin's own advance.
  t[0] = 0.0;
  for (Index m = 1; m < B - 1; ++m)
    t[m] = 2.0 * kPi * H * static_cast<double>(m) / F + H * F * (sMid[m + 1] - sMid[m - 1]) / (2.0 * g);
  if (B > 1) t[B - 1] = 2.0 * kPi * H * static_cast<double>(B - 1) / F;

  // Frequency direction, from the centred difference across the frames on
  // either side of the middle one.
  for (Index m = 0; m < B; ++m) f[m] = -g / (H * F) * 0.5 * (sNew[m] - sOld[m]);

  const double threshold = std::log(tolerance) + std::max(sMid.maxCoeff(), sOld.maxCoeff());

  Index remaining = 0;
  for (Index m = 0; m < B; ++m) {
    const bool marked = sMid[m] > threshold;
    mMarked[static_cast<std::size_t>(m)] = marked ? 1 : 0;
    remaining += marked ? 1 : 0;
  }

  // Uniform on [0, 2 pi]; bins the integration does not reach keep these.
  for (Index m = 0; m < B; ++m)
    phi[m] = (2.0 * static_cast<double>(standardRand()) / kStandardRandMax - 1.0) * kPi + kPi;

  // Every (value, index) key is distinct, so the order of extraction does not
  // depend on how the heap was built; building it at once is linear.
  mHeapSize = 0;
  for (Index m = 0; m < B; ++m)
    if (sOld[m] > threshold) mHeap[static_cast<std::size_t>(mHeapSize++)] = HeapEntry{sOld[m], m};
  std::make_heap(mHeap.begin(), mHeap.begin() + mHeapSize, heapOrder);

  while (remaining > 0 && mHeapSize > 0) {
    const HeapEntry top = pop();
    const Index i = top.index;
    if (i < B) {
      const Index m = i;
      if (mMarked[static_cast<std::size_t>(m)]) {
        phi[m] = previousPhases[m] + (t[m] + previousTimeDerivatives[m]) / 2.0;
        push(sMid[m], B + m);
        mMarked[static_cast<std::size_t>(m)] = 0;
        --remaining;
      }
    } else {
      const Index m = i - B;
      if (m + 1 < B && mMarked[static_cast<std::size_t>(m + 1)]) {
        phi[m + 1] = phi[m] + (f[m] + f[m + 1]) / 2.0;
        push(sMid[m + 1], i + 1);
        mMarked[static_cast<std::size_t>(m + 1)] = 0;
        --remaining;
      }
      if (m > 0 && mMarked[static_cast<std::size_t>(m - 1)]) {
        phi[m - 1] = phi[m] - (f[m - 1] + f[m]) / 2.0;
        push(sMid[m - 1], i - 1);
        mMarked[static_cast<std::size_t>(m - 1)] = 0;
        --remaining;
      }
    }
  }

  // Centre the window: a linear phase of pi (W - 1) / 2 across the bins.
  const double centring = kPi * (W - 1.0) / 2.0;
  for (Index m = 0; m < B; ++m) {
    const double position = B > 1 ? static_cast<double>(m) / static_cast<double>(B - 1) : 0.0;
    const double theta = phi[m] - position * centring;
    out[m] = previousMagnitudes[m] * std::complex<double>(std::cos(theta), std::sin(theta));
  }

  olderLogMagnitudes.swap(previousLogMagnitudes);  // older <- s_(n-1)
  previousLogMagnitudes.swap(mLogMagnitudes);      // previous <- s_n (workspace gets stale values)
  previousPhases.swap(mPhases);
  previousTimeDerivatives.swap(mTimeDerivatives);
  for (Index m = 0; m < B; ++m) previousMagnitudes[m] = magnitudes[m * magnitudeStride];
}

} // namespace veltra::client::graphgrain
