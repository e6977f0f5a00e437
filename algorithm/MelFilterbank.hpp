#pragma once
// MelFilterbank: triangular filters equally spaced on the mel scale, reducing
// one magnitude spectrum of B bins to N band values.
//
// Scale: mel(f) = 1127.01048 ln(1 + f/700). N + 2 edge frequencies h[0..N+1]
// are equally spaced in mel from mel(lo) to mel(hi), both included; band b is
// a triangle in hertz rising from 0 at h[b] to 1 at h[b+1] and falling back to
// 0 at h[b+2]. The triangles are not normalised by their width: a band that
// is narrower than the bin spacing may miss every bin and always give 0. Bin k
// sits at k (sampleRate / 2) / (B - 1) Hz.
//
// Magnitude normalisation rescales each output vector so that its total is
// (2 / F) times the total of the input magnitudes (F = 2 (B - 1), the FFT
// size), independent of the triangles' shapes; a silent frame gives zeros.
//
// Storage: the constructor allocates the filter matrix for the largest
// configuration; `init` only rewrites the top-left block it uses, so an object
// can be re-initialised to any size within that capacity without allocating.
// `processFrame` allocates its two work vectors and is const: one initialised
// bank may serve several threads at once. Not meant for the audio thread.
#include <vector>

#include "algorithm/Types.hpp"

namespace veltra::algorithm {

class MelFilterbank {
public:
  // Capacity maxBands x maxBins (both >= 0, else std::invalid_argument); the
  // bank holds no filter until `init`. Allocation failure: std::bad_alloc.
  MelFilterbank(Index maxBands, Index maxBins);
  MelFilterbank() : MelFilterbank(0, 0) {}

  // Builds `bands` triangles between `lo` and `hi` Hz over `bins` bins of a
  // spectrum of a `windowSize`-sample frame taken at `sampleRate`. Throws
  // std::invalid_argument when bands < 0, bins < 2, windowSize < 1, or the
  // size exceeds the capacity.
  void init(double lo, double hi, Index bands, Index bins, double sampleRate, Index windowSize);

  // Band values of one spectrum. `in` holds bins() values `inStride` apart,
  // `out` receives bands() values `outStride` apart (nothing else is written;
  // in and out may not overlap). Switches: `magNorm` scales the input by
  // 4 / windowSize and the output to the total above; `power` filters the
  // squared (scaled) input; `logOutput` turns each value x into
  // 20 log10(max(x, kEpsilon)), after the normalisation.
  void processFrame(const double* in, Index inStride, double* out, Index outStride, bool magNorm, bool power,
                    bool logOutput) const;

  Index bands() const { return mBands; }
  Index bins() const { return mBins; }
  // Row b is the weight of band b over the bins.
  Eigen::Block<const RealMatrix> filters() const { return mStorage.topLeftCorner(mBands, mBins); }

private:
  double mMagnitudeScale = 1.0; // 4 / W
  double mEnergyScale = 1.0;    // W / (2 F)
  Index mBands = 0;
  Index mBins = 0;
  RealMatrix mStorage; // capacity; the filters are its top-left mBands x mBins block
  // Band b weighs only the bins mSpanFirst[b] .. mSpanEnd[b] - 1 (a triangle is
  // one run of bins); the product skips the zeros around it.
  std::vector<Index> mSpanFirst;
  std::vector<Index> mSpanEnd;
};

} // namespace veltra::algorithm
