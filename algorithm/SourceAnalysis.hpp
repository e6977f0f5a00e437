#pragma once
// The analysis every client starts from: a source channel cut into Hann
// frames, each frame described by its mel-band shape, and every two frames
// compared.
//
//   1. spectrogram: STFT of the samples, T = floor(L / H) + 1 frames of
//      B = F / 2 + 1 bins (see STFT.hpp for framing and scaling);
//   2. magnitudes: |spectrogram|, T x B, overflow- and underflow-safe:
//      sqrt(re^2 + im^2) where the larger part lies in [2^-500, 2^500],
//      std::hypot elsewhere (within about an ulp of each other);
//   3. band matrix: a MelFilterbank of numBands bands from 20 to 5000 Hz,
//      magnitude normalisation on, power and log off, one row per frame;
//   4. distances: T x T pairwise distances of the band rows (Jensen-Shannon
//      for the clients), symmetric.
//
// With 0 bands every band vector is empty and every distance is 0.
// Memory: the distance matrix takes 8 T^2 bytes (213 MB at T = 5168, a
// minute at 44.1 kHz and hop 512), and its computation dominates the time.
// A model that keeps less takes the lean road, which holds neither the
// spectrogram nor a T x T double (JensenShannon.hpp):
//
//   const RealRowMatrix bands = bandMatrix(samples, rate, {W, H, F}, numBands);
//   const JensenShannonShapes shapes(bands);
//   const FloatMatrix distances = jensenShannonFloatDistances(shapes);
//
// `shapes.distance(f, g, scratch)` then gives any entry of the double matrix
// bit for bit.
// Non-real-time only; the steps run on the analysis threads (parallelFor),
// the same bits for any number of them. Bad sizes throw
// std::invalid_argument, exhausted memory std::bad_alloc.
#include <algorithm>
#include <cmath>
#include <complex>

#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

inline constexpr double kMelLowHz = 20.0;
inline constexpr double kMelHighHz = 5000.0;

// |z| as step 2 takes it, element by element (magnitudeSpectrogram and the
// lean band front end both call this, so a caller that needs one frame's
// magnitudes gets the same bits). Where the larger part lies in
// [2^-500, 2^500] the squares neither overflow nor lose precision to
// underflow (a smaller part that underflows is below the larger one's
// rounding), and sqrt(re^2 + im^2) is within about an ulp of the hypotenuse;
// everything else (huge, tiny, infinite, NaN) goes to std::hypot. Real-time
// safe.
inline double magnitudeOf(const std::complex<double>& z) noexcept {
  const double re = z.real();
  const double im = z.imag();
  const double larger = std::max(std::abs(re), std::abs(im));
  if (larger >= 0x1p-500 && larger <= 0x1p500) return std::sqrt(re * re + im * im);
  if (larger == 0.0) return 0.0;
  return std::hypot(re, im);
}

RealRowMatrix magnitudeSpectrogram(const ComplexRowMatrix& spectrogram);

// The settings are effective ones (SpectralSettings::effective).
//
// Step 3: the T x numBands band rows of a magnitude spectrogram; of the
// settings only the window and FFT size matter. Checks like frameDistances.
RealRowMatrix bandMatrix(const RealRowMatrix& magnitudes, double sampleRate, const SpectralSettings& settings,
                         Index numBands);

// Steps 1 to 3 frame by frame with the Hann window: bit for bit
// bandMatrix(magnitudeSpectrogram(spectrogram), ...) of the same source, but
// holding only the T x numBands result and one frame (no spectrogram, no
// magnitudes). Checks numBands before any work is done; bad sizes throw as
// STFT's constructor does.
RealRowMatrix bandMatrix(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands);

// Steps 3 and 4. `magnitudes` must have fftSize / 2 + 1 columns; numBands
// must not be negative. The diagonal is as pairwiseDistances leaves it.
RealMatrix frameDistances(const RealRowMatrix& magnitudes, double sampleRate, const SpectralSettings& settings,
                          Index numBands, int kind = 7);

struct SourceAnalysis {
  ComplexRowMatrix spectrogram; // T x B
  RealRowMatrix magnitudes;     // T x B
  RealMatrix distances;         // T x T, Jensen-Shannon, diagonal exactly 0
};

class ProgressStep;

// Steps 1 to 4 with the Hann window and the Jensen-Shannon distance. The
// sample rate is the source's, truncated to an integer by the caller. Checks
// numBands before any work is done. `distanceProgress`, when given, counts
// the tiles of step 4 (jensenShannonTileCount(T) in all).
SourceAnalysis analyseSource(ConstRealView samples, int sampleRate, const SpectralSettings& settings, Index numBands,
                             ProgressStep* distanceProgress = nullptr);

} // namespace veltra::algorithm
