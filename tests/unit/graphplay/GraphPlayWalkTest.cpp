#include "clients/graphplay/GraphPlayModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/FloatDistances.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "tests/reference/LiteralPlayWalk.hpp"
#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/TestSignals.hpp"

namespace veltra::client::graphplay {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using reference::LiteralPlayWalk;

// A symmetric matrix with a zero diagonal whose entries come from a few
// levels (so that thresholds can equal entries exactly), with some entries not
// a number and a few negative ones.
RealMatrix randomDistances(Index frames, std::mt19937& random) {
  RealMatrix d = RealMatrix::Zero(frames, frames);
  std::uniform_int_distribution<int> level(1, 16);
  std::uniform_real_distribution<double> unit;
  for (Index i = 0; i < frames; ++i) {
    for (Index j = i + 1; j < frames; ++j) {
      const double p = unit(random);
      const double value = p < 0.02 ? kNaN : p < 0.03 ? -0.05 : 0.05 * level(random);
      d(i, j) = value;
      d(j, i) = value;
    }
  }
  return d;
}

ComplexRowMatrix spectrogramFor(Index frames, Index bins) {
  ComplexRowMatrix s(frames, bins);
  for (Index t = 0; t < frames; ++t) {
    for (Index k = 0; k < bins; ++k) s(t, k) = {static_cast<double>(t), static_cast<double>(k)};
  }
  return s;
}

constexpr SpectralSettings kSettings{8, 4, 8}; // 5 bins

GraphPlayModel modelFor(const RealMatrix& distances, double threshold, std::uint32_t seed) {
  GraphPlayModel model(seed);
  model.build(spectrogramFor(distances.rows(), 5), distances, kSettings, threshold);
  return model;
}

// Changes the controls now and then, as a user turning knobs would.
struct KnobTurner {
  explicit KnobTurner(std::uint32_t seed, const RealMatrix& d) : random(seed), distances(d) {}

  void turn(WalkControls& w) {
    const Index frames = distances.rows();
    if (chance(0.02)) w.start = unit(random);
    if (chance(0.05)) {
      switch (pick(6)) {
        case 0: w.threshold = 0.0; break;
        case 1: w.threshold = kNaN; break;
        case 2: w.threshold = unit(random); break;
        case 3: w.threshold = 0.3; break;
        default: { // exactly one of the entries: strictness matters
          const Index i = pick(frames), j = pick(frames);
          w.threshold = distances(i, j);
        }
      }
    }
    const Index durations[] = {0, 1, 2, 3, 5, 10};
    const Index gaps[] = {-1, 0, 1, 2, 5, 10, frames};
    const Index forgets[] = {-3, 0, 1, 2, 5, 30, 200, 2000};
    if (chance(0.03)) w.minDur = durations[pick(6)];
    if (chance(0.03)) w.minDist = gaps[pick(7)];
    if (chance(0.03)) w.forget = forgets[pick(8)];
  }

  bool chance(double p) { return unit(random) < p; }
  Index pick(Index n) { return std::uniform_int_distribution<Index>(0, n - 1)(random); }

