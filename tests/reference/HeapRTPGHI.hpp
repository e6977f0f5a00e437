/*
 * Turns a run of magnitude frames into complex spectra, estimating phase derivatives and
 * integrating them outwards from the loudest bins. reset must size the buffers first. Each
 * accepted call to frame then takes in a new frame and emits the one taken in before it, because
 * the frequency derivative needs the frames on both sides. Log magnitudes, phases and time
 * derivatives rotate at the end of the call as the state for the next; after a reset the first
 * output is silent.
 */
#pragma once
// The phase generator with the integration's max-heap written out as a
// std::push_heap / pop_heap heap of (value, index) pairs: the reference that
// RTPGHIState, which orders each frame's bins once instead, must match bit
// for bit. The starting phases come from a generator handed in, so that a
// test can give it the very values the production code draws from the
// process-wide sequence.
#include "algorithm/Types.hpp"
#include "clients/graphgrain/StandardRand.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace veltra::reference {

using client::graphgrain::kStandardRandMax;
using client::graphgrain::LockFreeRand;

using algorithm::Index;
using algorithm::RealVector;

struct HeapRTPGHI {
  static constexpr double kPi = 3.14159265358979323846;

  static double floorLog(double a) { return std::log(a > algorithm::kEpsilon ? a : algorithm::kEpsilon); }
  static double gamma(Index windowSize) {
    return 0.25645 * static_cast<double>(windowSize) * static_cast<double>(windowSize);
  }

  Index binCount = 0;
  RealVector previousMagnitudes, previousLogMagnitudes, olderLogMagnitudes, previousPhases,
      previousTimeDerivatives;

  struct HeapEntry {
    double value = 0.0;
    Index index = 0;
  };
  // Ties go to the larger index, and no two queued entries share an index, so the order of pops
  // does not depend on the heap's layout.
  static bool heapOrder(const HeapEntry& a, const HeapEntry& b) {
    return a.value < b.value || (a.value == b.value && a.index < b.index);
  }

  RealVector mLogMagnitudes, mTimeDerivatives, mFrequencyDerivatives, mPhases;
  std::vector<std::uint8_t> mMarked;
  std::vector<HeapEntry> mHeap;
  Index mHeapSize = 0;

  void reset(Index fftSize) {
    const Index bins = fftSize >= 0 ? fftSize / 2 + 1 : 0;
    binCount = bins;
    for (RealVector* v : {&previousMagnitudes, &previousLogMagnitudes, &olderLogMagnitudes, &previousPhases,
                          &previousTimeDerivatives, &mLogMagnitudes, &mTimeDerivatives, &mFrequencyDerivatives,
                          &mPhases})
      v->setZero(bins);
    mMarked.assign(static_cast<std::size_t>(bins), 0);
    // A frame queues at most one entry below B and one from B upwards per bin, so the guard in
    // push does not drop any of them.
    mHeap.assign(static_cast<std::size_t>(2 * bins), HeapEntry{});
    mHeapSize = 0;
  }

  void push(double value, Index index) {
    if (mHeapSize >= static_cast<Index>(mHeap.size())) return;
    mHeap[static_cast<std::size_t>(mHeapSize++)] = HeapEntry{value, index};
    std::push_heap(mHeap.begin(), mHeap.begin() + mHeapSize, heapOrder);
  }

  HeapEntry pop() {
    std::pop_heap(mHeap.begin(), mHeap.begin() + mHeapSize, heapOrder);
    return mHeap[static_cast<std::size_t>(--mHeapSize)];
  }

