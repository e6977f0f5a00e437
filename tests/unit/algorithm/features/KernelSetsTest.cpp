#include "algorithm/KernelSets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "algorithm/DistanceCodeTiles.hpp"
#include "algorithm/DistanceCodes.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/JensenShannonBracket.hpp"
#include "tests/unit/algorithm/features/EveryKernelSet.hpp"

namespace veltra::algorithm {
namespace {

// Rows meant to find where two instruction sets could part: near-equal
// rows (divergence sums that cancel to a few ulps), exact repeats, silent
// rows, one dominant band, a huge dynamic range, shape values near the
// floor, non-finite input; band counts across the vector widths and the
// kernels' rounds.
enum class Rows { NearEqual, Repeated, Silent, Dominant, HugeRange, Tiny, NonFinite };

RealRowMatrix adversarialRows(Index n, Index d, Rows style, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RealRowMatrix X(n, d);
  for (Index f = 0; f < n; ++f) {
    for (Index k = 0; k < d; ++k) X(f, k) = uniform(rng) < 0.2 ? 0.0 : uniform(rng);
  }
  for (Index f = 1; f < n; ++f) {
    switch (style) {
    case Rows::NearEqual: {
      const double size = std::pow(10.0, -2.0 - 13.0 * uniform(rng)); // down to a few ulps
      for (Index k = 0; k < d; ++k) X(f, k) = X(0, k) * (1.0 + size * (2.0 * uniform(rng) - 1.0));
      break;
    }
    case Rows::Repeated:
      if (f % 2 == 1) X.row(f) = X.row(0);
      break;
    case Rows::Silent:
      if (f % 3 == 0) X.row(f).setZero();
      break;
    case Rows::Dominant:
      X.row(f) *= 1e-12;
      X(f, f % d) = 1.0;
      break;
    case Rows::HugeRange:
      X(f, f % d) = std::pow(10.0, 300.0 * uniform(rng));
      break;
    case Rows::Tiny:
      for (Index k = 0; k < d; ++k) X(f, k) *= std::pow(10.0, -300.0 * uniform(rng));
      break;
    case Rows::NonFinite:
      if (f == 2) X(f, 0) = std::numeric_limits<double>::quiet_NaN();
      if (f == n - 1) X(f, d - 1) = std::numeric_limits<double>::infinity();
      break;
    }
  }
  return X;
}

struct Case {
  Index n, d;
  Rows style;
  const char* name;
};

const Case kCases[] = {
    {70, 64, Rows::NearEqual, "near-equal 64"}, {41, 3, Rows::NearEqual, "near-equal 3"},
    {35, 100, Rows::Repeated, "repeated 100"},  {33, 13, Rows::Silent, "silent 13"},
    {40, 64, Rows::Dominant, "dominant 64"},    {30, 64, Rows::HugeRange, "huge range 64"},
    {30, 24, Rows::Tiny, "tiny 24"},            {21, 8, Rows::NonFinite, "non-finite 8"},
    {12, 1, Rows::NearEqual, "one band"},       {16, 513, Rows::NearEqual, "near-equal 513"},
};

// The same bits, except that any NaN equals any NaN: which NaN an operation
// returns is the processor's and the compiler's business (sign and payload),
// and a NaN distance means the same wherever it comes from.
bool sameDistances(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  }
  return true;
}

// What an analysis keeps from the distances, under one kernel set: the
// double matrix, every single pair, and the codes from the float brackets.
struct Results {
  std::vector<double> matrix, singles;
  std::vector<DistanceCode> codes;
  Index exactAsked = 0; // entries whose bracket straddled a boundary
};

Results resultsOf(const RealRowMatrix& X) {
  const JensenShannonShapes shapes(X);
  const Index n = shapes.frameCount();
  Results r;
  const RealMatrix D = jensenShannonDistances(shapes);
  r.matrix.assign(D.data(), D.data() + D.size());
  for (Index f = 0; f < n; ++f) {
    for (Index g = 0; g < n; ++g) r.singles.push_back(shapes.distance(f, g, nullptr));
  }
  // A codebook whose boundaries are the sample's own values puts a boundary
  // right at many distances: the brackets straddle as often as they can.
  std::vector<double> sample;
  for (const auto& [i, j] : codebookSamplePairs(n)) sample.push_back(shapes.distance(i, j, nullptr));
  const DistanceCodebook codebook = codebookFromSample(std::move(sample));
  const JensenShannonBracket bracket(shapes);
  std::atomic<Index> asked{0};
  const auto exact = [&](Index i, Index j) {
    asked.fetch_add(1, std::memory_order_relaxed);
    return shapes.distance(i, j, nullptr);
  };
  const CodeMatrix codes = codeDistanceMatrix(n, bracket, exact, codebook);
  r.codes.assign(codes.data(), codes.data() + codes.size());
  r.exactAsked = asked.load();
  return r;
}

// Every kernel set gives the same doubles bit for bit and the same codes;
// on a processor with one set only this compares it with itself.
TEST(KernelSets, EverySetGivesTheSameBitsAndTheSameCodes) {
  Index straddled = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RealRowMatrix X = adversarialRows(c.n, c.d, c.style, static_cast<unsigned>(5 * c.n + c.d));
    std::vector<Results> results;
    test::underEveryKernelSet([&](KernelSet) { results.push_back(resultsOf(X)); });
    ASSERT_FALSE(results.empty());
    straddled += results[0].exactAsked;
    for (std::size_t s = 1; s < results.size(); ++s) {
      EXPECT_TRUE(sameDistances(results[s].matrix, results[0].matrix));
      EXPECT_TRUE(sameDistances(results[s].singles, results[0].singles));
      EXPECT_TRUE(results[s].codes == results[0].codes);
    }
  }
  EXPECT_GT(straddled, 0) << "no code was left to the double kernel: the brackets' part is untested";
}

TEST(KernelSets, BaselineAlwaysThereAndTheChoiceIsTheWidest) {
  EXPECT_TRUE(kernelSetAvailable(KernelSet::baseline));
  const KernelSet widest = kernelSetAvailable(KernelSet::avx2Fma) ? KernelSet::avx2Fma : KernelSet::baseline;
  EXPECT_EQ(kernelSet(), widest);
  std::printf("[ kernels  ] %s\n", kernelSetName(kernelSet()));
}

} // namespace
} // namespace veltra::algorithm