  std::mt19937 random;
  std::uniform_real_distribution<double> unit;
  const RealMatrix& distances;
};

TEST(GraphPlayWalk, PlaysTheSameFramesAsThePlainWalk) {
  const Index sizes[] = {1, 2, 5, 17, 60};
  const std::uint32_t seeds[] = {1, 77, 4242, 900001};
  Index jumps = 0, fallbacks = 0, edgeless = 0, barringChanges = 0;
  for (const Index frames : sizes) {
    for (const std::uint32_t seed : seeds) {
      std::mt19937 random(seed * 31 + static_cast<std::uint32_t>(frames));
      const RealMatrix distances = randomDistances(frames, random);
      GraphPlayModel model = modelFor(distances, 0.3, seed);
      LiteralPlayWalk literal(distances, 0.3, seed);
      // Same walk without bars: tells whether the bars changed anything.
      LiteralPlayWalk unbarred(distances, 0.3, seed);
      KnobTurner knobs(seed + 1, distances);
      WalkControls controls{0.0, 0.3, 3, 2, 30};
      bool diverged = false;
      for (int hop = 0; hop < 4000; ++hop) {
        knobs.turn(controls);
        const Index expected = literal.step(controls);
        ASSERT_EQ(model.advance(controls), expected)
            << "T " << frames << " seed " << seed << " hop " << hop;
        ASSERT_EQ(model.currentFrame(), expected);
        WalkControls noBars = controls;
        noBars.forget = 1;
        if (!diverged && unbarred.step(noBars) != expected) diverged = true;
      }
      jumps += literal.jumps;
      fallbacks += literal.fallbacks;
      edgeless += literal.edgeless;
      barringChanges += diverged ? 1 : 0;
    }
  }
  // The runs went through every branch of the walk.
  EXPECT_GT(jumps, 1000);
  EXPECT_GT(fallbacks, 50);
  EXPECT_GT(edgeless, 50);
  EXPECT_GT(barringChanges, 5);
}

// All frames alike: every distance 0.1 off the diagonal.
RealMatrix alike(Index frames) {
  RealMatrix d = RealMatrix::Constant(frames, frames, 0.1);
  d.diagonal().setZero();
  return d;
}

// No frame like another: every distance 0.5 off the diagonal.
RealMatrix unlike(Index frames) {
  RealMatrix d = RealMatrix::Constant(frames, frames, 0.5);
  d.diagonal().setZero();
  return d;
}

std::vector<Index> play(GraphPlayModel& model, const WalkControls& w, int hops) {
  std::vector<Index> frames;
  for (int i = 0; i < hops; ++i) frames.push_back(model.advance(w));
  return frames;
}

TEST(GraphPlayWalk, StartsAtTheRoundedFractionOfTheFrames) {
  struct Case {
    double start;
    Index frame;
  };
  // Halves go to the even neighbour: 12.5 -> 12, 37.5 -> 38.
  const Case cases[] = {{0.125, 12}, {0.375, 38}, {0.0, 0}, {1.0, 100}, {0.5, 50}, {0.7, 70}};
  for (const Case& c : cases) {
    GraphPlayModel model = modelFor(alike(101), 0.3, 3);
    EXPECT_EQ(model.advance({c.start, 0.3, 10, 10, 1}), c.frame) << c.start;
  }
}

TEST(GraphPlayWalk, SingleFramePlaysFrameZeroForever) {
  const double thresholds[] = {0.3, 0.0, kNaN};
  const Index durations[] = {0, 1, 10};
  for (const double threshold : thresholds) {
    for (const Index minDur : durations) {
      GraphPlayModel model = modelFor(RealMatrix::Zero(1, 1), threshold, 5);
      const auto frames = play(model, {0.6, threshold, minDur, 1, 30}, 300);
      EXPECT_EQ(std::count(frames.begin(), frames.end(), 0), 300) << threshold << " " << minDur;
    }
  }
}

TEST(GraphPlayWalk, RunsMinDurFramesThenJumpsFarEnough) {
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    GraphPlayModel model = modelFor(alike(100), 0.3, seed);
    const WalkControls w{40.0 / 99.0, 0.3, 10, 10, 1};
    const auto frames = play(model, w, 1 + 11 * 6);
    for (Index i = 0; i <= 10; ++i) ASSERT_EQ(frames[i], 40 + i);
    // Every later run: a jump more than 10 frames away, then 10 consecutive frames.
    for (std::size_t run = 11; run + 11 <= frames.size(); run += 11) {
      EXPECT_GT(std::abs(frames[run] - frames[run - 1]), 10) << "seed " << seed;
      for (Index i = 1; i <= 10; ++i) EXPECT_EQ(frames[run + i], (frames[run] + i) % 100);
    }
  }
}

