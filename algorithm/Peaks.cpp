/*
 * Finds the frames where a source changes abruptly. A running median is subtracted from each
 * successive-frame distance, and the strict local maxima of that curve become the change frames.
 * Matrix input is first reduced to its superdiagonal, so both input forms share one path. The
 * caller's median keeps its state between calls.
 */
#include "algorithm/Peaks.hpp"

#include <algorithm>
#include <stdexcept>

namespace veltra::algorithm {

std::vector<Peak> findPeaks(const double* y, Index n, Index countLimit, double minHeight, bool sortByHeight) {
  std::vector<Peak> peaks;
  for (Index i = 1; i + 1 < n; ++i) {
    if (y[i] > y[i - 1] && y[i] > y[i + 1] && y[i] > minHeight) {
      peaks.push_back({static_cast<double>(i), y[i]});
    }
  }
  if (sortByHeight) {
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.height > b.height; });
  }
  // Cutting after the sort keeps the highest peaks; unsorted, it keeps the earliest.
  if (countLimit > 0 && static_cast<Index>(peaks.size()) > countLimit) {
    peaks.resize(static_cast<std::size_t>(countLimit));
  }
  return peaks;
}

namespace {

std::vector<Index> peakPositions(const std::vector<double>& novelty) {
  const std::vector<Peak> peaks =
      findPeaks(novelty.data(), static_cast<Index>(novelty.size()), 0, kChangeMinHeight, false);
  std::vector<Index> frames;
  frames.reserve(peaks.size());
  for (const Peak& peak : peaks) frames.push_back(static_cast<Index>(peak.position));
  return frames;
}

} // namespace

std::vector<double> noveltyCurve(const std::vector<double>& successive, RunningMedian& median) {
  std::vector<double> novelty;
  novelty.reserve(successive.size());
  // The median already includes d: starting from five zeros, a first 0.9 gives novelty 0.9, and a
  // third 0.9 in a row gives 0.
  for (const double d : successive) novelty.push_back(d - median.push(d));
  return novelty;
}

std::vector<double> noveltyCurve(const RealMatrix& distances, RunningMedian& median) {
  if (distances.rows() != distances.cols()) throw std::invalid_argument("noveltyCurve: distances not square");
  const Index T = distances.rows();
  std::vector<double> successive;
  // Returning here keeps T - 1 from going negative, which the cast below would turn into a huge
  // size.
  if (T < 2) return successive;
  successive.reserve(static_cast<std::size_t>(T - 1));
  for (Index t = 0; t + 1 < T; ++t) successive.push_back(distances(t, t + 1));
  return noveltyCurve(successive, median);
}

std::vector<Index> changeFrames(const RealMatrix& distances, RunningMedian& median) {
  return peakPositions(noveltyCurve(distances, median));
}

std::vector<Index> changeFrames(const std::vector<double>& successive, RunningMedian& median) {
  return peakPositions(noveltyCurve(successive, median));
}

} // namespace veltra::algorithm
