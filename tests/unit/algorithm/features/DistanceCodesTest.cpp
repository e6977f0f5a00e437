#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif
#include "algorithm/DistanceCodes.hpp"
#include "algorithm/DistanceCodeTiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace veltra::algorithm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// The code as its definition reads: the number of boundaries at or below d.
int plainCode(const DistanceCodebook& codebook, double d) {
  if (std::isnan(d)) return DistanceCodebook::kTop;
  int k = 0;
  for (int b = 1; b < DistanceCodebook::kCodes; ++b) k += codebook.lower(b) <= d;
  return k;
}

// Values of every kind around the boundaries: on them, a double either side,
// between, far outside, infinite and NaN.
std::vector<double> probesOf(const DistanceCodebook& codebook) {
  std::vector<double> probes{kNaN, kInf, -kInf, -1.0, 0.0, 1e-320, 5.0, -0.0};
  for (int k = 1; k < DistanceCodebook::kCodes; ++k) {
    const double b = codebook.lower(k);
    if (!std::isfinite(b)) continue;
    probes.insert(probes.end(), {b, std::nextafter(b, kInf), std::nextafter(b, -kInf)});
    if (std::isfinite(codebook.upper(k))) probes.push_back((b + codebook.upper(k)) / 2.0);
  }
  return probes;
}

std::vector<double> skewedSample(unsigned seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::gamma_distribution<double> g(2.0, 0.1);
  std::vector<double> s(n);
  for (double& v : s) v = std::min(1.0, g(rng));
  return s;
}

TEST(DistanceCodebook, CodesAreTheCountOfBoundariesAtOrBelowAndTheThresholdRuleIsExact) {
  std::vector<double> withMasses = skewedSample(1, 20000);
  withMasses.insert(withMasses.end(), 3000, 0.0);  // silent frames
  withMasses.insert(withMasses.end(), 500, 0.125); // a recurring value
  withMasses.insert(withMasses.end(), 10, kNaN);
  const std::vector<DistanceCodebook> books{DistanceCodebook(), codebookFromSample(withMasses),
                                            codebookFromSample({0.5}), codebookFromSample({kNaN, kNaN}),
                                            DistanceCodebook({-1.0, 0.0, 0.5, 0.75})};
  for (const DistanceCodebook& codebook : books) {
    const std::vector<double> probes = probesOf(codebook);
    for (double d : probes) {
      const int c = codebook.code(d);
      ASSERT_EQ(c, plainCode(codebook, d)) << d;
      if (!std::isnan(d)) {
        ASSERT_LE(codebook.lower(c), d);
        ASSERT_TRUE(d < codebook.upper(c) || c == DistanceCodebook::kTop) << d;
      }
    }
    // Every probe as a threshold against every probe as a distance.
    for (double t : probes) {
      const CodeThreshold threshold(codebook, t);
      for (double d : probes) {
        const auto c = codebook.code(d);
        bool asked = false;
        const bool below = threshold.below(c, [&] {
          asked = true;
          return d;
        });
        ASSERT_EQ(below, d < t) << d << " < " << t;
        ASSERT_EQ(asked, threshold.undecided(c)) << d << " < " << t;
      }
    }
  }
}

TEST(DistanceCodebook, TheFloatLookupGivesTheCodebooksCodes) {
  // Boundaries dense enough that several share one bucket of the table, and
  // probes as floats on, beside and between them, beyond the table (negative,
  // 2 and above, infinite, NaN) and at the bucket edges.
  std::vector<double> sample = skewedSample(5, 40000);
  for (int k = 0; k < 300; ++k) sample.insert(sample.end(), 40, 0.3 + 1e-6 * k);
  // Three boundaries in one bucket (counted off), four (the codebook's own
  // search), boundaries on floats and on doubles between two floats.
  const double between = (0.375 + static_cast<double>(std::nextafter(0.375f, 1.0f))) / 2.0;
  for (const DistanceCodebook& codebook :
       {codebookFromSample(sample), DistanceCodebook({0.0, 1e-30, 0.5, 0.5000001, 1.9999, 2.0, 7.0}),
        DistanceCodebook({0.0, 0.3, 0.3001, 0.3002, 0.375, between, 0.4, 0.40001, 0.40002, 0.40003, 0.6})}) {
    const FloatCodeLookup lookup(codebook);
    std::vector<float> probes{-1.0f, -0.0f, 0.0f, 1e-40f, 2.0f, 1.9999999f, 3.0f, 1e30f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::nanf("")};
    for (double p : probesOf(codebook)) {
      const float f = static_cast<float>(p);
      probes.insert(probes.end(), {f, std::nextafter(f, 3.0f), std::nextafter(f, -3.0f)});
    }
    for (std::uint32_t bits = 0; bits < 0x40000000u; bits += 0x00400001u) {
      float f = 0.0f;
      std::memcpy(&f, &bits, sizeof f);
      probes.push_back(f);
    }
    for (float f : probes) ASSERT_EQ(lookup.code(f), codebook.code(static_cast<double>(f))) << f;
    // An upper end holds the code exactly when it lies below the code's
    // upper boundary.
    for (float f : probes) {
      const DistanceCode c = codebook.code(static_cast<double>(f));
      for (float h : probes) {
        ASSERT_EQ(lookup.holds(c, h), static_cast<double>(h) < codebook.upper(c)) << f << " " << h;
      }
    }
  }
}

