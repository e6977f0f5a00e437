#include "algorithm/Windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace veltra::algorithm {
namespace {

constexpr double kSentinel = 777.0;

// Builds into a buffer pre-filled with NaN (the window must overwrite every
// sample it owns) with sentinels past the end (and must touch nothing else).
std::vector<double> build(int kind, Index size) {
  std::vector<double> out(std::size_t(size) + 4, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = std::size_t(size); i < out.size(); ++i) out[i] = kSentinel;
  buildWindow(kind, size, out.data());
  for (std::size_t i = std::size_t(size); i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << "wrote past the end";
  out.resize(std::size_t(size));
  return out;
}

TEST(Windows, KnownValues) {
  const double e = std::exp(-0.5);
  const double q = M_PI / 4.0;
  struct Case {
    const char* name;
    int kind;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"Hann 4", kHann, {0.0, 0.5, 1.0, 0.5}},
      {"Hann 1", kHann, {0.0}},
      {"Hann derivative 4", kHannDerivative, {0.0, q, 0.0, -q}},
      {"Hamming 4", kHamming, {0.08, 0.54, 1.0, 0.54}},
      {"Blackman-Harris 4", kBlackmanHarris, {0.00006, 0.21747, 1.0, 0.21747}},
      {"Gaussian 4", kGaussian, {e, 1.0, e, 0.0}},
      {"Gaussian 5", kGaussian, {std::exp(-2.0), e, 1.0, e, std::exp(-2.0)}},
      {"Gaussian 6", kGaussian, {std::exp(-4.0 / 8.0), std::exp(-1.0 / 8.0), 1.0, std::exp(-1.0 / 8.0),
                                 std::exp(-4.0 / 8.0), 0.0}},
      {"Gaussian 1", kGaussian, {1.0}},
      {"Gaussian 2", kGaussian, {1.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> w = build(c.kind, Index(c.expected.size()));
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-15) << "index " << i;
  }
}

TEST(Windows, PeriodicCosineWindowsOverlapToConstants) {
  // Periodic windows sum to a constant over shifted copies: Hann at hop N/2
  // gives 1, Hamming 1.08, Blackman-Harris at hop N/4 gives 4 * 0.35875.
  const Index n = 1024;
  const std::vector<double> hann = build(kHann, n);
  const std::vector<double> hamming = build(kHamming, n);
  const std::vector<double> bh = build(kBlackmanHarris, n);
  EXPECT_EQ(hann[0], 0.0);
  EXPECT_DOUBLE_EQ(hann[n / 2], 1.0);
  for (Index i = 0; i < n / 2; ++i) {
    ASSERT_NEAR(hann[i] + hann[i + n / 2], 1.0, 1e-14);
    ASSERT_NEAR(hamming[i] + hamming[i + n / 2], 1.08, 1e-14);
  }
  for (Index i = 0; i < n / 4; ++i) {
    ASSERT_NEAR(bh[i] + bh[i + n / 4] + bh[i + n / 2] + bh[i + 3 * n / 4], 4 * 0.35875, 1e-14);
  }
  // The derivative window is the derivative of Hann with respect to the index.
  const std::vector<double> d = build(kHannDerivative, n);
  for (Index i = 1; i + 1 < n; ++i) {
    const double centralDifference = (hann[i + 1] - hann[i - 1]) / 2.0;
    ASSERT_NEAR(d[i], centralDifference, 1e-7);
  }
}

TEST(Windows, PeriodicWindowsAreMirroredAndExactOnTheAxes) {
  // The angle 2 pi i / N is reduced exactly before any rounding, so sample
  // N - i is sample i's mirror bit for bit (the derivative's with the sign
  // changed), and the quarter and half turns give exact cosines: Hann is
  // exactly 0.5 at N/4 and 1 at N/2, Hamming exactly 0.54 and 1.
  for (const Index n : {Index(4), Index(7), Index(12), Index(1000), Index(1024), Index(1500)}) {
    SCOPED_TRACE(n);
    for (const int kind : {kHann, kHamming, kBlackmanHarris, kHannDerivative}) {
      SCOPED_TRACE(kind);
      const std::vector<double> w = build(kind, n);
      const double sign = kind == kHannDerivative ? -1.0 : 1.0;
      for (Index i = 1; i < n; ++i) ASSERT_EQ(w[std::size_t(n - i)], sign * w[std::size_t(i)]) << "index " << i;
    }
    const std::vector<double> hann = build(kHann, n);
    const std::vector<double> hamming = build(kHamming, n);
    EXPECT_EQ(hann[0], 0.0);
    if (n % 2 == 0) {
      EXPECT_EQ(hann[std::size_t(n / 2)], 1.0);
      EXPECT_EQ(hamming[std::size_t(n / 2)], 1.0);
    }
    if (n % 4 == 0) {
      EXPECT_EQ(hann[std::size_t(n / 4)], 0.5);
      EXPECT_EQ(hamming[std::size_t(n / 4)], 0.54);
    }
  }
}

TEST(Windows, GaussianIsSymmetricAboutItsPeak) {
  for (Index n : {Index(7), Index(8), Index(301), Index(1024)}) {
    SCOPED_TRACE(n);
    const std::vector<double> w = build(kGaussian, n);
    const Index h = (n - 1) / 2;
    EXPECT_EQ(w[h], 1.0);
    for (Index j = 1; j <= h; ++j) ASSERT_EQ(w[h - j], w[h + j]);
    if (n % 2 == 0) {
      EXPECT_EQ(w[n - 1], 0.0);
    }
    const double sigma = double(n / 3);
    EXPECT_NEAR(w[0], std::exp(-double(h) * double(h) / (2.0 * sigma * sigma)), 1e-15);
  }
}

TEST(Windows, UnknownKindThrows) {
  std::vector<double> out(8, 0.0);
  for (int kind : {-1, 5, 42}) {
    SCOPED_TRACE(kind);
    EXPECT_THROW(buildWindow(kind, 8, out.data()), std::invalid_argument);
  }
  // Empty sizes write nothing, for every known kind.
  for (int kind = kHann; kind <= kGaussian; ++kind) {
    EXPECT_NO_THROW(buildWindow(kind, 0, nullptr));
  }
}

} // namespace
} // namespace veltra::algorithm
