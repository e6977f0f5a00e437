#include "algorithm/MelFilterbank.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace veltra::algorithm {

namespace {

double hzToMel(double hz) { return 1127.01048 * std::log(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (std::exp(mel / 1127.01048) - 1.0); }

} // namespace

MelFilterbank::MelFilterbank(Index maxBands, Index maxBins) {
  if (maxBands < 0 || maxBins < 0) throw std::invalid_argument("MelFilterbank: negative capacity");
  mStorage.resize(maxBands, maxBins);
}

void MelFilterbank::init(double lo, double hi, Index bands, Index bins, double sampleRate, Index windowSize) {
  if (bands < 0) throw std::invalid_argument("MelFilterbank: negative number of bands");
  if (bins < 2) throw std::invalid_argument("MelFilterbank: a spectrum needs at least 2 bins");
  if (windowSize < 1) throw std::invalid_argument("MelFilterbank: window size below 1");
  if (bands > mStorage.rows() || bins > mStorage.cols()) {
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

  auto filters = mStorage.topLeftCorner(bands, bins);
  for (Index b = 0; b < bands; ++b) {
    const double left = edges[static_cast<std::size_t>(b)];
    const double centre = edges[static_cast<std::size_t>(b + 1)];
    const double right = edges[static_cast<std::size_t>(b + 2)];
    const double rise = std::abs(left - centre);
    const double fall = std::abs(centre - right);
    for (Index k = 0; k < bins; ++k) {
      const double hz = binHz[static_cast<std::size_t>(k)];
      const double lower = -(left - hz) / rise;
      const double upper = (right - hz) / fall;
      const double weight = std::min(lower, upper);
      // A zero-width side (lo == hi) gives 0/0; such a band weighs nothing.
      filters(b, k) = (weight > 0.0) ? weight : 0.0;
    }
  }
  mSpanFirst.assign(static_cast<std::size_t>(bands), 0);
  mSpanEnd.assign(static_cast<std::size_t>(bands), 0);
  for (Index b = 0; b < bands; ++b) {
    Index first = 0;
    while (first < bins && filters(b, first) == 0.0) ++first;
    Index end = bins;
    while (end > first && filters(b, end - 1) == 0.0) --end;
    mSpanFirst[static_cast<std::size_t>(b)] = first;
    mSpanEnd[static_cast<std::size_t>(b)] = end;
  }
}

void MelFilterbank::processFrame(const double* in, Index inStride, double* out, Index outStride, bool magNorm,
                                 bool power, bool logOutput) const {
  using StridedIn = Eigen::Map<const RealVector, 0, Eigen::InnerStride<>>;
  using StridedOut = Eigen::Map<RealVector, 0, Eigen::InnerStride<>>;
  RealVector spectrum = StridedIn(in, mBins, Eigen::InnerStride<>(inStride));
  if (magNorm) spectrum *= mMagnitudeScale;
  // Each band sums its own run of bins in order; the zero weights around it
  // add nothing. (A non-finite bin then reaches only the bands over it, and
  // with magnitude normalisation every band through the total.)
  RealVector bandValues(mBands);
  for (Index b = 0; b < mBands; ++b) {
    const Index end = mSpanEnd[static_cast<std::size_t>(b)];
    double sum = 0.0;
    for (Index k = mSpanFirst[static_cast<std::size_t>(b)]; k < end; ++k) {
      const double x = power ? spectrum[k] * spectrum[k] : spectrum[k];
      sum += mStorage(b, k) * x;
    }
    bandValues[b] = sum;
  }
  if (magNorm) {
    const double target = spectrum.sum() * mEnergyScale;
    const double total = bandValues.sum();
    bandValues *= target / (total > kEpsilon ? total : kEpsilon);
  }
  if (logOutput) {
    for (double& x : bandValues) x = 20.0 * std::log10(std::max(x, kEpsilon));
  }
  StridedOut(out, mBands, Eigen::InnerStride<>(outStride)) = bandValues;
}

} // namespace veltra::algorithm