TEST(DistanceCodebook, FromASampleIntervalsHoldFewAndRecurringValuesStandAlone) {
  std::vector<double> sample = skewedSample(2, 60000);
  sample.insert(sample.end(), 9000, 0.0);
  sample.insert(sample.end(), 2000, 0.3);
  const DistanceCodebook codebook = codebookFromSample(sample);
  for (int k = 1; k + 1 < DistanceCodebook::kCodes; ++k) ASSERT_LE(codebook.lower(k), codebook.lower(k + 1));
  EXPECT_EQ(codebook.lower(1), 0.0);
  EXPECT_EQ(codebook.lower(2), std::numeric_limits<double>::min());
  const int recurring = codebook.code(0.3);
  EXPECT_EQ(codebook.lower(recurring), 0.3);
  EXPECT_EQ(codebook.upper(recurring), std::nextafter(0.3, 1.0));
  // No interval other than an isolated value's holds much more than its share.
  std::vector<int> perCode(DistanceCodebook::kCodes, 0);
  for (double v : sample) ++perCode[codebook.code(v)];
  for (int k = 0; k < DistanceCodebook::kCodes; ++k) {
    // An isolated value: [v, nextafter(v)), or zero's [0, smallest normal).
    if (codebook.upper(k) == std::nextafter(codebook.lower(k), kInf)) continue;
    if (codebook.lower(k) == 0.0 && codebook.upper(k) == std::numeric_limits<double>::min()) continue;
    EXPECT_LE(perCode[static_cast<std::size_t>(k)], 2 * static_cast<int>(sample.size()) / 200) << k;
  }
  // The same sample in another order: the same codebook.
  std::reverse(sample.begin(), sample.end());
  EXPECT_TRUE(codebookFromSample(sample) == codebook);
  // More recurring values than codes can isolate: wider intervals instead,
  // still boundaries at the values and at most 255 of them.
  std::vector<double> steps;
  for (int v = 0; v < 150; ++v) steps.insert(steps.end(), 1000, v / 1000.0);
  const DistanceCodebook stepped = codebookFromSample(steps);
  EXPECT_LT(stepped.lower(60), kInf);
  for (int k = 3; k < DistanceCodebook::kCodes && std::isfinite(stepped.lower(k)); ++k)
    EXPECT_EQ(std::fmod(stepped.lower(k) * 1000.0 + 0.25, 1.0) < 0.5, true) << stepped.lower(k);

  EXPECT_THROW(DistanceCodebook({0.5, 0.25}), std::invalid_argument);
  EXPECT_THROW(DistanceCodebook({0.5, kNaN}), std::invalid_argument);
  EXPECT_THROW(DistanceCodebook(std::vector<double>(256, 0.0)), std::invalid_argument);
}

TEST(DistanceCodebook, SamplePairsAreFixedOffTheDiagonalAndWholeForSmallModels) {
  EXPECT_TRUE(codebookSamplePairs(1).empty());
  const auto all = codebookSamplePairs(40, 1000);
  EXPECT_EQ(all.size(), 780u); // every pair i < j
  const std::set<std::pair<Index, Index>> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), 780u);
  const auto hashed = codebookSamplePairs(5000, 3000);
  ASSERT_EQ(hashed.size(), 3000u);
  EXPECT_TRUE(hashed == codebookSamplePairs(5000, 3000));
  std::set<Index> rows;
  for (const auto& [i, j] : hashed) {
    ASSERT_LT(i, j);
    ASSERT_GE(i, 0);
    ASSERT_LT(j, 5000);
    rows.insert(i);
  }
  EXPECT_GT(rows.size(), 2000u); // spread, not clustered
}

} // namespace
} // namespace veltra::algorithm

#if defined(__SSE2__) || defined(_M_X64)
namespace veltra::algorithm {
namespace {

// The server's threads may flush subnormals to zero and read them as zero
// (MXCSR FTZ and DAZ): the codebook built there, and every code looked up
// there, must be those of a thread that does not.
TEST(DistanceCodebook, FlushingSubnormalsChangesNeitherTheCodebookNorAnyCode) {
  std::vector<double> sample = skewedSample(3, 20000);
  sample.insert(sample.end(), 5000, 0.0);
  sample.insert(sample.end(), 3000, 1e-310);
  sample.insert(sample.end(), 3000, -0.0);
  sample.insert(sample.end(), 2000, std::numeric_limits<double>::min());
  const std::vector<double> probes = {0.0, -0.0, 1e-320, 1e-310, std::numeric_limits<double>::min(), 1e-300, 0.01,
                                      0.3, 0.7, 1.0};
  auto build = [&](bool flush, std::vector<int>& codes) {
    const unsigned saved = _mm_getcsr();
    if (flush) _mm_setcsr(saved | 0x8040u);
    const DistanceCodebook codebook = codebookFromSample(sample);
    codes.clear();
    for (double p : probes) codes.push_back(codebook.code(p));
    _mm_setcsr(saved);
    return codebook;
  };
  std::vector<int> plainCodes, flushedCodes;
  const DistanceCodebook plain = build(false, plainCodes);
  const DistanceCodebook flushed = build(true, flushedCodes);
  for (int k = 0; k < DistanceCodebook::kCodes; ++k) {
    ASSERT_EQ(plain.lower(k), flushed.lower(k)) << "boundary " << k;
    ASSERT_FALSE(plain.lower(k) != 0.0 && std::fabs(plain.lower(k)) < std::numeric_limits<double>::min())
        << "subnormal boundary " << k;
  }
  EXPECT_EQ(plainCodes, flushedCodes);
  EXPECT_EQ(plain.code(0.0), 1);
}
} // namespace
} // namespace veltra::algorithm
#endif
