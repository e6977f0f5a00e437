#include "algorithm/DistanceCodes.hpp"

#include <algorithm>
#include <stdexcept>

namespace veltra::algorithm {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kBoundaries = DistanceCodebook::kCodes - 1;

// How finely the sample is cut to start with, by count and by value: an
// interval ends once it holds one in 120 of the sample values or spans one
// 120th of their range, whichever comes first. Counts alone put few codes
// where distances are rare overall; but one frame's column can hold many of
// them there (a repeated passage), and that is where thresholds and the
// walk's candidates lie, so the value grid bounds how many entries of one
// column can share a code anywhere.
constexpr std::size_t kIntervalsByCount = 120;
constexpr double kIntervalsByValue = 120.0;

// The server's threads may flush subnormal numbers to zero (and treat them
// as zero in comparisons). A codebook never holds a subnormal boundary, so
// that it is built, and codes are looked up, alike in either mode: the
// interval of an exact zero is [0, smallest normal), which no other distance
// reaches in practice, and in which a subnormal distance is still coded at
// or below its value.
const double kSmallestNormal = std::numeric_limits<double>::min();

// The boundary that isolates v >= 0 as [v, next): never a subnormal.
double nextBoundaryAbove(double v) { return v < kSmallestNormal ? kSmallestNormal : std::nextafter(v, kInf); }

std::uint64_t splitMix(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Boundaries for the sorted, NaN-free `sorted` with at most `cap` sample
// values and at most `width` of value per interval, where a value can be
// split off: a run of one value longer than `cap` is isolated as
// [v, nextafter(v)).
std::vector<double> boundariesFor(const std::vector<double>& sorted, std::size_t cap, double width) {
  std::vector<double> bounds{0.0, kSmallestNormal};
  std::size_t held = 0;
  double start = sorted.empty() ? 0.0 : sorted.front();
  for (std::size_t i = 0; i < sorted.size();) {
    const double v = sorted[i];
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == v) ++j;
    const std::size_t run = j - i;
    if (run > cap) {
      bounds.push_back(v);
      bounds.push_back(nextBoundaryAbove(v));
      held = 0;
      start = nextBoundaryAbove(v);
    } else if (held + run > cap || v - start >= width) {
      bounds.push_back(v);
      held = run;
      start = v;
    } else {
      held += run;
    }
    i = j;
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

} // namespace

DistanceCodebook::DistanceCodebook() noexcept {
  mLower.fill(kInf);
  mLower[0] = -kInf;
  mLower[1] = 0.0;
  mLower[2] = kSmallestNormal;
}

DistanceCodebook::DistanceCodebook(const std::vector<double>& boundaries) {
  if (boundaries.size() > static_cast<std::size_t>(kBoundaries))
    throw std::invalid_argument("a codebook holds at most 255 boundaries");
  for (std::size_t k = 0; k < boundaries.size(); ++k) {
    if (std::isnan(boundaries[k]) || (k > 0 && !(boundaries[k - 1] < boundaries[k])))
      throw std::invalid_argument("codebook boundaries must increase");
  }
  mLower.fill(kInf);
  mLower[0] = -kInf;
  std::copy(boundaries.begin(), boundaries.end(), mLower.begin() + 1);
}

DistanceCodebook codebookFromSample(std::vector<double> sample) {
  sample.erase(std::remove_if(sample.begin(), sample.end(), [](double v) { return std::isnan(v); }), sample.end());
  // Subnormal values (and -0) count as 0: no boundary is made from them.
  for (double& v : sample) {
    if (std::fabs(v) < kSmallestNormal) v = 0.0;
  }
  std::sort(sample.begin(), sample.end());
  std::size_t cap = std::max<std::size_t>(1, (sample.size() + kIntervalsByCount - 1) / kIntervalsByCount);
  // The range of the finite values, the top thousandth left out so that a
  // few outliers do not widen the grid.
  double width = kInf;
  const auto finiteBegin = std::find_if(sample.begin(), sample.end(), [](double v) { return std::isfinite(v); });
  const auto finiteEnd = std::find_if(finiteBegin, sample.end(), [](double v) { return !std::isfinite(v); });
  if (finiteBegin != finiteEnd) {
    const auto count = static_cast<std::size_t>(finiteEnd - finiteBegin);
    const double top = finiteBegin[static_cast<std::ptrdiff_t>(count - 1 - count / 1000)];
    if (top > *finiteBegin) width = (top - *finiteBegin) / kIntervalsByValue;
  }
  std::vector<double> bounds = boundariesFor(sample, cap, width);
  // Isolated values take two boundaries each; with too many, wider intervals.
  while (bounds.size() > static_cast<std::size_t>(kBoundaries)) {
    cap *= 2;
    width *= 2.0;
    bounds = boundariesFor(sample, cap, width);
  }
  return DistanceCodebook(bounds);
}

std::vector<std::pair<Index, Index>> codebookSamplePairs(Index frames, Index limit) {
  std::vector<std::pair<Index, Index>> pairs;
  if (frames < 2 || limit < 1) return pairs;
  const double all = static_cast<double>(frames) * static_cast<double>(frames - 1) / 2.0;
  // A small share of a mid-sized model's pairs, so that the sample stays a
  // few per cent of the work of all pairs.
  limit = std::min(limit, std::max<Index>(kCodebookSampleMinimum, static_cast<Index>(all / 32.0)));
  if (all <= static_cast<double>(limit)) {
    pairs.reserve(static_cast<std::size_t>(all));
    for (Index j = 1; j < frames; ++j)
      for (Index i = 0; i < j; ++i) pairs.emplace_back(i, j);
    return pairs;
  }
  pairs.reserve(static_cast<std::size_t>(limit));
  const auto n = static_cast<std::uint64_t>(frames);
  for (Index s = 0; s < limit; ++s) {
    const std::uint64_t h = splitMix(static_cast<std::uint64_t>(s));
    Index i = static_cast<Index>((h & 0xFFFFFFFFull) % n);
    Index j = static_cast<Index>((h >> 32) % (n - 1));
    if (j >= i) ++j; // never the diagonal
    pairs.emplace_back(std::min(i, j), std::max(i, j));
  }
  return pairs;
}

} // namespace veltra::algorithm
