/*
 * Turns a front end's frame distances into loop candidates, pairs of start and end frames, chosen
 * with the help of an estimated period and boundary marks. Analysis fills a local model, moves it
 * into the fresh slot and raises a flag. The model becomes live only when takeOver swaps the two
 * slots.
 */
#include "tests/reference/LiteralLoopModel.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "algorithm/Peaks.hpp"
#include "algorithm/RunningMedian.hpp"

namespace veltra::reference {

void LiteralLoopModel::build(FrontEnd frontEnd, const SpectralSettings& settings, double threshold,
                             bool quantize) {
  windowSize = settings.windowSize;
  hopSize = settings.hopSize;
  fftSize = settings.fftSize;
  binCount = fftSize / 2 + 1;
  period = 0;
  spectrogram = std::move(frontEnd.spectrogram);
  frontEnd.magnitudes = RealRowMatrix();
  const Index T = spectrogram.rows();
  frameCount = T;
  RealMatrix D = std::move(frontEnd.distances);
  for (Index t = 0; t < T; ++t) D(t, t) = 0.0;
  const RealMatrix S = (1.0 - D.array()).matrix();

  // Lag similarity and period.
  std::vector<double> lagSimilarity(static_cast<std::size_t>(T), 0.0);
  // Averaging keeps long lags comparable with short ones, as lag i has only T - i pairs: with T =
  // 4, lag 1 sums three similarities and divides by 3.
  for (Index i = 0; i < T; ++i) {
    double sum = 0.0;
    for (Index t = 0; t + i < T; ++t) sum += S(t, t + i);
    lagSimilarity[static_cast<std::size_t>(i)] = sum / static_cast<double>(T - i);
  }
  const Index n = T / 2;
  if (n >= 1) {
    // Lag 0 is left out because the zeroed diagonal makes its similarity 1 whatever the sound.
    const auto peaks = algorithm::findPeaks(lagSimilarity.data() + 1, n, 3, 0.0, true);
    if (!peaks.empty()) {
      period = static_cast<Index>(peaks[0].position);
      for (std::size_t p = 1; p < peaks.size(); ++p) period = std::min(period, static_cast<Index>(peaks[p].position));
    }
  }

  // Novelty and boundaries.
  algorithm::RunningMedian median(5);
  std::vector<double> novelty;
  // The running median carries state, so distances must be pushed in time order; each one enters
  // the median before being compared with it.
  for (Index t = 0; t + 1 < T; ++t) {
    const double d = D(t, t + 1);
    novelty.push_back(d - median.push(d));
  }
  boundaryMarks.assign(static_cast<std::size_t>(T), 0);
  for (const auto& peak : algorithm::findPeaks(novelty.data(), static_cast<Index>(novelty.size()), 0, 0.1, false)) {
    boundaryMarks[static_cast<std::size_t>(peak.position)] = 1;
  }

  loopPoints[0] = 0.0;
  loopPoints[1] = static_cast<double>(T);

  // Candidates.
  candidates = algorithm::DataSet(2);
  // Without a period, quantizing falls back to a step of 1. With period 4 and T = 12, start 3
  // pairs with 7 and 11 only.
  const Index step = quantize && period > 0 ? period : 1;
  Index c = 0;
  for (Index i = 0; i < T; ++i) {
    for (Index j = i + step; j < T; j += step) {
      // When quantizing, a start on a boundary keeps all its stepped ends, however distant.
      if (D(i, j) < threshold || (quantize && boundaryMarks[static_cast<std::size_t>(i)] > 0)) {
        const double point[2] = {static_cast<double>(i), static_cast<double>(j)};
        candidates.add(std::to_string(c), point);
        ++c;
      }
    }
  }
  tree = algorithm::KDTree(candidates.points().cast<std::int32_t>());
  candidateCount = tree.size();
  analysed = true;
}

void LiteralLoopClient::analyse(const std::vector<double>& samples, int sampleRate,
                                const SpectralSettings& settings, Index numBands, double threshold, bool quantize,
                                PairwiseFunction pairwise) {
  LiteralLoopModel model;
  model.build(literalFrontEnd(samples, sampleRate, settings, numBands, pairwise), settings, threshold, quantize);
  freshModel = std::move(model); // the loop model is moved in, as the plain design has it
  freshModelReady = true;
}

void LiteralLoopClient::takeOver() {
  if (!freshModelReady) return;
  // The former live model stays in the fresh slot until the next analysis replaces it; clearing
  // the flag stops a second call from swapping it back.
  std::swap(liveModel, freshModel);
  freshModelReady = false;
}

} // namespace veltra::reference