TEST(GraphPlayWalk, NeverLandsWithinMinDistEvenOnTheMostSimilarFrame) {
  // Frames up to 8 apart are nearly identical; all pairs are joined.
  RealMatrix d(60, 60);
  for (Index i = 0; i < 60; ++i) {
    for (Index j = 0; j < 60; ++j) d(i, j) = i == j ? 0.0 : std::abs(i - j) <= 8 ? 0.01 : 0.2;
  }
  GraphPlayModel model = modelFor(d, 0.3, 11);
  const WalkControls w{0.0, 0.3, 0, 10, 1};
  Index previous = model.advance(w);
  Index closest = 60;
  for (int hop = 0; hop < 5000; ++hop) {
    const Index next = model.advance(w);
    closest = std::min(closest, std::abs(next - previous));
    previous = next;
  }
  EXPECT_EQ(closest, 11);
}

TEST(GraphPlayWalk, JumpsWithoutTargetGoToFrameZeroOrOne) {
  struct Case {
    Index startFrame, minDur;
    std::vector<Index> frames;
  };
  const Case cases[] = {
      {10, 2, {10, 11, 12, 0, 1, 2, 0, 1, 2, 0}},
      {10, 0, {10, 0, 1, 0, 1, 0, 1}},
      {0, 1, {0, 1, 0, 1, 0, 1}},
      {19, 1, {19, 0, 1, 2, 0, 1, 0, 1}}, // the fallback from 0 starts a run at 1
  };
  for (const Case& c : cases) {
    GraphPlayModel model = modelFor(unlike(20), 0.3, 1);
    const WalkControls w{static_cast<double>(c.startFrame) / 19.0, 0.3, c.minDur, 1, 1};
    EXPECT_EQ(play(model, w, static_cast<int>(c.frames.size())), c.frames) << c.startFrame;
  }
}

TEST(GraphPlayWalk, WithoutEdgesPlaysOnFrameByFrame) {
  // Threshold 0 or not a number at the restart: start at s and move on.
  for (const double threshold : {0.0, kNaN}) {
    GraphPlayModel model = modelFor(alike(20), 0.3, 1);
    const auto frames = play(model, {5.0 / 19.0, threshold, 2, 1, 1}, 20);
    for (Index i = 0; i < 20; ++i) EXPECT_EQ(frames[i], (5 + i) % 20) << threshold;
  }
  // Threshold dropped to 0 after the restart: every hop past the run tries to
  // jump and moves on instead, drawing nothing from the engine.
  GraphPlayModel model = modelFor(alike(20), 0.3, 1);
  GraphPlayModel twin = modelFor(alike(20), 0.3, 1);
  WalkControls w{5.0 / 19.0, 0.3, 2, 1, 1};
  model.advance(w);
  w.threshold = 0.0;
  const auto frames = play(model, w, 30);
  for (Index i = 0; i < 30; ++i) EXPECT_EQ(frames[i], (6 + i) % 20);
  // Back at 0.3 the next jump is the one an untouched engine makes.
  w.threshold = 0.3;
  w.start = 0.0;
  model.advance(w);
  twin.advance(w);
  EXPECT_EQ(play(model, w, 40), play(twin, w, 40));
}

TEST(GraphPlayWalk, AlikeFramesAreChosenUniformly) {
  const Index frames = 30;
  const Index minDist = 5;
  GraphPlayModel model = modelFor(alike(frames), 0.3, 2718);
  const WalkControls w{0.0, 0.3, 0, minDist, 1};
  std::vector<std::vector<double>> counts(frames, std::vector<double>(frames, 0.0));
  Index previous = model.advance(w);
  for (int hop = 0; hop < 200000; ++hop) {
    const Index next = model.advance(w);
    ASSERT_GT(std::abs(next - previous), minDist);
    counts[previous][next] += 1.0;
    previous = next;
  }
  // Chi-square of the targets of each frame against equal chances.
  double chiSquare = 0.0;
  double freedom = 0.0;
  for (Index from = 0; from < frames; ++from) {
    double total = 0.0, candidates = 0.0;
    for (Index to = 0; to < frames; ++to) {
      if (std::abs(to - from) > minDist) {
        total += counts[from][to];
        candidates += 1.0;
      }
    }
    const double expected = total / candidates;
    for (Index to = 0; to < frames; ++to) {
      if (std::abs(to - from) > minDist) {
        chiSquare += (counts[from][to] - expected) * (counts[from][to] - expected) / expected;
      }
    }
    freedom += candidates - 1.0;
  }
  EXPECT_LT(std::abs(chiSquare - freedom), 6.0 * std::sqrt(2.0 * freedom))
      << "chi-square " << chiSquare << " with " << freedom << " degrees of freedom";
}

