/*
 * Checks the chain from samples through a complex spectrogram, magnitudes and bands to a matrix of
 * distances between frames. Rows are frames throughout; columns are bins, bands or, for the
 * distances, frames again. Two routes lead to the distances: the full analysis, which keeps each
 * stage, and a lean one, which goes straight to bands and then to shapes. The tests demand bit
 * equality where both do the same arithmetic, and bounds on the rounding where they do not.
 */
#include "algorithm/SourceAnalysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Peaks.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/RunningMedian.hpp"

namespace veltra::algorithm {
namespace {

// Built from the vector's pointer and length, so the vector has to outlive the view. In the calls
// with viewOf({}) the temporary lives until the end of the full expression, which is long enough.
ConstRealView viewOf(const std::vector<double>& samples) {
  return ConstRealView(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
}

// `seconds` of a sine at `hz`, then the same length at `laterHz`.
std::vector<double> twoTones(double hz, double laterHz, double seconds, int sampleRate) {
  const Index half = static_cast<Index>(seconds * sampleRate);
  std::vector<double> x(static_cast<std::size_t>(2 * half));
  for (Index n = 0; n < 2 * half; ++n) {
    const double f = n < half ? hz : laterHz;
    // The phase counts from the start of the signal, not from the switch, so the wave can jump at
    // the switch unless both tones complete whole cycles by then.
    x[static_cast<std::size_t>(n)] = 0.5 * std::sin(2.0 * M_PI * f * static_cast<double>(n) / sampleRate);
  }
  return x;
}

TEST(MagnitudeSpectrogram, HypotenuseWithoutOverflowOrUnderflow) {
  // The squares of these values leave the range of a double: 1e400 overflows to infinity and
  // 1e-400 underflows to 0, so a plain square root of the sum of squares would fail both.
  const double big = 1e200;
  const double tiny = 1e-200;
  ComplexRowMatrix S(2, 3);
  S << std::complex<double>(3, 4), std::complex<double>(-0.0, 0.0), std::complex<double>(0, -2),
      std::complex<double>(big, big), std::complex<double>(tiny, -tiny), std::complex<double>(-big, 0);
  const RealRowMatrix M = magnitudeSpectrogram(S);
  ASSERT_EQ(M.rows(), 2);
  ASSERT_EQ(M.cols(), 3);
  EXPECT_DOUBLE_EQ(M(0, 0), 5.0);
  EXPECT_EQ(M(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(M(0, 2), 2.0);
  EXPECT_DOUBLE_EQ(M(1, 0), std::sqrt(2.0) * big);
  EXPECT_DOUBLE_EQ(M(1, 1), std::sqrt(2.0) * tiny);
  EXPECT_DOUBLE_EQ(M(1, 2), big);
}

// The fast magnitude against std::hypot: within an ulp at every scale, and
// the same value where a part is huge, tiny, infinite or not a number.
TEST(MagnitudeSpectrogram, WithinAnUlpOfHypotAtEveryScale) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> part(-1.0, 1.0);
  // The powers reach from the subnormal range, below 2^-1022, to close to the largest double, near
  // 2^1024.
  std::uniform_int_distribution<int> scale(-1060, 1020);
  const Index n = 4000;
  ComplexRowMatrix S(2, n);
  for (Index i = 0; i < n; ++i) {
    const double e = std::exp2(static_cast<double>(scale(rng)));
    S(0, i) = {part(rng) * e, part(rng) * e};
    // Row 0 gives both parts the same scale; row 1 scales only the imaginary part, so that one
    // part can swamp the other.
    S(1, i) = {part(rng), part(rng) * std::exp2(static_cast<double>(scale(rng)))};
  }
  const std::complex<double> special[] = {{0x1p500, 0x1p500}, {0x1p501, 1.0}, {0x1p-500, -0x1p-500},
                                          {0x1p-501, 0x1p-520}, {inf, nan},   {nan, 0.0},
                                          {-inf, 1.0},          {0.0, -0.0},  {1e308, 1e308}};
  // Overwrites the first nine random entries of row 0.
  for (std::size_t i = 0; i < std::size(special); ++i) S(0, Index(i)) = special[i];
  const RealRowMatrix M = magnitudeSpectrogram(S);
  for (Index r = 0; r < 2; ++r) {
    for (Index i = 0; i < n; ++i) {
      const double expected = std::hypot(S(r, i).real(), S(r, i).imag());
      const double got = M(r, i);
      // std::hypot of an infinity and a NaN is infinity, so the pair {inf, nan} is expected to
      // give infinity. These values are checked apart because the ordered comparisons below cannot
      // hold for NaN.
      if (std::isnan(expected) || std::isinf(expected)) {
        ASSERT_EQ(std::isnan(got), std::isnan(expected)) << S(r, i);
        if (std::isinf(expected)) {
          ASSERT_EQ(got, expected) << S(r, i);
        }
        continue;
      }
      // The neighbouring doubles on either side of the hypot result are the widest error allowed.
      ASSERT_GE(got, std::nextafter(expected, 0.0)) << S(r, i);
      ASSERT_LE(got, std::nextafter(expected, inf)) << S(r, i);
    }
  }
}

TEST(BandMatrix, FrameByFrameEqualsTheSpectrogramRoad) {
  struct Case {
    Index length, window, fft, hop, bands;
  };
  // Covers an empty source, one shorter than a hop, a window shorter than the transform, and no
  // bands at all.
  const Case cases[] = {{0, 64, 64, 32, 8},      {31, 64, 64, 32, 8},  {2000, 300, 512, 128, 40},
                        {3000, 512, 512, 256, 64}, {1000, 256, 256, 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<double> x(static_cast<std::size_t>(c.length));
    for (Index n = 0; n < c.length; ++n) x[static_cast<std::size_t>(n)] = std::sin(0.03 * n * (1.0 + 0.002 * n));
    // The settings go in as window, hop, transform length, which is not the field order of Case.
    const RealRowMatrix lean = bandMatrix(viewOf(x), 22050, {c.window, c.hop, c.fft}, c.bands);
    ComplexRowMatrix spectrogram;
    STFT({c.window, c.hop, c.fft}).process(viewOf(x), spectrogram);
    const RealRowMatrix whole = bandMatrix(magnitudeSpectrogram(spectrogram), 22050, {c.window, c.hop, c.fft}, c.bands);
    // Frames number length / hop + 1, rounded down, so even an empty source has one frame; 2000
    // samples at hop 128 give 16.
    ASSERT_EQ(lean.rows(), c.length / c.hop + 1);
    ASSERT_EQ(lean.cols(), c.bands);
    ASSERT_EQ(whole.rows(), lean.rows());
    ASSERT_EQ(whole.cols(), lean.cols());
    // With no bands the matrices are empty and there are no bytes to compare.
    if (lean.size() > 0) {
      // Comparing bytes is stricter than ==, as it also tells -0.0 from 0.0.
      ASSERT_EQ(std::memcmp(lean.data(), whole.data(), sizeof(double) * std::size_t(lean.size())), 0);
    }
  }
  EXPECT_THROW(bandMatrix(viewOf({}), 44100, {256, 128, 256}, -1), std::invalid_argument);
  // A window of 256 does not fit into a transform of 128.
  EXPECT_THROW(bandMatrix(viewOf({}), 44100, {256, 128, 128}, 8), std::invalid_argument);
}

// A model's road (bands, shapes, float distances, exact pairs on demand)
// against the full analysis; and the fast magnitudes against hypot ones,
// which move the distances by rounding only.
TEST(BandMatrix, LeanRoadMatchesAnalyseSource) {
  const int sampleRate = 16000;
  const std::vector<double> x = twoTones(440.0, 2000.0, 0.4, sampleRate);
  const SourceAnalysis a = analyseSource(viewOf(x), sampleRate, {512, 128, 512}, 40);
  const JensenShannonShapes shapes(bandMatrix(viewOf(x), sampleRate, {512, 128, 512}, 40));
  const FloatMatrix F = jensenShannonFloatDistances(shapes);
  const Index T = a.distances.rows();
  ASSERT_EQ(F.rows(), T);
  // The caller provides the work space, in the size the shapes ask for, and it is reused for each
  // pair.
  std::vector<double> scratch(static_cast<std::size_t>(shapes.scratchSize()));
  for (Index f = 0; f < T; ++f) {
    for (Index g = 0; g < T; ++g) {
      const double d = a.distances(f, g);
      ASSERT_EQ(shapes.distance(f, g, scratch.data()), d) << f << "," << g;
      // The float distance is the exact one rounded down: it never exceeds d, and the next float
      // up is already greater than d.
      ASSERT_LE(static_cast<double>(F(f, g)), d);
      ASSERT_LT(d, static_cast<double>(std::nextafter(F(f, g), 1.0f)));
    }
  }
  const RealRowMatrix hypotMagnitudes =
      a.spectrogram.unaryExpr([](const std::complex<double>& z) { return std::hypot(z.real(), z.imag()); });
  RealMatrix literal = frameDistances(hypotMagnitudes, sampleRate, {512, 128, 512}, 40);
  // a.distances has a zero diagonal, so clearing this one limits the comparison to pairs of
  // different frames.
  literal.diagonal().setZero();
  // The divergences (squared distances) agree to rounding; the square root
  // magnifies that only for frames so alike that the distance is near 0
  // (identical frames here: 0 against 9e-9).
  const Eigen::ArrayXXd apart = (literal - a.distances).array().abs();
  const Eigen::ArrayXXd sum = (literal + a.distances).array();
  // |p - q| * (p + q) is |p² - q²|, the difference of the divergences. A distance of 9e-9 against
  // 0 gives only 8.1e-17 here, well under the bound.
  EXPECT_LT((apart * sum).maxCoeff(), 1e-15);
  // Entries with a sum of 1e-3 or less are replaced by 0, so only clearly different frames take
  // part.
  EXPECT_LT((sum > 1e-3).select(apart, 0.0).maxCoeff(), 1e-12);
  // Makes sure the check above was not empty: more than a quarter of all pairs must have been
  // compared.
  EXPECT_GT((sum > 1e-3).count(), T * T / 4);
}

TEST(AnalyseSource, ShapesSymmetryAndZeroDiagonal) {
  struct Case {
    Index length, window, fft, hop;
  };
  // Lengths 31 and 32 sit on either side of a frame boundary at hop 32 and give 1 and 2 frames.
  const Case cases[] = {{0, 64, 64, 32}, {31, 64, 64, 32}, {32, 64, 64, 32}, {1000, 512, 512, 256}, {3000, 300, 512, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<double> x(static_cast<std::size_t>(c.length));
    for (Index n = 0; n < c.length; ++n) x[static_cast<std::size_t>(n)] = std::sin(0.05 * n * (1.0 + 0.001 * n));
    const SourceAnalysis a = analyseSource(viewOf(x), 44100, {c.window, c.hop, c.fft}, 40);
    const Index T = c.length / c.hop + 1;
    const Index B = c.fft / 2 + 1;
    ASSERT_EQ(a.spectrogram.rows(), T);
    ASSERT_EQ(a.spectrogram.cols(), B);
    ASSERT_EQ(a.magnitudes.rows(), T);
    ASSERT_EQ(a.magnitudes.cols(), B);
    ASSERT_EQ(a.distances.rows(), T);
    ASSERT_EQ(a.distances.cols(), T);
    EXPECT_EQ(a.distances, a.distances.transpose());
    EXPECT_TRUE((a.distances.diagonal().array() == 0.0).all());
    // The square root of ln 2, about 0.833, is the largest Jensen-Shannon distance when natural
    // logarithms are used.
    EXPECT_TRUE((a.distances.array() >= 0.0).all() && (a.distances.array() <= std::sqrt(std::log(2.0))).all());
    for (Index t = 0; t < T; ++t) {
      for (Index k = 0; k < B; ++k) ASSERT_DOUBLE_EQ(a.magnitudes(t, k), std::abs(a.spectrogram(t, k)));
    }
  }
}

TEST(AnalyseSource, FramesOfOneToneAreAlikeAndTheChangeIsFound) {
  const int sampleRate = 16000;
  const Index hop = 256;
  const std::vector<double> x = twoTones(440.0, 2000.0, 1.0, sampleRate);
  const SourceAnalysis a = analyseSource(viewOf(x), sampleRate, {512, hop, 512}, 40);
  const Index switchFrame = sampleRate / hop; // frame 62 is centred on the change (sample 16000 = 62.5 hops)
  const Index T = a.distances.rows();
  // Frames at least a window away from the change and from the ends.
  for (Index f = 2; f < T - 2; f += 5) {
    for (Index g = 2; g < T - 2; g += 3) {
      const bool fLate = f > switchFrame + 2;
      const bool gLate = g > switchFrame + 2;
      // Leaves out frames 60 to 64, whose windows may touch both tones; "early" then means up to
      // 59 and "late" from 65 on.
      if ((!fLate && f >= switchFrame - 2) || (!gLate && g >= switchFrame - 2)) continue;
      if (fLate == gLate) {
        ASSERT_LT(a.distances(f, g), 0.05) << f << "," << g;
      } else {
        ASSERT_GT(a.distances(f, g), 0.6) << f << "," << g;
      }
    }
  }
  RunningMedian median(kNoveltyMedianLength);
  const std::vector<Index> changes = changeFrames(a.distances, median);
  // Without this the loop below would pass with no change found.
  ASSERT_FALSE(changes.empty());
  // More than one frame may be reported, as long as each is within 2 of frame 62.
  for (Index frame : changes) EXPECT_NEAR(static_cast<double>(frame), static_cast<double>(switchFrame), 2.0);
}

TEST(FrameDistances, LevelDoesNotMatterAndZeroBandsGiveZero) {
  const int sampleRate = 22050;
  const std::vector<double> x = twoTones(300.0, 1200.0, 0.2, sampleRate);
  const SourceAnalysis a = analyseSource(viewOf(x), sampleRate, {256, 128, 512}, 24);
  // A common factor cancels when each frame is reduced to its shape, and 8 is a power of two, so
  // the scaling itself adds no rounding.
  const RealMatrix louder = frameDistances(a.magnitudes * 8.0, sampleRate, {256, 128, 512}, 24);
  EXPECT_LT((louder - a.distances).cwiseAbs().maxCoeff(), 1e-12); // the diagonal too: 0 either way
  EXPECT_GT(a.distances.maxCoeff(), 0.5);

  const SourceAnalysis none = analyseSource(viewOf(x), sampleRate, {256, 128, 512}, 0);
  // Without bands there is nothing to tell frames apart, but the matrix keeps its frame count and
  // is filled with zeros.
  EXPECT_EQ(none.distances.rows(), a.distances.rows());
  EXPECT_TRUE((none.distances.array() == 0.0).all());
}

TEST(FrameDistances, RefusesNegativeBandsAndWrongBinCounts) {
  const std::vector<double> x(1000, 0.1);
  EXPECT_THROW(analyseSource(viewOf(x), 44100, {256, 128, 256}, -1), std::invalid_argument);
  // 129 bins belong to a transform of 256 (256 / 2 + 1). The call with 512 would need 257 and is
  // refused, while the last call with 256 accepts the same matrix.
  const RealRowMatrix magnitudes = RealRowMatrix::Ones(4, 129);
  EXPECT_THROW(frameDistances(magnitudes, 44100, {256, 128, 256}, -3), std::invalid_argument);
  EXPECT_THROW(frameDistances(magnitudes, 44100, {256, 128, 512}, 8), std::invalid_argument);
  EXPECT_EQ(frameDistances(magnitudes, 44100, {256, 128, 256}, 8).rows(), 4);
}

} // namespace
} // namespace veltra::algorithm
