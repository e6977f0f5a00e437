/*
 * Turns samples into a spectrogram, magnitudes, mel bands and frame distances, each stage reading
 * the whole result of the one before. The mel bank fixes its edge and bin frequencies when built
 * and never changes afterwards; weight rows are derived from them on demand and dropped after use.
 * Processing therefore trades repeated arithmetic for little storage.
 */
#include "tests/reference/LiteralFrontEnd.hpp"

#include <algorithm>
#include <cmath>

#include "algorithm/Distances.hpp"
#include "algorithm/PortableMath.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/SourceAnalysis.hpp"

namespace veltra::reference {

// Edges are equally spaced in mel, not in hertz. Band b rises from edge b to edge b + 1 and falls
// to edge b + 2, so neighbouring bands overlap and two extra edges are needed.
LiteralMelBank::LiteralMelBank(double lo, double hi, Index bands, Index bins, double sampleRate, Index windowSize)
    : mBands(bands), mWindow(static_cast<double>(windowSize)) {
  const auto mel = [](double hz) { return 1127.01048 * algorithm::portableLog(1.0 + hz / 700.0); };
  const auto hz = [](double m) { return 700.0 * (algorithm::portableExp(m / 1127.01048) - 1.0); };
  const double melLo = mel(lo);
  const double melHi = mel(hi);
  for (Index j = 0; j < bands + 2; ++j) {
    // The two outer edges take their mel values directly, free of the rounding of the
    // interpolation. With 3 bands the range is cut into 4 steps, giving edges 0 to 4.
    const double m = j == 0            ? melLo
                     : j == bands + 1 ? melHi
                                      : melLo + static_cast<double>(j) * (melHi - melLo) / static_cast<double>(bands + 1);
    mEdges.push_back(hz(m));
  }
  const double nyquist = sampleRate / 2.0;
  for (Index k = 0; k < bins; ++k) {
    // The last bin is set to the Nyquist frequency exactly. At 48000 Hz with 5 bins the
    // frequencies are 0, 6000, 12000, 18000 and 24000; a single bin skips the division by zero.
    mBinHz.push_back(k == bins - 1 ? nyquist : static_cast<double>(k) * nyquist / static_cast<double>(bins - 1));
  }
}

// Requires 0 <= band < bands(), since edges band to band + 2 are read unchecked.
algorithm::RealVector LiteralMelBank::weights(Index band) const {
  const std::size_t b = static_cast<std::size_t>(band);
  const double left = mEdges[b];
  const double right = mEdges[b + 2];
  const double rise = std::abs(left - mEdges[b + 1]);
  const double fall = std::abs(mEdges[b + 1] - right);
  algorithm::RealVector row(bins());
  double* out = row.data();
  for (std::size_t k = 0; k < mBinHz.size(); ++k) {
    // With edges 100, 200 and 400 Hz, a bin at 150 Hz gets min(0.5, 1.25) = 0.5 and one at 300 Hz
    // gets min(2, 0.5) = 0.5. Outside the triangle one side is negative, which the clamp turns
    // into 0.
    const double lower = -(left - mBinHz[k]) / rise;
    const double upper = (right - mBinHz[k]) / fall;
    const double weight = std::min(lower, upper);
    out[k] = weight > 0.0 ? weight : 0.0; // a 0/0 side weighs nothing
  }
  return row;
}

RealRowMatrix LiteralMelBank::process(const RealRowMatrix& spectra, bool magNorm, bool power, bool logOutput) const {
  const Index T = spectra.rows();
  RealRowMatrix v = spectra;
  if (magNorm) v *= 1.0 / (mWindow * 0.25);
  RealRowMatrix out(T, mBands);
  // Bands form the outer loop so that each weight row is computed once and serves all frames.
  for (Index b = 0; b < mBands; ++b) {
    const algorithm::RealVector w = weights(b);
    for (Index t = 0; t < T; ++t) {
      const double* x = v.row(t).data();
      double sum = 0.0;
      for (Index k = 0; k < bins(); ++k) sum += w.data()[k] * (power ? x[k] * x[k] : x[k]);
      out(t, b) = sum;
    }
  }
  // 2 * bins - 2 is the FFT size belonging to that many bins. For 513 bins and a window of 1024
  // the scale is 1 / (1024 * 2 / 1024) = 0.5.
  const double energyScale = 1.0 / ((2.0 * static_cast<double>(bins()) - 2.0) * 2.0 / mWindow);
  for (Index t = 0; t < T; ++t) {
    algorithm::RealVector row = out.row(t).transpose();
    if (magNorm) {
      // The target comes from the scaled linear magnitudes, even when the bands were summed from
      // squares. The bands are then rescaled to add up to it; the floor on the divisor keeps a
      // silent frame at 0 instead of dividing by zero.
      const double target = algorithm::RealVector(v.row(t).transpose()).sum() * energyScale;
      const double total = row.sum();
      row *= target / (total > algorithm::kEpsilon ? total : algorithm::kEpsilon);
    }
    if (logOutput) {
      // Decibels come last because the normalisation needs linear sums. The floor keeps the
      // logarithm finite for empty bands.
      for (double& x : row) x = 20.0 * algorithm::portableLog10(std::max(x, algorithm::kEpsilon));
    }
    out.row(t) = row.transpose();
  }
  return out;
}

FrontEnd literalFrontEnd(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
                         Index numBands, PairwiseFunction pairwise) {
  FrontEnd out;
  const algorithm::STFT stft(settings, 0);
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  stft.process(view, out.spectrogram);

  const Index T = out.spectrogram.rows();
  const Index B = out.spectrogram.cols();
  out.magnitudes.resize(T, B);
  for (Index t = 0; t < T; ++t) {
    for (Index k = 0; k < B; ++k) {
      const std::complex<double> z = out.spectrogram(t, k);
      // hypot avoids the overflow or underflow that squaring the parts could cause.
      out.magnitudes(t, k) = std::hypot(z.real(), z.imag());
    }
  }

  // The bin count is taken from the spectrogram, so the weight rows match the magnitude columns.
  const LiteralMelBank bank(algorithm::kMelLowHz, algorithm::kMelHighHz, numBands, B,
                            static_cast<double>(sampleRate), settings.windowSize);
  // Normalised, linear bands are passed on: no squaring and no decibels, whose negative values
  // would not suit a Jensen-Shannon distance.
  const RealRowMatrix bands = bank.process(out.magnitudes, true, false, false);
  out.distances = pairwise(bands, algorithm::kJensenShannonDistance);
  return out;
}

} // namespace veltra::reference
