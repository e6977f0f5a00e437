#pragma once
// The shared source analysis written out step by step, as the reference the
// production analysis is measured against: STFT (the production STFT; framing
// and transform are not where the two forms differ), magnitudes by hypot,
// mel bands frame by frame as a dense product (LiteralMelBank), and the frame
// distances through a pairwise
// function, normally pairwiseDistancesLiteral (every ordered pair, fresh
// copies of both rows, table look-up per pair).
//
// The memory benchmark passes the production pairwiseDistances instead: it
// allocates the very same n x n result and saves a minute per run.
#include <vector>

#include "algorithm/SpectralSettings.hpp"
#include "tests/reference/ReferenceTypes.hpp"

namespace veltra::reference {

using PairwiseFunction = RealMatrix (*)(const RealRowMatrix&, int);

struct FrontEnd {
  ComplexRowMatrix spectrogram; // T x B
  RealRowMatrix magnitudes;     // T x B
  RealMatrix distances;         // T x T, Jensen-Shannon, diagonal as computed
};

using algorithm::SpectralSettings;

// The mel filterbank as the dense bands x bins product it stands for: every
// weight of every band by the triangle's formula, max(0, min(rising side,
// falling side)), over every bin, and each band value the sum over all bins
// in ascending order. The edge and bin frequencies, and the totals of the
// magnitude normalisation (Eigen's sums), are taken as the production bank
// takes them: only the storage and the product are written out. One band's
// row is made at a time, so even 8193 x 8193 holds no dense matrix.
class LiteralMelBank {
public:
  LiteralMelBank(double lo, double hi, Index bands, Index bins, double sampleRate, Index windowSize);

  Index bands() const { return mBands; }
  Index bins() const { return static_cast<Index>(mBinHz.size()); }
  // Row `band` of the dense weight matrix.
  algorithm::RealVector weights(Index band) const;
  // Band values of every row of `spectra` (bins() columns), with the
  // switches of MelFilterbank::processFrame.
  RealRowMatrix process(const RealRowMatrix& spectra, bool magNorm, bool power, bool logOutput) const;

private:
  Index mBands;
  double mWindow;
  std::vector<double> mEdges; // bands + 2
  std::vector<double> mBinHz; // bins
};

FrontEnd literalFrontEnd(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
                         Index numBands, PairwiseFunction pairwise);

} // namespace veltra::reference
