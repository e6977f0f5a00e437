#include "clients/graphgrain/RTPGHI.hpp"

#include "clients/graphgrain/StandardRand.hpp"

#include <algorithm>
#include <cmath>

namespace veltra::client::graphgrain {

namespace {

constexpr double kPi = 3.14159265358979323846;

// ln(max(a, eps)); a NaN magnitude counts as silence so that it can never
// reach the integration's ordering.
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
  for (std::vector<Index>* v : {&mNewOrder, &mMiddleOrder, &mOlderOrder, &mMiddleRank})
    v->assign(static_cast<std::size_t>(bins), 0);
  mSorter.reset(bins);
  mMiddleQueue.reset(bins);
  // All zeros: every bin ties, so the orders run from the top bin down.
  mSorter.sort(previousLogMagnitudes.data(), mMiddleOrder.data());
  mOlderOrder = mMiddleOrder;
}

void RTPGHIState::frame(const double* magnitudes, Index magnitudeStride, std::complex<double>* out,
                        Index windowSize, Index fftSize, Index hopSize, double tolerance) {
  const Index B = binCount;
  if (B == 0) return;
  if (fftSize / 2 + 1 != B || fftSize < 1 || windowSize < 1 || hopSize < 1 || !(tolerance > 0.0)) {
    std::fill(out, out + B, std::complex<double>(0.0, 0.0));
    return;
  }
  const double gammaOfWindow = gamma(windowSize);
  derivatives(magnitudes, magnitudeStride, static_cast<double>(fftSize), static_cast<double>(hopSize),
              gammaOfWindow);
  propagate(tolerance);
  output(magnitudes, magnitudeStride, out, static_cast<double>(windowSize));
}

void RTPGHIState::derivatives(const double* magnitudes, Index magnitudeStride, double F, double H, double g) {
  const Index B = binCount;
  RealVector& sNew = mLogMagnitudes;              // s_n
  const RealVector& sMid = previousLogMagnitudes; // s_(n-1)
  const RealVector& sOld = olderLogMagnitudes;    // s_(n-2)
  RealVector& t = mTimeDerivatives;
  RealVector& f = mFrequencyDerivatives;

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
}

void RTPGHIState::propagate(double tolerance) {
  const Index B = binCount;
  const RealVector& sMid = previousLogMagnitudes; // s_(n-1)
  const RealVector& sOld = olderLogMagnitudes;    // s_(n-2)
  const RealVector& t = mTimeDerivatives;
  const RealVector& f = mFrequencyDerivatives;
  RealVector& phi = mPhases;

  const double threshold = std::log(tolerance) + std::max(sMid.maxCoeff(), sOld.maxCoeff());

  Index remaining = 0;
  for (Index m = 0; m < B; ++m) {
    const bool above = sMid[m] > threshold;
    mMarked[static_cast<std::size_t>(m)] = above ? 1 : 0;
    remaining += above ? 1 : 0;
  }

  // Uniform on [0, 2 pi]; bins the integration does not reach keep these.
  for (Index m = 0; m < B; ++m)
    phi[m] = (2.0 * static_cast<double>(standardRand()) / kStandardRandMax - 1.0) * kPi + kPi;

  // The integration releases, largest first, (value, index) pairs: (s_(n-2)[m], m)
  // for the older frame's bins above the threshold, and (s_(n-1)[m], B + m) for
  // each middle-frame bin once it has been integrated. All keys are distinct, so
  // the sequence is fixed by the keys alone. The older pairs are a prefix of
  // the older frame's order; the middle pairs wait in the rank queue, where a
  // lower rank in the middle frame's order means a larger pair. Between the
  // two heads the larger value wins and a tie goes to the middle frame, whose
  // index B + m is the larger.
  if (!RTPGHIOrder::isOrdered(sMid.data(), mMiddleOrder.data(), B)) mSorter.sort(sMid.data(), mMiddleOrder.data());
  if (!RTPGHIOrder::isOrdered(sOld.data(), mOlderOrder.data(), B)) mSorter.sort(sOld.data(), mOlderOrder.data());
  const Index* const middleOrder = mMiddleOrder.data();
  const Index* const olderOrder = mOlderOrder.data();
  Index* const middleRank = mMiddleRank.data();
  std::uint32_t* const marked = mMarked.data();
  for (Index r = 0; r < B; ++r) middleRank[middleOrder[r]] = r;
  Index olderCount = 0;
  while (olderCount < B && sOld[olderOrder[olderCount]] > threshold) ++olderCount;
  mMiddleQueue.clear();

  Index nextOlder = 0;
  while (remaining > 0) {
    const Index rank = mMiddleQueue.lowest();
    const bool olderLeft = nextOlder < olderCount;
    if (rank == RTPGHIRankQueue::kNone && !olderLeft) break;
    const bool middle =
        rank != RTPGHIRankQueue::kNone && (!olderLeft || !(sMid[middleOrder[rank]] < sOld[olderOrder[nextOlder]]));
    if (!middle) {
      const Index m = olderOrder[nextOlder++];
      if (marked[m]) {
        phi[m] = previousPhases[m] + (t[m] + previousTimeDerivatives[m]) / 2.0;
        mMiddleQueue.insert(middleRank[m]);
        marked[m] = 0;
        --remaining;
      }
    } else {
      mMiddleQueue.remove(rank);
      const Index m = middleOrder[rank];
      if (m + 1 < B && marked[m + 1]) {
        phi[m + 1] = phi[m] + (f[m] + f[m + 1]) / 2.0;
        mMiddleQueue.insert(middleRank[m + 1]);
        marked[m + 1] = 0;
        --remaining;
      }
      if (m > 0 && marked[m - 1]) {
        phi[m - 1] = phi[m] - (f[m - 1] + f[m]) / 2.0;
        mMiddleQueue.insert(middleRank[m - 1]);
        marked[m - 1] = 0;
        --remaining;
      }
    }
  }
}

void RTPGHIState::output(const double* magnitudes, Index magnitudeStride, std::complex<double>* out, double W) {
  const Index B = binCount;
  const RealVector& phi = mPhases;

  // Centre the window: a linear phase of pi (W - 1) / 2 across the bins.
  const double centring = kPi * (W - 1.0) / 2.0;
  for (Index m = 0; m < B; ++m) {
    const double position = B > 1 ? static_cast<double>(m) / static_cast<double>(B - 1) : 0.0;
    const double theta = phi[m] - position * centring;
    out[m] = previousMagnitudes[m] * std::complex<double>(std::cos(theta), std::sin(theta));
  }

  mSorter.sort(mLogMagnitudes.data(), mNewOrder.data());
  olderLogMagnitudes.swap(previousLogMagnitudes);  // older <- s_(n-1)
  previousLogMagnitudes.swap(mLogMagnitudes);      // previous <- s_n (workspace gets stale values)
  mOlderOrder.swap(mMiddleOrder);
  mMiddleOrder.swap(mNewOrder);
  previousPhases.swap(mPhases);
  previousTimeDerivatives.swap(mTimeDerivatives);
  for (Index m = 0; m < B; ++m) previousMagnitudes[m] = magnitudes[m * magnitudeStride];
}

} // namespace veltra::client::graphgrain