TEST(GraphPlayWalk, HopsNeverAllocate) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  std::mt19937 random(12);
  const RealMatrix distances = randomDistances(60, random);
  GraphPlayModel model = modelFor(distances, 0.3, 12);
  KnobTurner knobs(13, distances);
  WalkControls controls{0.5, 0.3, 0, 1, 50};
  ComplexRowMatrix frame(1, 5);
  std::vector<WalkControls> turns(20000);
  for (WalkControls& turn : turns) {
    knobs.turn(controls);
    turn = controls;
  }
  const std::int64_t before = veltra::test::allocationCount();
  for (const WalkControls& turn : turns) {
    model.advance(turn);
    model.fillSpectrum(frame);
  }
  EXPECT_EQ(veltra::test::allocationCount() - before, 0);
}

TEST(GraphPlayWalk, ACopyWalksOnExactlyLikeTheOriginal) {
  std::mt19937 random(8);
  GraphPlayModel model = modelFor(randomDistances(40, random), 0.3, 8);
  const WalkControls w{0.2, 0.4, 1, 2, 40};
  play(model, w, 500);
  GraphPlayModel copy = model;
  EXPECT_EQ(play(copy, w, 2000), play(model, w, 2000));
}

TEST(GraphPlayModel, BuildFromMatricesChecksShapesAndCompletesTheMatrix) {
  GraphPlayModel model(1);
  EXPECT_FALSE(model.analysed());
  EXPECT_EQ(model.advance({}), 0);
  EXPECT_THROW(model.build(spectrogramFor(3, 5), RealMatrix::Zero(3, 4), kSettings, 0.3),
               std::invalid_argument);
  EXPECT_THROW(model.build(spectrogramFor(3, 4), RealMatrix::Zero(3, 3), kSettings, 0.3),
               std::invalid_argument);
  EXPECT_THROW(model.build(spectrogramFor(2, 5), RealMatrix::Zero(3, 3), kSettings, 0.3),
               std::invalid_argument);
  EXPECT_THROW(model.build(spectrogramFor(0, 5), RealMatrix::Zero(0, 0), kSettings, 0.3),
               std::invalid_argument);
  EXPECT_FALSE(model.analysed());

  RealMatrix d(3, 3);
  d << 0.7, 0.1, 0.2, //
      0.9, 0.7, 0.3,  //
      0.9, 0.9, 0.7;
  model.build(spectrogramFor(3, 5), d, kSettings, 0.25);
  ASSERT_TRUE(model.analysed());
  RealMatrix expected(3, 3);
  expected << 0.0, 0.1, 0.2, //
      0.1, 0.0, 0.3,         //
      0.2, 0.3, 0.0;
  const FloatMatrix rounded = model.distances();
  for (Index i = 0; i < 3; ++i) {
    for (Index j = 0; j < 3; ++j) {
      EXPECT_EQ(model.distance(i, j), expected(i, j)) << i << " " << j;
      EXPECT_EQ(rounded(i, j), algorithm::roundDownToFloat(expected(i, j))) << i << " " << j;
    }
  }
  EXPECT_EQ(model.frameCount(), 3);
  EXPECT_EQ(model.binCount(), 5);
  EXPECT_EQ(model.lastStartFrame(), -1);
  EXPECT_EQ(model.activeThreshold(), 0.25);

  // A failed rebuild leaves the analysed model as it was.
  EXPECT_THROW(model.build(spectrogramFor(2, 5), RealMatrix::Zero(3, 3), kSettings, 0.3),
               std::invalid_argument);
  EXPECT_EQ(model.frameCount(), 3);
  EXPECT_EQ(model.distance(1, 2), 0.3);
}