  void frame(const double* magnitudes, Index magnitudeStride, std::complex<double>* out, Index windowSize,
             Index fftSize, Index hopSize, double tolerance, LockFreeRand& rand) {
    const Index B = binCount;
    if (B == 0) return;
    // The negated comparison also turns away a NaN tolerance. A rejected call draws no random
    // values and leaves the history as it was.
    if (fftSize / 2 + 1 != B || fftSize < 1 || windowSize < 1 || hopSize < 1 || !(tolerance > 0.0)) {
      std::fill(out, out + B, std::complex<double>(0.0, 0.0));
      return;
    }

    const double W = static_cast<double>(windowSize);
    const double F = static_cast<double>(fftSize);
    const double H = static_cast<double>(hopSize);
    const double g = gamma(windowSize);

    RealVector& sNew = mLogMagnitudes;
    const RealVector& sMid = previousLogMagnitudes;
    const RealVector& sOld = olderLogMagnitudes;
    RealVector& t = mTimeDerivatives;
    RealVector& f = mFrequencyDerivatives;
    RealVector& phi = mPhases;

    for (Index m = 0; m < B; ++m) sNew[m] = floorLog(magnitudes[m * magnitudeStride]);

    t[0] = 0.0;
    for (Index m = 1; m < B - 1; ++m)
      t[m] = 2.0 * kPi * H * static_cast<double>(m) / F + H * F * (sMid[m + 1] - sMid[m - 1]) / (2.0 * g);
    if (B > 1) t[B - 1] = 2.0 * kPi * H * static_cast<double>(B - 1) / F;

    // The difference spans two hops, hence the 0.5. Regrouping the factors could change the
    // rounding and so break a bit-for-bit match.
    for (Index m = 0; m < B; ++m) f[m] = -g / (H * F) * 0.5 * (sNew[m] - sOld[m]);

    // A tolerance of 1e-5 puts the threshold about 11.5 below the louder frame's peak in natural
    // log; bins at or under it keep a random phase.
    const double threshold = std::log(tolerance) + std::max(sMid.maxCoeff(), sOld.maxCoeff());

    Index remaining = 0;
    for (Index m = 0; m < B; ++m) {
      const bool marked = sMid[m] > threshold;
      mMarked[static_cast<std::size_t>(m)] = marked ? 1 : 0;
      remaining += marked ? 1 : 0;
    }

    // Every bin draws, even one whose phase is overwritten below, so an accepted frame takes B
    // values whatever its content.
    for (Index m = 0; m < B; ++m)
      phi[m] = (2.0 * static_cast<double>(rand.next()) / kStandardRandMax - 1.0) * kPi + kPi;

    mHeapSize = 0;
    // Indices below B stand for bins of the older frame; those from B up, pushed later, for bins
    // of the middle frame whose phase is already set.
    for (Index m = 0; m < B; ++m)
      if (sOld[m] > threshold) mHeap[static_cast<std::size_t>(mHeapSize++)] = HeapEntry{sOld[m], m};
    std::make_heap(mHeap.begin(), mHeap.begin() + mHeapSize, heapOrder);

    // If the heap empties first, marked bins that were not reached keep their random phase.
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

    // For an even fftSize the term taken off is 2 pi m / F times (W - 1) / 2, a delay of half the
    // window. The stored phases stay without it, so it does not build up from frame to frame.
    const double centring = kPi * (W - 1.0) / 2.0;
    for (Index m = 0; m < B; ++m) {
      const double position = B > 1 ? static_cast<double>(m) / static_cast<double>(B - 1) : 0.0;
      const double theta = phi[m] - position * centring;
      out[m] = previousMagnitudes[m] * std::complex<double>(std::cos(theta), std::sin(theta));
    }

    // The order matters: older takes the middle frame first, then middle takes the new one,
    // leaving the oldest buffer as scratch.
    olderLogMagnitudes.swap(previousLogMagnitudes);
    previousLogMagnitudes.swap(mLogMagnitudes);
    previousPhases.swap(mPhases);
    previousTimeDerivatives.swap(mTimeDerivatives);
    for (Index m = 0; m < B; ++m) previousMagnitudes[m] = magnitudes[m * magnitudeStride];
  }
};

} // namespace veltra::reference
