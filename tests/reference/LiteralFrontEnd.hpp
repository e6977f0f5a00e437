#pragma once
// The shared source analysis written out step by step, as the reference the
// production analysis is measured against: STFT (the production STFT; framing
// and transform are not where the two forms differ), magnitudes by hypot,
// mel bands frame by frame, and the frame distances through a pairwise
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

FrontEnd literalFrontEnd(const std::vector<double>& samples, int sampleRate, const SpectralSettings& settings,
                         Index numBands, PairwiseFunction pairwise);

} // namespace veltra::reference