TEST(GraphPlayModel, FillsTheSpectrumOfTheCurrentFrame) {
  GraphPlayModel model = modelFor(unlike(6), 0.3, 1);
  ComplexRowMatrix frame = ComplexRowMatrix::Constant(1, 5, {9.0, 9.0});
  model.fillSpectrum(frame);
  EXPECT_EQ(frame, spectrogramFor(6, 5).row(0)) << "frame 0 before the first hop";
  EXPECT_EQ(model.advance({0.6, 0.3, 10, 1, 1}), 3);
  model.fillSpectrum(frame);
  EXPECT_EQ(frame, spectrogramFor(6, 5).row(3));
  // A wider frame gets zeros past the model's bins.
  ComplexRowMatrix wide = ComplexRowMatrix::Constant(1, 7, {9.0, 9.0});
  model.fillSpectrum(wide);
  EXPECT_EQ(wide.leftCols(5), spectrogramFor(6, 5).row(3));
  EXPECT_EQ(wide(0, 5), std::complex<double>(0.0, 0.0));
  EXPECT_EQ(wide(0, 6), std::complex<double>(0.0, 0.0));
  // A model not analysed gives silence.
  GraphPlayModel empty(1);
  empty.fillSpectrum(frame);
  EXPECT_TRUE(frame.isZero());
}

