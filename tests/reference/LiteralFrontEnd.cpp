/*
 * Takes samples through the STFT, bin magnitudes and mel bands to a T x T matrix of frame
 * distances, and returns it with the spectrogram and magnitudes, while the bands serve only as
 * input to the pairwise function.
 */
#include "tests/reference/LiteralFrontEnd.hpp"

#include <cmath>

#include "algorithm/Distances.hpp"
#include "algorithm/MelFilterbank.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/SourceAnalysis.hpp"

namespace veltra::reference {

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
      out.magnitudes(t, k) = std::hypot(z.real(), z.imag());
    }
  }

  algorithm::MelFilterbank bank(numBands, B);
  bank.init(algorithm::kMelLowHz, algorithm::kMelHighHz, numBands, B, static_cast<double>(sampleRate),
            settings.windowSize);
  RealRowMatrix bands(T, numBands);
  // Both strides are 1, which relies on the row-major matrices keeping the values of a row next to
  // each other. Each frame fills its own row of bands.
  for (Index t = 0; t < T; ++t) {
    bank.processFrame(out.magnitudes.row(t).data(), 1, bands.row(t).data(), 1, true, false, false);
  }
  out.distances = pairwise(bands, algorithm::kJensenShannonDistance);
  return out;
}

} // namespace veltra::reference
