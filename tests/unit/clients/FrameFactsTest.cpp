// The facts the frames and loops commands report, against the models' own
// answers pair by pair (the edges a walk would see, the minima, the labels,
// the loop playback would pick) on analysed sources, with thresholds placed
// exactly on distances the models store, where a float alone decides wrongly.
#include "clients/graphgrain/GrainFrameFacts.hpp"
#include "clients/graphloop/LoopFrameFacts.hpp"
#include "clients/graphplay/PlayFrameFacts.hpp"

#include "algorithm/Parallel.hpp"
#include "tests/unit/support/TestSignals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace veltra::client {
namespace {

using algorithm::ConstRealView;
using algorithm::Index;
using algorithm::RealVector;

constexpr int kRate = 44100;

// Three pitches in turn over the partials tone: frames alike within a
// section, unlike across, with sudden changes between.
RealVector sectionedSource(Index sectionLength) {
  const std::vector<float> tone = test::partialsTone(6 * sectionLength);
  RealVector source(static_cast<Index>(tone.size()));
  const double pitches[3] = {300.0, 1200.0, 500.0};
  for (Index i = 0; i < source.size(); ++i) {
    const double f = pitches[(i / sectionLength) % 3];
    source[i] = 0.5 * tone[static_cast<std::size_t>(i)] + 0.3 * std::sin(2.0 * M_PI * f * i / kRate);
  }
  return source;
}

ConstRealView viewOf(const RealVector& v) { return ConstRealView(v.data(), v.size(), Eigen::InnerStride<>(1)); }

// Thresholds worth asking: none, the models' default, and distances the
// model holds (a frame's nearest neighbour and one a little farther), where
// `d < t` turns on the exact double.
template <class Distance>
std::vector<double> thresholdsFor(Index frames, Distance distance) {
  return {0.0, 0.3, distance(1, 2), distance(0, frames / 2), std::numeric_limits<double>::quiet_NaN()};
}

TEST(PlayFrameFacts, EdgesAndNearestDistanceAreTheModelsOwn) {
  const RealVector source = sectionedSource(4096);
  graphplay::GraphPlayModel model(7);
  model.build(viewOf(source), kRate, {512, 256, 512}, 40, 0.3);
  ASSERT_TRUE(model.analysed());
  const Index T = model.frameCount();
  for (const double t : thresholdsFor(T, [&](Index i, Index j) { return model.distance(i, j); })) {
    FactTable table;
    graphplay::playFrameFacts(model, t, table);
    ASSERT_EQ(table.shape(), (TableShape{T, graphplay::kPlayFrameColumns}));
    for (Index j = 0; j < T; ++j) {
      Index edges = 0;
      double nearest = std::numeric_limits<double>::infinity();
      for (Index i = 0; i < T; ++i) {
        edges += model.distance(i, j) < t ? 1 : 0; // the exact doubles
        if (i != j) nearest = std::min(nearest, model.distance(i, j));
      }
      EXPECT_EQ(table.at(j, 0), static_cast<float>(edges)) << "frame " << j << " at threshold " << t;
      EXPECT_EQ(table.at(j, 1), static_cast<float>(nearest)) << "frame " << j;
    }
  }
}

TEST(PlayFrameFacts, AreTheSameOnAnyNumberOfThreads) {
  const RealVector source = sectionedSource(4096);
  graphplay::GraphPlayModel model(7);
  model.build(viewOf(source), kRate, {512, 128, 512}, 40, 0.3);
  std::vector<std::vector<float>> tables;
  for (const int threads : {1, 2, 7}) {
    algorithm::setAnalysisThreadCount(threads);
    FactTable table;
    graphplay::playFrameFacts(model, 0.3, table);
    tables.push_back(table.values());
  }
  algorithm::setAnalysisThreadCount(0);
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_EQ(tables[0], tables[2]);
}

TEST(GrainFrameFacts, LabelsBarsAndEdgesAreTheModelsOwn) {
  const RealVector source = sectionedSource(4096);
  graphgrain::GraphGrainModel model(3);
  model.build(viewOf(source), kRate, {512, 256, 512}, 40, 0.3, 3);
  ASSERT_TRUE(model.analysed());
  const Index T = model.frameCount();
  Index barred = 0;
  for (Index j = 0; j < T; ++j) barred += model.barred(j) ? 1 : 0;
  ASSERT_GT(barred, 0) << "the source should have sudden changes";

  // At the model's own threshold, the adjacency the walk uses.
  FactTable own;
  graphgrain::grainFrameFacts(model, model.activeThreshold(), own);
  for (Index j = 0; j < T; ++j) {
    double edges = 0.0;
    for (Index i = 0; i < T; ++i) edges += model.adjacency(i, j);
    EXPECT_EQ(own.at(j, 0), static_cast<float>(model.labels()[static_cast<std::size_t>(j)]));
    EXPECT_EQ(own.at(j, 1), model.barred(j) ? 1.0f : 0.0f);
    EXPECT_EQ(own.at(j, 2), static_cast<float>(edges)) << "frame " << j;
  }
  // At other thresholds, the same rule from the exact distances.
  for (const double t : thresholdsFor(T, [&](Index i, Index j) { return model.distance(i, j); })) {
    FactTable table;
    graphgrain::grainFrameFacts(model, t, table);
    for (Index j = 0; j < T; ++j) {
      Index edges = 0;
      for (Index i = 0; i < T; ++i) edges += model.transitionMask(i, j) > 0.0 && model.distance(i, j) < t ? 1 : 0;
      EXPECT_EQ(table.at(j, 2), static_cast<float>(edges)) << "frame " << j << " at threshold " << t;
    }
  }
}

TEST(LoopFrameFacts, MarksCountsAndNearestLoopsAreTheModelsOwn) {
  // A hand-made matrix: every 4th frame alike, so that loops are many.
  const Index T = 61;
  algorithm::RealMatrix distances = algorithm::RealMatrix::Constant(T, T, 0.5);
  for (Index i = 0; i < T; ++i)
    for (Index j = 0; j < T; ++j)
      if (i != j && (i - j) % 4 == 0) distances(i, j) = 0.01 + 0.001 * static_cast<double>(std::abs(i - j));
  distances.diagonal().setZero();
  algorithm::ComplexRowMatrix spectrogram = algorithm::ComplexRowMatrix::Zero(T, 5);
  graphloop::LoopModel model = graphloop::LoopModel::build(spectrogram, distances, {1024, 512, 1024}, 0.05, false);
  ASSERT_TRUE(model.analysed());
  ASSERT_GT(model.candidateCount(), 10);

  FactTable frames;
  graphloop::loopFrameFacts(model, frames);
  ASSERT_EQ(frames.shape(), (TableShape{T, graphloop::kLoopFrameColumns}));
  std::vector<Index> starting(static_cast<std::size_t>(T), 0);
  for (Index row = 0; row < model.candidates().rows(); ++row) ++starting[model.candidates()(row, 0)];
  double total = 0.0;
  for (Index t = 0; t < T; ++t) {
    EXPECT_EQ(frames.at(t, 0), model.boundaryMarks()[static_cast<std::size_t>(t)] != 0 ? 1.0f : 0.0f);
    EXPECT_EQ(frames.at(t, 1), static_cast<float>(starting[static_cast<std::size_t>(t)])) << "frame " << t;
    total += frames.at(t, 1);
  }
  EXPECT_EQ(total, static_cast<double>(model.candidateCount()));

  struct Case {
    double start, end;
    Index count;
  };
  for (const Case& c : {Case{0.2, 0.6, 5}, Case{0.0, 1.0, 1}, Case{0.9, 0.1, 3},
                        Case{0.5, 0.5, model.candidateCount() + 4}}) {
    FactTable loops;
    graphloop::nearestLoops(model, c.count, c.start, c.end, loops);
    ASSERT_EQ(loops.shape(), (TableShape{c.count, graphloop::kLoopColumns}));
    const double s = std::lrint(static_cast<double>(T) * c.start), e = std::lrint(static_cast<double>(T) * c.end);
    // Every candidate's distance from the request, nearest first.
    std::vector<double> all;
    for (Index row = 0; row < model.candidates().rows(); ++row)
      all.push_back(std::hypot(model.candidates()(row, 0) - s, model.candidates()(row, 1) - e));
    std::sort(all.begin(), all.end());
    for (Index k = 0; k < c.count; ++k) {
      if (k >= static_cast<Index>(all.size())) {
        EXPECT_EQ(loops.at(k, 0), -1.0f);
        EXPECT_EQ(loops.at(k, 2), -1.0f);
        continue;
      }
      EXPECT_FLOAT_EQ(loops.at(k, 2), static_cast<float>(all[static_cast<std::size_t>(k)])) << "row " << k;
      EXPECT_FLOAT_EQ(loops.at(k, 2), static_cast<float>(std::hypot(loops.at(k, 0) - s, loops.at(k, 1) - e)));
    }
    // The loop playback takes for the same request is among the nearest
    // (the tree orders equally near ones as a k-nearest query meets them).
    graphloop::LoopModel playing = model;
    std::vector<std::complex<double>> bins(5);
    playing.nextFrame(c.start, c.end, bins.data(), 5);
    bool listed = false;
    for (Index k = 0; k < c.count && loops.at(k, 2) == loops.at(0, 2); ++k) {
      listed = listed || (loops.at(k, 0) == static_cast<float>(playing.loopPoints()[0]) &&
                          loops.at(k, 1) == static_cast<float>(playing.loopPoints()[1]));
    }
    EXPECT_TRUE(listed) << "the loop played, " << playing.loopPoints()[0] << " to " << playing.loopPoints()[1];
  }
}

} // namespace
} // namespace veltra::client
