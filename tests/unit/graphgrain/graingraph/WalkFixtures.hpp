#pragma once
// Hand-made analyses for the walk tests: random symmetric distances on a coarse
// grid (so that ties occur), random labels, change frames where the novelty
// peaks could lie, and a spectrogram whose magnitudes stay within [0.5, 1.5]
// (so that RTPGHI integrates every bin and its output does not depend on the
// random starting phases).
#include "clients/graphgrain/GraphGrainModel.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace veltra::client::graphgrain::testing {

struct WalkData {
  Index W = 8, H = 2, F = 8;
  ComplexRowMatrix spectrogram;
  RealRowMatrix magnitudes;
  RealMatrix distances;
  std::vector<std::int64_t> labels;
  std::vector<Index> changeFrames;
};

inline WalkData randomWalkData(Index T, int labelCount, int changeCount, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  WalkData data;
  const Index B = data.F / 2 + 1;
  data.spectrogram.resize(T, B);
  data.magnitudes.resize(T, B);
  for (Index t = 0; t < T; ++t)
    for (Index k = 0; k < B; ++k) {
      const double magnitude = 0.5 + unit(engine);
      data.spectrogram(t, k) = std::polar(magnitude, 6.283185307179586 * unit(engine));
      data.magnitudes(t, k) = std::abs(data.spectrogram(t, k));
    }
  data.distances = RealMatrix::Zero(T, T);
  for (Index j = 0; j < T; ++j)
    for (Index i = j + 1; i < T; ++i) {
      const double d = 0.05 * std::floor(unit(engine) * 12.0); // 0 .. 0.55, many ties
      data.distances(i, j) = d;
      data.distances(j, i) = d;
    }
  data.labels.resize(static_cast<std::size_t>(T));
  for (auto& label : data.labels) label = static_cast<std::int64_t>(engine() % static_cast<unsigned>(labelCount));
  for (int c = 0; c < changeCount && T >= 4; ++c) data.changeFrames.push_back(1 + Index(engine() % (T - 3)));
  std::sort(data.changeFrames.begin(), data.changeFrames.end());
  data.changeFrames.erase(std::unique(data.changeFrames.begin(), data.changeFrames.end()), data.changeFrames.end());
  return data;
}

inline GraphGrainModel modelOf(const WalkData& data, double threshold, std::uint32_t seed) {
  GraphGrainModel model(seed);
  model.assemble(data.spectrogram, data.magnitudes, data.distances, {data.W, data.H, data.F}, threshold,
                 data.labels, barrierFlags(data.changeFrames, data.distances.rows()));
  return model;
}

// A small model from a full distance matrix, given row by row; every frame has
// label 0 unless `labels` says otherwise, none is barred unless `barred` says so.
inline GraphGrainModel smallModel(std::initializer_list<std::initializer_list<double>> rows, double threshold,
                                  std::vector<std::int64_t> labels = {}, std::vector<std::uint8_t> barred = {},
                                  std::uint32_t seed = 1) {
  const auto T = static_cast<Index>(rows.size());
  WalkData data = randomWalkData(T, 1, 0, seed);
  Index i = 0;
  for (const auto& row : rows) {
    Index j = 0;
    for (double d : row) data.distances(i, j++) = d;
    ++i;
  }
  if (labels.empty()) labels.assign(static_cast<std::size_t>(T), 0);
  if (barred.empty()) barred.assign(static_cast<std::size_t>(T), 0);
  GraphGrainModel model(seed);
  model.assemble(data.spectrogram, data.magnitudes, data.distances, {data.W, data.H, data.F}, threshold,
                 std::move(labels), std::move(barred));
  return model;
}

// The parameters of one hop.
struct HopParameters {
  double start = 0.0;
  double threshold = 0.3;
  Index forgetfulness = 100;
  double randomness = 0.0;
  Index phase = 0;
};

// Hop-by-hop parameter changes: every parameter changes now and then, among
// values that include the edge values (threshold 0, randomness 0 and 1,
// forgetfulness 0 and 1).
class ParameterSchedule {
public:
  ParameterSchedule(Index frames, std::uint32_t seed) : mFrames(frames), mEngine(seed) {}

  const HopParameters& next() {
    if (chance(0.03)) {
      const double starts[] = {0.0, 1.0, 0.5, unit(), double(mEngine() % mFrames) / double(mFrames - 1)};
      mCurrent.start = starts[mEngine() % 5];
    }
    if (chance(0.04)) {
      const double thresholds[] = {0.0, 0.05, 0.1, 0.2, 0.3, 0.45, 1.0, 0.3 * unit()};
      mCurrent.threshold = thresholds[mEngine() % 8];
    }
    if (chance(0.04)) {
      const Index forgets[] = {0, 1, 2, 3, 5, 8, 100};
      mCurrent.forgetfulness = forgets[mEngine() % 7];
    }
    if (chance(0.05)) {
      const double shares[] = {0.0, 0.1, 0.25, 0.5, 0.75, 1.0, unit()};
      mCurrent.randomness = shares[mEngine() % 7];
    }
    if (chance(0.02)) mCurrent.phase = 1 - mCurrent.phase;
    return mCurrent;
  }

private:
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(mEngine); }
  bool chance(double p) { return unit() < p; }

  Index mFrames = 1;
  std::mt19937 mEngine;
  HopParameters mCurrent{};
};

} // namespace veltra::client::graphgrain::testing