// An analysed model (floats, exact distances on demand, spectra made per hop)
// beside the plain walk over the double matrix and the stored spectrogram of
// the analysis that keeps them, on the band data of a real source: tones,
// noise and silence (whose frames are all at distance exactly 0). Thresholds
// sit on stored values, one step above them and on floats, so that the
// entries the floats cannot decide come up and must be settled exactly.
TEST(GraphPlayWalk, AnalysedModelPlaysLikeTheDoubleMatrixAndTheSpectrogram) {
  const Index window = 256, hop = 64, fft = 256, bands = 24;
  std::vector<double> samples;
  const std::vector<float> tone = veltra::test::partialsTone(4000);
  samples.insert(samples.end(), tone.begin(), tone.end());
  const std::vector<double> noise = veltra::test::randomSignal(4000, 5);
  samples.insert(samples.end(), noise.begin(), noise.end());
  samples.insert(samples.end(), 3000, 0.0);
  samples.insert(samples.end(), tone.begin(), tone.begin() + 2500);
  const ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  const algorithm::SourceAnalysis plain = algorithm::analyseSource(view, 22050, {window, hop, fft}, bands);
  const Index frames = plain.distances.rows();

  // Thresholds: quantiles of the entries exactly, the double just above
  // them, the float just below them, and a few plain values.
  std::vector<double> entries;
  for (Index j = 0; j < frames; ++j) {
    for (Index i = j + 1; i < frames; ++i) entries.push_back(plain.distances(i, j));
  }
  std::sort(entries.begin(), entries.end());
  std::vector<double> thresholds = {0.3, 0.0, kNaN, 0.05};
  for (const double q : {0.02, 0.1, 0.3, 0.6}) {
    const double e = entries[static_cast<std::size_t>(q * static_cast<double>(entries.size() - 1))];
    thresholds.push_back(e);
    thresholds.push_back(std::nextafter(e, 1.0));
    thresholds.push_back(static_cast<double>(algorithm::roundDownToFloat(e)));
  }

  GraphPlayModel model(99);
  model.build(view, 22050, {window, hop, fft}, bands, 0.3);
  ASSERT_EQ(model.frameCount(), frames);
  EXPECT_EQ(model.spectrogram(), plain.spectrogram);

  // The walk can only be the same if the codes leave some entries open at
  // these thresholds: count them, and check the exact values. Thresholds on
  // the codebook's boundaries (and the doubles either side) leave none open
  // resp. those of one interval.
  const client::FrameDistances& stored = model.frameDistances();
  for (const int k : {3, 40, 120, 200}) {
    const double b = stored.codebook().lower(k);
    if (std::isfinite(b)) thresholds.insert(thresholds.end(), {b, std::nextafter(b, 1.0), std::nextafter(b, -1.0)});
  }
  Index undecided = 0;
  for (const double t : thresholds) {
    const algorithm::CodeThreshold ct = stored.threshold(t);
    for (Index j = 0; j < frames; ++j) {
      for (Index i = 0; i < frames; ++i) undecided += ct.undecided(stored.code(i, j));
    }
  }
  EXPECT_GT(undecided, 20);
  for (Index j = 0; j < frames; j += 7) {
    for (Index i = 0; i < frames; ++i) ASSERT_EQ(model.distance(i, j), plain.distances(i, j)) << i << " " << j;
  }

  LiteralPlayWalk literal(plain.distances, 0.3, 99);
  KnobTurner knobs(3, plain.distances);
  WalkControls controls{0.0, 0.3, 2, 3, 40};
  ComplexRowMatrix frame(1, fft / 2 + 1);
  std::vector<GraphPlayModel> copies;
  Index jumpsBefore = 0;
  for (int hop = 0; hop < 6000; ++hop) {
    knobs.turn(controls);
    controls.threshold = thresholds[static_cast<std::size_t>(hop / 200) % thresholds.size()];
    controls.minDur = std::min<Index>(controls.minDur, 3); // many jumps
    const Index expected = literal.step(controls);
    ASSERT_EQ(model.advance(controls), expected) << "hop " << hop << " threshold " << controls.threshold;
    model.fillSpectrum(frame);
    ASSERT_EQ(frame, plain.spectrogram.row(expected)) << "hop " << hop;
    if (hop == 3000) {
      copies.push_back(model);
      jumpsBefore = literal.jumps;
    }
  }
  EXPECT_GT(literal.jumps - jumpsBefore, 500);
  EXPECT_GT(literal.fallbacks, 10);
  // A copy of an analysed model (its own spectra and exact distances) walks on
  // like the original did from the moment it was made.
  GraphPlayModel original(99);
  original.build(view, 22050, {window, hop, fft}, bands, 0.3);
  LiteralPlayWalk again(plain.distances, 0.3, 99);
  KnobTurner knobsAgain(3, plain.distances);
  WalkControls w{0.0, 0.3, 2, 3, 40};
  for (int hop = 0; hop < 4500; ++hop) {
    knobsAgain.turn(w);
    w.threshold = thresholds[static_cast<std::size_t>(hop / 200) % thresholds.size()];
    w.minDur = std::min<Index>(w.minDur, 3);
    const Index expected = again.step(w);
    if (hop > 3000) {
      ASSERT_EQ(copies[0].advance(w), expected) << "copy, hop " << hop;
      copies[0].fillSpectrum(frame);
      ASSERT_EQ(frame, plain.spectrogram.row(expected));
    }
  }
}

// Distances given as floats are the exact distances: the walk is the plain
// walk over their double values, thresholds on and between them included.
TEST(GraphPlayWalk, FloatDistancesGivenAreTakenAsExact) {
  std::mt19937 random(21);
  const RealMatrix doubles = randomDistances(40, random);
  const FloatMatrix floats = doubles.cast<float>();
  const RealMatrix exact = floats.cast<double>();
  GraphPlayModel model(4);
  model.build(FrameSpectra(spectrogramFor(40, 5)), floats, kSettings, 0.3);
  LiteralPlayWalk literal(exact, 0.3, 4);
  KnobTurner knobs(5, exact);
  WalkControls controls{0.0, 0.3, 1, 2, 20};
  for (int hop = 0; hop < 6000; ++hop) {
    knobs.turn(controls);
    if (hop % 500 == 250) controls.threshold = std::nextafter(static_cast<double>(floats(3, 7)), 1.0);
    ASSERT_EQ(model.advance(controls), literal.step(controls)) << "hop " << hop;
  }
  EXPECT_GT(literal.jumps, 300);
  EXPECT_THROW(model.build(FrameSpectra(spectrogramFor(39, 5)), floats, kSettings, 0.3), std::invalid_argument);
}

} // namespace
} // namespace veltra::client::graphplay
