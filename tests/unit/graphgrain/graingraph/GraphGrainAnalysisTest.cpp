// The analysis of a source into a model: transient barriers found where the
// sound changes, clusters that the walk does not cross, and the refusals.
#include "clients/graphgrain/GraphGrainModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

namespace veltra::client::graphgrain::testing {
namespace {

using algorithm::RealVector;

constexpr int kRate = 8000;
constexpr double kTwoPi = 6.283185307179586;

// Sections of `sectionLength` samples, alternately a sine at `frequencies[i]`
// and white noise, so that the sound changes abruptly at every border.
RealVector sectionedSource(const std::vector<double>& frequencies, Index sectionLength, bool withNoise) {
  std::mt19937 engine(5);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  RealVector samples(static_cast<Index>(frequencies.size()) * sectionLength * (withNoise ? 2 : 1));
  Index n = 0;
  for (double f : frequencies) {
    for (Index i = 0; i < sectionLength; ++i, ++n) samples[n] = 0.5 * std::sin(kTwoPi * f * double(n) / kRate);
    if (withNoise)
      for (Index i = 0; i < sectionLength; ++i, ++n) samples[n] = 0.5 * noise(engine);
  }
  return samples;
}

algorithm::ConstRealView viewOf(const RealVector& v) { return {v.data(), v.size(), Eigen::InnerStride<>(1)}; }

// The exact distances of a model as a dense matrix.
RealMatrix denseDistances(const GraphGrainModel& model) {
  const Index T = model.frameCount();
  RealMatrix d(T, T);
  for (Index j = 0; j < T; ++j)
    for (Index i = 0; i < T; ++i) d(i, j) = model.distance(i, j);
  return d;
}

// Frames barred around the novelty peaks of `d`, written out plainly: the
// median of the last five successive-frame distances (five zeros before the
// first), peaks strictly above both neighbours and 0.1, frames p-2 .. p+2
// clipped to 0 .. T-2.
std::vector<bool> literalBarrier(const RealMatrix& d) {
  const Index T = d.rows();
  std::vector<double> history(5, 0.0), novelty;
  for (Index t = 0; t + 1 < T; ++t) {
    history.erase(history.begin());
    history.push_back(d(t, t + 1));
    std::vector<double> sorted = history;
    std::sort(sorted.begin(), sorted.end());
    novelty.push_back(d(t, t + 1) - sorted[2]);
  }
  std::vector<bool> barred(static_cast<std::size_t>(T), false);
  for (std::size_t i = 1; i + 1 < novelty.size(); ++i) {
    if (novelty[i] > novelty[i - 1] && novelty[i] > novelty[i + 1] && novelty[i] > 0.1) {
      const auto p = static_cast<Index>(i);
      for (Index t = std::max<Index>(p - 2, 0); t < std::min<Index>(p + 3, T - 1); ++t)
        barred[static_cast<std::size_t>(t)] = true;
    }
  }
  return barred;
}

TEST(GraphGrainAnalysis, BarsTheFramesAroundEverySuddenChange) {
  const RealVector source = sectionedSource({300.0, 1200.0, 500.0}, 2048, true);
  GraphGrainModel model(1);
  model.build(viewOf(source), kRate, {256, 128, 256}, 40, 0.3, 1);
  ASSERT_TRUE(model.analysed());
  const Index T = model.frameCount();
  EXPECT_EQ(T, source.size() / 128 + 1);
  EXPECT_EQ(model.binCount(), 129);

  const std::vector<bool> expected = literalBarrier(denseDistances(model));
  Index barredCount = 0;
  for (Index t = 0; t < T; ++t) {
    EXPECT_EQ(model.barred(t), expected[static_cast<std::size_t>(t)]) << "frame " << t;
    barredCount += model.barred(t);
  }
  // Five borders between sections, each barring up to five frames.
  EXPECT_GE(barredCount, 10);
  EXPECT_LE(barredCount, 30);
  const algorithm::FloatMatrix rounded = model.floatDistances();
  for (Index t = 0; t < T; ++t) {
    EXPECT_EQ(model.distance(t, t), 0.0);
    EXPECT_EQ(rounded(t, t), 0.0f);
    EXPECT_EQ(model.labels()[static_cast<std::size_t>(t)], 0); // one cluster
    EXPECT_EQ(model.adjacency(t, t), model.barred(t) ? 0.0 : 1.0);
  }
  // Spectra and magnitudes belong together.
  std::vector<std::complex<double>> bins(static_cast<std::size_t>(model.binCount()));
  for (Index t = 0; t < T; t += 7) {
    model.frameSpectrum(t, bins.data());
    const double* magnitudes = model.frameMagnitudes(t);
    for (std::size_t k = 0; k < bins.size(); ++k) EXPECT_NEAR(magnitudes[k], std::abs(bins[k]), 1e-12);
  }
}

TEST(GraphGrainAnalysis, TheWalkStaysInsideTheClusterOfItsStart) {
  // Two sounds, each long enough for clusters of well over ten frames.
  const RealVector source = sectionedSource({400.0, 2500.0}, 4096, false);
  GraphGrainModel model(3);
  model.build(viewOf(source), kRate, {256, 128, 256}, 40, 0.3, 2);
  ASSERT_TRUE(model.analysed());
  const auto& labels = model.labels();
  EXPECT_EQ(*std::min_element(labels.begin(), labels.end()), 0);
  EXPECT_EQ(*std::max_element(labels.begin(), labels.end()), 1);

  for (const double start : {0.2, 0.8}) {
    std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(model.binCount()));
    std::array<double, 2> report{};
    const std::int64_t label = model.step(spectrum.data(), start, 0.3, 3, 0.5, 0, report);
    for (int h = 0; h < 400; ++h) {
      const Index before = model.currentFrame();
      model.step(spectrum.data(), start, 0.3, 3, 0.5, 0, report);
      // Only the hand-over to frame 0 may leave the cluster.
      if (model.currentFrame() != 0) {
        ASSERT_EQ(report[1], double(label)) << "from " << before;
      }
    }
  }
}

TEST(GraphGrainAnalysis, ASourceShorterThanOneHopIsOneFrameWithAnEdgeToItself) {
  const RealVector source = sectionedSource({440.0}, 100, false);
  GraphGrainModel model(1);
  model.build(viewOf(source), kRate, {1024, 512, 1024}, 64, 0.3, 1);
  ASSERT_EQ(model.frameCount(), 1);
  EXPECT_EQ(model.adjacency(0, 0), 1.0);
  std::vector<std::complex<double>> spectrum(513);
  std::array<double, 2> report{-1, -1};
  for (int h = 0; h < 3; ++h) {
    model.step(spectrum.data(), 0.5, 0.3, 100, 0.1, 0, report);
    EXPECT_EQ(report[0], 0.0);
    EXPECT_EQ(report[1], 0.0);
  }
}

TEST(GraphGrainAnalysis, RefusalsLeaveTheModelEmpty) {
  const RealVector shortSource = sectionedSource({440.0}, 21 * 128 + 50, false); // 22 frames
  struct Case {
    const char* what;
    Index numBands;
    Index nClusters;
  };
  const Case cases[] = {{"10 clusters of 22 frames", 40, 10}, {"automatic count of 22 frames", 40, 0},
                        {"negative band count", -1, 1}};
  for (const Case& c : cases) {
    GraphGrainModel model(1);
    EXPECT_THROW(model.build(viewOf(shortSource), kRate, {256, 128, 256}, c.numBands, 0.3, c.nClusters),
                 std::invalid_argument)
        << c.what;
    EXPECT_FALSE(model.analysed()) << c.what;
  }
  // 23 frames are enough for 10 clusters.
  const RealVector enough = sectionedSource({440.0}, 22 * 128, false);
  GraphGrainModel model(1);
  model.build(viewOf(enough), kRate, {256, 128, 256}, 40, 0.3, 10);
  EXPECT_EQ(model.frameCount(), 23);
  EXPECT_TRUE(model.analysed());
}

} // namespace
} // namespace veltra::client::graphgrain::testing
