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
// Storage: each band keeps only its own bins. A triangle weighs one run of
// consecutive bins (those strictly between its outer edges), and a bin lies
// strictly inside at most two triangles, so N bands over B bins keep at most
// 2 B weights and a run start and offset per band: 16 (N + B) + 8 bytes at
// most, 262 kB for 8193 bands over 8193 bins, where an N x B matrix would
// take 537 MB. The constructor reserves that room for the largest
// configuration and `init` refills it, so an object can be re-initialised to
// any size within that capacity without growing it. `processFrame` sums each
// band over its run, bin by bin in ascending order: for a finite spectrum
// the sums of the dense product, bit for bit, without its zeros. It
// allocates its two work vectors and is const: one initialised bank may
// serve several threads at once. Not meant for the audio thread.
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
  // Band b weighs bins runStart(b) .. runStart(b) + runWeights(b).size() - 1
  // by runWeights(b), and every other bin by 0. A band that misses every bin
  // has an empty run.
  Index runStart(Index band) const { return mRunStart[static_cast<std::size_t>(band)]; }
  Eigen::Map<const RealVector> runWeights(Index band) const {
    const std::size_t b = static_cast<std::size_t>(band);
    return Eigen::Map<const RealVector>(mWeights.data() + mRunOffset[b], mRunOffset[b + 1] - mRunOffset[b]);
  }

private:
  double mMagnitudeScale = 1.0; // 4 / W
  double mEnergyScale = 1.0;    // W / (2 F)
  Index mBands = 0;
  Index mBins = 0;
  Index mMaxBands = 0;
  Index mMaxBins = 0;
  // Band b's weights are mWeights[mRunOffset[b] .. mRunOffset[b + 1] - 1],
  // over the bins from mRunStart[b] on.
  std::vector<Index> mRunStart;
  std::vector<Index> mRunOffset; // bands + 1 entries
  std::vector<double> mWeights;
};

} // namespace veltra::algorithm
