#include "algorithm/MelFilterbank.hpp"

#include "algorithm/PortableMath.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace veltra::algorithm {

namespace {

// The portable logarithm and exponential: the same edges, hence the same
// band values, on every system.
double hzToMel(double hz) { return 1127.01048 * portableLog(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (portableExp(mel / 1127.01048) - 1.0); }

} // namespace

MelFilterbank::MelFilterbank(Index maxBands, Index maxBins) {
  if (maxBands < 0 || maxBins < 0) throw std::invalid_argument("MelFilterbank: negative capacity");
  mMaxBands = maxBands;
  mMaxBins = maxBins;
  mRunStart.reserve(static_cast<std::size_t>(maxBands));
  mRunOffset.reserve(static_cast<std::size_t>(maxBands) + 1);
  mWeights.reserve(2 * static_cast<std::size_t>(maxBins));
}

void MelFilterbank::init(double lo, double hi, Index bands, Index bins, double sampleRate, Index windowSize) {
  if (bands < 0) throw std::invalid_argument("MelFilterbank: negative number of bands");
  if (bins < 2) throw std::invalid_argument("MelFilterbank: a spectrum needs at least 2 bins");
  if (windowSize < 1) throw std::invalid_argument("MelFilterbank: window size below 1");
  if (bands > mMaxBands || bins > mMaxBins) {
    throw std::invalid_argument("MelFilterbank: bands or bins above the capacity");
  }
  const double W = static_cast<double>(windowSize);
  mMagnitudeScale = 1.0 / (W * 0.25);
  mEnergyScale = 1.0 / ((2.0 * static_cast<double>(bins) - 2.0) * 2.0 / W);
  mBands = bands;
  mBins = bins;

  // Edge frequencies; the ends are set exactly rather than accumulated.
  const double melLo = hzToMel(lo);
  const double melHi = hzToMel(hi);
  std::vector<double> edges(static_cast<std::size_t>(bands + 2));
  for (Index j = 0; j < bands + 2; ++j) {
    const double mel = (j == 0) ? melLo
                       : (j == bands + 1) ? melHi
                                          : melLo + static_cast<double>(j) * (melHi - melLo) / static_cast<double>(bands + 1);
    edges[static_cast<std::size_t>(j)] = melToHz(mel);
  }
  const double nyquist = sampleRate / 2.0;
  std::vector<double> binHz(static_cast<std::size_t>(bins));
  for (Index k = 0; k < bins; ++k) {
    binHz[static_cast<std::size_t>(k)] =
        (k == bins - 1) ? nyquist : static_cast<double>(k) * nyquist / static_cast<double>(bins - 1);
  }

  // A bin weighs something only strictly between its band's outer edges
  // (both sides of the triangle are positive there). With the bin
  // frequencies in order (descending for a negative rate), bisection finds
  // those bins, so that setting up many bands costs their runs rather than
  // bands x bins divisions. A run keeps the bins from the band's first
  // weighing bin to its last; weights that are not positive count as 0, as
  // everywhere outside the run.
  const bool ascending = std::is_sorted(binHz.begin(), binHz.end());
  const bool descending = !ascending && std::is_sorted(binHz.begin(), binHz.end(), std::greater<double>());
  mRunStart.assign(static_cast<std::size_t>(bands), bins);
  mRunOffset.assign(static_cast<std::size_t>(bands) + 1, 0);
  mWeights.clear();
  for (Index b = 0; b < bands; ++b) {
    const double left = edges[static_cast<std::size_t>(b)];
    const double centre = edges[static_cast<std::size_t>(b + 1)];
    const double right = edges[static_cast<std::size_t>(b + 2)];
    const double rise = std::abs(left - centre);
    const double fall = std::abs(centre - right);
    Index from = 0;
    Index to = bins;
    if (ascending) {
      from = std::upper_bound(binHz.begin(), binHz.end(), left) - binHz.begin();
      to = std::lower_bound(binHz.begin(), binHz.end(), right) - binHz.begin();
    } else if (descending) {
      from = std::upper_bound(binHz.begin(), binHz.end(), right, std::greater<double>()) - binHz.begin();
      to = std::lower_bound(binHz.begin(), binHz.end(), left, std::greater<double>()) - binHz.begin();
    }
    const std::size_t offset = mWeights.size();
    Index first = bins;
    Index end = bins;
    for (Index k = from; k < to; ++k) {
      const double hz = binHz[static_cast<std::size_t>(k)];
      const double lower = -(left - hz) / rise;
      const double upper = (right - hz) / fall;
      const double weight = std::min(lower, upper);
      // A zero-width side (lo == hi) gives 0/0; such a band weighs nothing.
      const bool weighs = weight > 0.0;
      if (first == bins) {
        if (!weighs) continue;
        first = k;
      }
      mWeights.push_back(weighs ? weight : 0.0);
      if (weighs) end = k + 1;
    }
    // Drop the non-weighing bins after the last weighing one.
    if (first != bins) mWeights.resize(offset + static_cast<std::size_t>(end - first));
    mRunStart[static_cast<std::size_t>(b)] = first;
    mRunOffset[static_cast<std::size_t>(b) + 1] = static_cast<Index>(mWeights.size());
  }
}

void MelFilterbank::processFrame(const double* in, Index inStride, double* out, Index outStride, bool magNorm,
                                 bool power, bool logOutput) const {
  using StridedIn = Eigen::Map<const RealVector, 0, Eigen::InnerStride<>>;
  using StridedOut = Eigen::Map<RealVector, 0, Eigen::InnerStride<>>;
  RealVector spectrum = StridedIn(in, mBins, Eigen::InnerStride<>(inStride));
  if (magNorm) spectrum *= mMagnitudeScale;
  // Each band sums its own run of bins in ascending order: a dense product's
  // sum without the zero weights around the run, which add nothing. (A
  // non-finite bin then reaches only the bands over it, and with magnitude
  // normalisation every band through the total.)
  RealVector bandValues(mBands);
  for (Index b = 0; b < mBands; ++b) {
    const std::size_t band = static_cast<std::size_t>(b);
    const double* weights = mWeights.data() + mRunOffset[band];
    const Index count = mRunOffset[band + 1] - mRunOffset[band];
    const double* bins = spectrum.data() + (count > 0 ? mRunStart[band] : 0);
    double sum = 0.0;
    for (Index i = 0; i < count; ++i) {
      const double x = power ? bins[i] * bins[i] : bins[i];
      sum += weights[i] * x;
    }
    bandValues[b] = sum;
  }
  if (magNorm) {
    const double target = spectrum.sum() * mEnergyScale;
    const double total = bandValues.sum();
    bandValues *= target / (total > kEpsilon ? total : kEpsilon);
  }
  if (logOutput) {
    for (double& x : bandValues) x = 20.0 * portableLog10(std::max(x, kEpsilon));
  }
  StridedOut(out, mBands, Eigen::InnerStride<>(outStride)) = bandValues;
}

} // namespace veltra::algorithm
