#include "clients/graphloop/LoopModel.hpp"

#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "clients/graphloop/KDTree.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::graphloop {
namespace {

using algorithm::ComplexRowMatrix;
using algorithm::RealMatrix;
using Pair = std::pair<Index, Index>;
using veltra::test::AllocationWatch;

constexpr Index kBins = 5;

// Row t holds t in the real part of bin 0, so a played frame names itself.
ComplexRowMatrix numberedSpectrogram(Index frames) {
  // The imaginary part depends on the bin alone, so a full comparison of a row also catches
  // swapped bins, which the real part, equal across the row, would not show.
  ComplexRowMatrix s(frames, kBins);
  for (Index t = 0; t < frames; ++t)
    for (Index k = 0; k < kBins; ++k) s(t, k) = {static_cast<double>(t), 0.25 * static_cast<double>(k)};
  return s;
}

// The frame count comes from D, so the spectrogram and the distances always agree in size here;
// the mismatch test calls build directly instead.
LoopModel buildModel(const RealMatrix& D, double threshold, bool quantize) {
  return LoopModel::build(numberedSpectrogram(D.rows()), D, {1024, 512, 1024}, threshold, quantize);
}

// D with `background` everywhere off the diagonal and `near` at the given
// pairs (both triangles).
RealMatrix distancesWith(Index T, double background, const std::vector<Pair>& alike, double near = 0.01) {
  // Whether the background pairs become candidates depends on the threshold: with 0.5 and a
  // threshold of 0.3 just the listed pairs qualify, with a threshold of 1.0 every pair does.
  RealMatrix D = RealMatrix::Constant(T, T, background);
  D.diagonal().setZero();
  for (const auto& [i, j] : alike) D(i, j) = D(j, i) = near;
  return D;
}

// A source that repeats every `period` frames: frames a multiple of the
// period apart are alike, slightly less so the farther apart they are, and
// successive frames differ by a steady amount with a little variation.
RealMatrix repeatingDistances(Index T, Index period) {
  RealMatrix D(T, T);
  for (Index i = 0; i < T; ++i) {
    for (Index j = 0; j < T; ++j) {
      const Index lag = std::abs(i - j);
      // For period 4, lag 4 gives 0.06 and lag 24 gives 0.26, while other lags stay between 0.60
      // and 0.62. That spread of 0.02 is far below the 0.1 a boundary needs, so no frame is marked
      // by accident.
      D(i, j) = lag == 0 ? 0.0
                : lag % period == 0 ? 0.02 + 0.01 * static_cast<double>(lag)
                                    : 0.6 + 0.01 * static_cast<double>((i + j) % 3);
    }
  }
  return D;
}

// Keeps the row order, so comparing two such lists checks the order of the candidates as well as
// their content.
std::vector<Pair> candidatesOf(const LoopModel& model) {
  std::vector<Pair> pairs;
  const auto& candidates = model.candidates();
  for (Index r = 0; r < candidates.rows(); ++r) pairs.emplace_back(candidates(r, 0), candidates(r, 1));
  return pairs;
}

// Frames played over `hops` hops with the request held at (start, end).
std::vector<Index> play(LoopModel& model, double start, double end, int hops) {
  // These vectors allocate, which is why the allocation test calls nextFrame itself. The model is
  // taken by reference, and a second call carries on from the position the first one left.
  std::vector<std::complex<double>> bins(static_cast<std::size_t>(model.binCount()));
  std::vector<Index> frames;
  for (int h = 0; h < hops; ++h) {
    model.nextFrame(start, end, bins.data(), model.binCount());
    frames.push_back(static_cast<Index>(bins[0].real()));
  }
  return frames;
}

std::vector<Index> run(Index from, Index to) { // from .. to - 1
  std::vector<Index> frames;
  for (Index t = from; t < to; ++t) frames.push_back(t);
  return frames;
}

// Takes the first list by value so that it can be extended and returned without touching the
// caller's.
std::vector<Index> concat(std::vector<Index> a, const std::vector<Index>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- literal reference of the analysis, written plainly from its rules ----

struct Reference {
  // In frames; stays 0 when the lag similarity has no peak.
  Index period = 0;
  // One entry per frame, 1 where the step to the next frame is a sudden change and 0 elsewhere.
  std::vector<std::int32_t> marks;
  // Ordered by start and then by end, the order the model's rows must match.
  std::vector<Pair> candidates;
};

// The first and last elements are never peaks, having one neighbour, and neither is a plateau,
// since both comparisons are strict. Writing the bound as i + 1 < size keeps it correct for an
// empty list, where size - 1 would wrap around.
std::vector<Index> strictPeaks(const std::vector<double>& y, double minHeight) {
  std::vector<Index> peaks;
  for (std::size_t i = 1; i + 1 < y.size(); ++i)
    if (y[i] > y[i - 1] && y[i] > y[i + 1] && y[i] > minHeight) peaks.push_back(static_cast<Index>(i));
  return peaks;
}

Reference referenceAnalysis(RealMatrix D, double threshold, bool quantize) {
  const Index T = D.rows();
  Reference ref;
  D.diagonal().setZero();
  const RealMatrix S = RealMatrix::Ones(T, T) - D;
  std::vector<double> lag(static_cast<std::size_t>(T));
  for (Index i = 0; i < T; ++i) {
    double sum = 0.0;
    // Sums one diagonal of the similarity matrix. Dividing by its length, T - i, makes long lags
    // with few pairs comparable with short ones.
    for (Index t = 0; t + i < T; ++t) sum += S(t, t + i);
    lag[i] = sum / static_cast<double>(T - i);
  }
  // Drops lag 0, where a frame is compared with itself, and keeps lags 1 to T / 2. Index 0 now
  // means lag 1, hence the + 1 when the period is read off below. For T = 1 the range is empty.
  const std::vector<double> run(lag.begin() + 1, lag.begin() + 1 + T / 2);
  std::vector<Index> peaks = strictPeaks(run, 0.0);
  std::sort(peaks.begin(), peaks.end(), [&](Index a, Index b) { return run[a] > run[b]; });
  if (peaks.size() > 3) peaks.resize(3);
  // The smallest lag among the three highest peaks, not the highest peak: a repetition every 5
  // frames also peaks at 10 and 15, and the shortest is the period.
  if (!peaks.empty()) ref.period = *std::min_element(peaks.begin(), peaks.end()) + 1;

  // Holds the latest five successive-frame distances and starts as zeros, so the median,
  // sorted[2], is 0 for the first two frames whatever their distances are.
  std::vector<double> window(5, 0.0), novelty;
  for (Index t = 0; t + 1 < T; ++t) {
    const double d = D(t, t + 1);
    window.erase(window.begin());
    window.push_back(d);
    std::vector<double> sorted = window;
    std::sort(sorted.begin(), sorted.end());
    // The excess over the recent median. Distances 0.61, 0.60, 0.62, 0.61, 0.85 have the median
    // 0.61, so the last scores 0.24 and can be a boundary.
    novelty.push_back(d - sorted[2]);
  }
  ref.marks.assign(static_cast<std::size_t>(T), 0);
  for (const Index p : strictPeaks(novelty, 0.1)) ref.marks[p] = 1;

  // Without a period, quantizing falls back to steps of 1; a step of 0 would never advance j.
  // Boundary starts still bypass the threshold in that case.
  const Index step = quantize && ref.period > 0 ? ref.period : 1;
  for (Index i = 0; i < T; ++i)
    for (Index j = i + step; j < T; j += step)
      if (D(i, j) < threshold || (quantize && ref.marks[i] > 0)) ref.candidates.emplace_back(i, j);
  return ref;
}

// ---- analysis ----

TEST(LoopModelAnalysis, AgreesWithLiteralReferenceOnRandomSources) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> value(0.0, 0.83);
  // The smallest sizes cover the edges: one frame has no pairs at all, and two or three frames
  // leave a single lag, too few for a peak.
  for (const Index T : {1, 2, 3, 6, 17, 40, 73}) {
    for (int trial = 0; trial < 4; ++trial) {
      RealMatrix D(T, T);
      for (Index i = 0; i < T; ++i)
        for (Index j = i; j < T; ++j) D(i, j) = D(j, i) = value(rng);
      D.diagonal().setConstant(0.5); // never read: the diagonal counts as 0
      // Drawn distances stay below 0.83, so 1.0 admits every pair the step allows and 0.0 none,
      // except from boundary frames when quantized.
      for (const double threshold : {0.0, 0.3, 1.0}) {
        for (const bool quantize : {false, true}) {
          SCOPED_TRACE("T " + std::to_string(T) + " threshold " + std::to_string(threshold) +
                       (quantize ? " quantized" : ""));
          const Reference ref = referenceAnalysis(D, threshold, quantize);
          const LoopModel model = buildModel(D, threshold, quantize);
          EXPECT_TRUE(model.analysed());
          EXPECT_EQ(model.frameCount(), T);
          EXPECT_EQ(model.period(), ref.period);
          EXPECT_EQ(model.boundaryMarks(), ref.marks);
          EXPECT_EQ(candidatesOf(model), ref.candidates);
          EXPECT_EQ(model.candidateCount(), static_cast<Index>(ref.candidates.size()));
          EXPECT_EQ(model.tree().size(), model.candidateCount());
          // Before the first hop the loop is the whole source, and a request of -1, -1 stands for
          // none made yet.
          EXPECT_EQ(model.loopPoints(), (std::array<double, 2>{0.0, static_cast<double>(T)}));
          EXPECT_EQ(model.playPosition(), 0);
          EXPECT_EQ(model.requestedFrames(), (std::array<Index, 2>{-1, -1}));
        }
      }
    }
  }
}

// Band rows of a source that repeats every `period` frames with a little
// noise, with exact repeats of earlier frames (distance 0) and, when asked,
// NaN frames (NaN against every other frame).
algorithm::RealRowMatrix repeatingBands(std::mt19937& rng, Index T, Index period, bool withNaN) {
  std::uniform_real_distribution<double> noise(0.0, 0.3);
  algorithm::RealRowMatrix bands(T, 12);
  for (Index t = 0; t < T; ++t)
    for (Index b = 0; b < 12; ++b) bands(t, b) = 1.0 + std::sin(0.9 * static_cast<double>(b * (t % period))) + noise(rng);
  for (Index t = 5; t < T; t += 23) bands.row(t) = bands.row(t - 3);
  if (withNaN) bands(T / 3, 4) = std::nan("");
  return bands;
}

// Brackets made from the exact distance, widened on purpose: by `below`
// and `above` absolute plus `relative` of the distance, each end rounded
// outward to a float; `nothing` gives NaN ends, a bracket that decides no
// pair and bounds no lag. They send the analysis down its exact paths.
struct FakeBrackets final : LoopModel::PairBrackets {
  const algorithm::JensenShannonShapes& shapes;
  double below = 0.0, above = 0.0, relative = 0.0;
  bool nothing = false;

  FakeBrackets(const algorithm::JensenShannonShapes& s, double b, double a, double r, bool n = false)
      : shapes(s), below(b), above(a), relative(r), nothing(n) {}
  void column(Index j, Index first, Index last, float* lo, float* hi) const noexcept override {
    double unused = 0.0;
    for (Index i = first; i < last; ++i) {
      const double d = nothing ? std::nan("") : shapes.distance(i, j, &unused);
      lo[i - first] = std::nextafter(static_cast<float>(d - below - relative * d), -1.0f);
      hi[i - first] = std::nextafter(static_cast<float>(d + above + relative * d), 2.0f);
    }
  }
};

struct BracketKind {
  const char* name;
  double below, above, relative;
  bool nothing;
};
// "kernel": about as wide as the float kernel's; "wide": wider than most
// gaps between lag similarities and distances; "none": decides nothing.
const std::vector<BracketKind> kFakeBrackets = {
    {"kernel", 0.0, 0.0, 2e-6, false}, {"wide", 0.04, 0.02, 0.01, false}, {"none", 0.0, 0.0, 0.0, true}};

LoopModel buildWith(const algorithm::JensenShannonShapes& shapes, const BracketKind* kind, double threshold,
                    bool quantize) {
  const Index T = shapes.frameCount();
  if (!kind) return LoopModel::build(numberedSpectrogram(T), shapes, {1024, 512, 1024}, threshold, quantize);
  const FakeBrackets brackets(shapes, kind->below, kind->above, kind->relative, kind->nothing);
  return LoopModel::build(numberedSpectrogram(T), shapes, brackets, {1024, 512, 1024}, threshold, quantize);
}

// The model from band shapes, which never holds a T x T matrix, against the
// literal analysis of the double matrix of the same shapes: pairs and lags
// decided by the kernel's bracket and by fake ones, thresholds on and beside
// candidate distances.
TEST(LoopModelAnalysis, FromBandShapesAgreesWithLiteralReference) {
  std::mt19937 rng(12);
  std::vector<const BracketKind*> kinds = {nullptr};
  for (const BracketKind& kind : kFakeBrackets) kinds.push_back(&kind);
  for (const bool withNaN : {false, true})
  for (const BracketKind* kind : kinds) {
    const Index T = 211;
    const algorithm::JensenShannonShapes shapes(repeatingBands(rng, T, 7, withNaN));
    RealMatrix D = algorithm::jensenShannonDistances(shapes);
    D.diagonal().setZero();
    // On a distance well inside the bracket's region (lag above T/2) and
    // one of the lag similarity's, and one float step either side.
    const double onFar = D(2, 180), onNear = D(40, 47);
    std::vector<double> thresholds = {0.0, 0.3, 1.0};
    for (const double d : {onFar, onNear}) {
      thresholds.push_back(d);
      thresholds.push_back(std::nextafter(d, 0.0));
      thresholds.push_back(std::nextafter(d, 1.0));
      thresholds.push_back(static_cast<double>(std::nextafter(static_cast<float>(d), 1.0f)));
    }
    for (const double threshold : thresholds) {
      for (const bool quantize : {false, true}) {
        SCOPED_TRACE(std::string(withNaN ? "NaN frame, " : "") + (kind ? kind->name : "kernel's") +
                     " bracket, threshold " + std::to_string(threshold) + (quantize ? " quantized" : ""));
        const Reference ref = referenceAnalysis(D, threshold, quantize);
        const LoopModel model = buildWith(shapes, kind, threshold, quantize);
        EXPECT_EQ(model.period(), ref.period);
        EXPECT_EQ(model.boundaryMarks(), ref.marks);
        EXPECT_EQ(candidatesOf(model), ref.candidates);
        EXPECT_EQ(model.candidateCount(), static_cast<Index>(ref.candidates.size()));
        // The tree answers as the k-d tree over the literal candidate list.
        const algorithm::PlanePoints list = model.candidates();
        const algorithm::KDTree literal(list);
        for (Index s = -2; s < T + 2; s += 9) {
          for (Index e = -1; e < T + 2; e += 7) {
            const double request[2] = {static_cast<double>(s), static_cast<double>(e) + 0.5 * (s % 2)};
            const auto expected = literal.nearestOne(request);
            const auto found = model.tree().nearestOne(request);
            ASSERT_EQ(found.has_value(), expected.has_value());
            if (!found) continue;
            const auto point = list.row(expected->row);
            EXPECT_EQ(*found, (CandidateTree::Neighbour{point(0), point(1), expected->distance}));
          }
        }
      }
    }
    EXPECT_EQ(buildWith(shapes, kind, 0.3, false).period(), referenceAnalysis(D, 0.3, false).period);
    // A bracket that decides nothing leaves every pair and lag to the doubles.
    if (kind && kind->nothing) {
      const LoopModel model = buildWith(shapes, kind, 0.3, false);
      EXPECT_EQ(model.analysisWork().exactPairs, T * (T - 1) / 2);
      EXPECT_GT(model.analysisWork().exactLags, 0);
    }
  }
}

// Lag similarities whose peaks are equal or near-equal: a source that
// repeats exactly every 7 frames (all its multiples have similarity 1), then
// with one frame nudged by a little, so that the peaks differ by far less
// than a bracket's width; only the exact sums order them. Their rank decides
// the period, here and in the reference alike.
TEST(LoopModelAnalysis, NearEqualPeaksAreSettledExactly) {
  std::vector<const BracketKind*> kinds = {nullptr};
  for (const BracketKind& kind : kFakeBrackets) kinds.push_back(&kind);
  const Index T = 120, period = 7;
  for (const double nudge : {0.0, 1e-7, 1e-4}) {
    algorithm::RealRowMatrix bands(T, 12);
    for (Index t = 0; t < T; ++t)
      for (Index b = 0; b < 12; ++b) bands(t, b) = 1.0 + std::sin(0.9 * static_cast<double>(b * (t % period)));
    bands(10, 3) *= 1.0 + nudge;  // lowers lags 7 .. 56 where frame 10 takes part
    bands(100, 5) *= 1.0 + nudge; // and these
    const algorithm::JensenShannonShapes shapes(bands);
    RealMatrix D = algorithm::jensenShannonDistances(shapes);
    D.diagonal().setZero();
    const Reference ref = referenceAnalysis(D, 0.3, true);
    for (const BracketKind* kind : kinds) {
      SCOPED_TRACE("nudge " + testing::PrintToString(nudge) + ", " + (kind ? kind->name : "kernel's") + " bracket");
      const LoopModel model = buildWith(shapes, kind, 0.3, true);
      EXPECT_EQ(model.period(), ref.period);
      EXPECT_EQ(model.boundaryMarks(), ref.marks);
      EXPECT_EQ(candidatesOf(model), ref.candidates);
      // Equal peaks, and near-equal ones under a wide bracket, take exact sums.
      if (nudge == 0.0 || (kind && (kind->below > 0.0 || kind->nothing))) {
        EXPECT_GT(model.analysisWork().exactLags, 0);
      }
    }
  }
}

TEST(LoopModelAnalysis, FromBandShapesTheSameForAnyThreadCount) {
  std::mt19937 rng(5);
  const Index T = 700; // 6 lag blocks, 11 column chunks
  const algorithm::JensenShannonShapes shapes(repeatingBands(rng, T, 9, true));
  std::vector<Pair> first;
  Index period = -1;
  std::vector<std::int32_t> marks;
  const BracketKind& wide = kFakeBrackets[1];
  for (const Index threads : {1, 2, 7})
  for (const BracketKind* kind : {static_cast<const BracketKind*>(nullptr), &wide}) {
    SCOPED_TRACE("threads " + std::to_string(threads) + (kind ? ", wide bracket" : ""));
    algorithm::setAnalysisThreadCount(threads);
    const LoopModel model = buildWith(shapes, kind, 0.3, true);
    if (first.empty()) {
      first = candidatesOf(model);
      period = model.period();
      marks = model.boundaryMarks();
      EXPECT_GT(first.size(), 1000u);
    } else {
      EXPECT_EQ(candidatesOf(model), first);
      EXPECT_EQ(model.period(), period);
      EXPECT_EQ(model.boundaryMarks(), marks);
    }
  }
  algorithm::setAnalysisThreadCount(0);
}

TEST(LoopModelAnalysis, PeriodIsTheLagOfTheRepetition) {
  for (const Index period : {2, 5, 8}) {
    const Index T = 8 * period + 3;
    SCOPED_TRACE("period " + std::to_string(period));
    const LoopModel plain = buildModel(repeatingDistances(T, period), 0.3, false);
    EXPECT_EQ(plain.period(), period);
    EXPECT_EQ(plain.report().period, static_cast<double>(period));
    // Alike pairs are exactly those a multiple of the period apart.
    for (const auto& [i, j] : candidatesOf(plain)) EXPECT_EQ((j - i) % period, 0) << i << ", " << j;

    // Every distance is below 1.0, so the threshold excludes nothing and the spacing of the pairs
    // comes from the step alone.
    const LoopModel quantized = buildModel(repeatingDistances(T, period), 1.0, true);
    EXPECT_GT(quantized.candidateCount(), 0);
    for (const auto& [i, j] : candidatesOf(quantized)) EXPECT_EQ((j - i) % period, 0) << i << ", " << j;
  }
}

TEST(LoopModelAnalysis, NoPeriodReportsZeroAndQuantizesInSteps) {
  // Distances that grow with the lag: the lag similarity only falls.
  const Index T = 30;
  RealMatrix D(T, T);
  for (Index i = 0; i < T; ++i)
    for (Index j = 0; j < T; ++j) D(i, j) = 0.02 * static_cast<double>(std::abs(i - j));
  // The 5 by 5 corner leaves two lags to search, fewer than the three a strict peak needs, so it
  // has no period for a second reason.
  for (const RealMatrix& distances : {D, RealMatrix(D.topLeftCorner(5, 5))}) {
    const Index frames = distances.rows();
    const LoopModel model = buildModel(distances, 1.0, true);
    EXPECT_EQ(model.period(), 0);
    EXPECT_EQ(model.report().period, 0.0);
    EXPECT_EQ(model.candidateCount(), frames * (frames - 1) / 2); // every pair: step 1
  }
}

TEST(LoopModelAnalysis, ThresholdOneTakesEveryPairInOrderAndZeroNone) {
  const Index T = 12;
  const RealMatrix D = distancesWith(T, 0.8, {});
  std::vector<Pair> all;
  for (Index i = 0; i < T; ++i)
    for (Index j = i + 1; j < T; ++j) all.emplace_back(i, j);
  const LoopModel everything = buildModel(D, 1.0, false);
  EXPECT_EQ(candidatesOf(everything), all);
  EXPECT_EQ(everything.candidateCount(), T * (T - 1) / 2);

  const LoopModel nothing = buildModel(D, 0.0, false);
  EXPECT_EQ(nothing.candidateCount(), 0);
  EXPECT_EQ(nothing.candidates().rows(), 0);
}

TEST(LoopModelAnalysis, QuantizedBoundaryStartTakesEveryMultiple) {
  const Index T = 80;
  RealMatrix D = repeatingDistances(T, 4);
  D(10, 11) = D(11, 10) = 0.85; // a sudden change after frame 10
  D(10, 14) = D(14, 10) = 0.9;  // unlike, but frame 10 is a boundary
  D(12, 16) = D(16, 12) = 0.9;  // unlike, and frame 12 is not
  const LoopModel model = buildModel(D, 0.3, true);
  ASSERT_EQ(model.period(), 4);
  EXPECT_EQ(model.boundaryMarks()[10], 1);
  EXPECT_EQ(model.boundaryMarks()[12], 0);
  std::vector<Index> endsFrom10, endsFrom12;
  for (const auto& [i, j] : candidatesOf(model)) {
    if (i == 10) endsFrom10.push_back(j);
    if (i == 12) endsFrom12.push_back(j);
  }
    // Alike (below 0.3) up to a lag of 24; frame 10 takes every multiple regardless.
  std::vector<Index> expected10;
  for (Index j = 14; j < T; j += 4) expected10.push_back(j);
  EXPECT_EQ(endsFrom10, expected10);
  // Lag 4 is missing because its distance was raised to 0.9, lag 24 at 0.26 is the last one below
  // 0.3, and lag 28 reaches 0.30 and is out.
  EXPECT_EQ(endsFrom12, (std::vector<Index>{20, 24, 28, 32, 36}));
}

TEST(LoopModelAnalysis, RefusesMismatchedInput) {
  EXPECT_THROW(LoopModel::build(ComplexRowMatrix(0, kBins), RealMatrix(0, 0), {4, 2, 4}, 0.3, false),
               std::invalid_argument);
  EXPECT_THROW(LoopModel::build(numberedSpectrogram(4), RealMatrix::Zero(3, 3), {4, 2, 4}, 0.3, false),
               std::invalid_argument);
  const LoopModel empty;
  EXPECT_FALSE(empty.analysed());
  EXPECT_EQ(empty.candidateCount(), 0);
  EXPECT_EQ(empty.requestedFrames(), (std::array<Index, 2>{-1, -1}));
}

// ---- playback ----

TEST(LoopModelPlayback, RequestsRoundHalvesToEven) {
  // With 100 frames, 0.125 asks for frame 12.5 and 0.375 for 37.5. Rounding to even gives 12 and
  // 38, whereas always rounding up would give 13 and always rounding down 37.
  LoopModel model = buildModel(distancesWith(100, 0.5, {{10, 60}}), 0.3, false);
  struct Case {
    double start, end;
    Index s, e;
  };
  for (const Case& c : {Case{0.125, 0.5, 12, 50}, Case{0.375, 0.5, 38, 50}, Case{0.005, 0.995, 0, 100},
                        Case{0.015, 0.985, 2, 98}, Case{0.0, 1.0, 0, 100}}) {
    play(model, c.start, c.end, 1);
    EXPECT_EQ(model.requestedFrames(), (std::array<Index, 2>{c.s, c.e})) << c.start << " " << c.end;
  }
}

TEST(LoopModelPlayback, SearchesOnlyWhenTheRoundedRequestChanges) {
  LoopModel model = buildModel(distancesWith(100, 0.5, {{10, 50}, {30, 51}}), 0.3, false);
  play(model, 0.1, 0.5, 1); // the first hop of a new model always searches
  EXPECT_EQ(model.searchCount(), 1);
  EXPECT_EQ(model.loopPoints(), (std::array<double, 2>{10.0, 50.0}));
  play(model, 0.1, 0.502, 3); // still frame 50
  play(model, 0.104, 0.5, 3); // still frame 10
  EXPECT_EQ(model.searchCount(), 1);
  // The request (30, 50) is 1 away from (30, 51) and 20 away from (10, 50), so the new search has
  // to change the loop.
  play(model, 0.3, 0.5, 1);
  EXPECT_EQ(model.searchCount(), 2);
  EXPECT_EQ(model.loopPoints(), (std::array<double, 2>{30.0, 51.0}));
}

TEST(LoopModelPlayback, NearestCandidateInThePlane) {
  LoopModel model = buildModel(distancesWith(100, 0.5, {{18, 61}, {25, 60}}), 0.3, false);
  // The request is (20, 60). The candidate (25, 60) matches the end exactly and still loses, so
  // both coordinates count together.
  play(model, 0.2, 0.6, 1);
  EXPECT_EQ(model.loopPoints(), (std::array<double, 2>{18.0, 61.0})); // sqrt(5) beats 5
  const LoopReport report = model.report();
  EXPECT_EQ(report.loopStart, 18.0);
  EXPECT_EQ(report.loopEnd, 61.0);
  EXPECT_EQ(report.candidateCount, 2.0);
}

TEST(LoopModelPlayback, LoopChangeKeepsThePlayPosition) {
  struct Case {
    const char* name;
    int hopsBefore;  // hops played on the whole-source loop first
    std::vector<Index> expected;
  };
  const std::vector<Case> cases = {
      {"position past the new loop jumps to its start", 50, concat(concat({50}, run(10, 20)), {10, 11})},
      {"position before the new loop runs into it", 5, concat(run(5, 20), run(10, 13))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel model = buildModel(distancesWith(100, 0.5, {{0, 99}, {10, 20}}), 0.3, false);
    EXPECT_EQ(play(model, 0.0, 1.0, c.hopsBefore), run(0, c.hopsBefore));
    EXPECT_EQ(model.loopPoints(), (std::array<double, 2>{0.0, 99.0}));
    // The frame at the current position plays before the position moves on, so 50 is heard once
    // although it lies outside the new loop. The end is exclusive: after 19 comes 10, and frame 20
    // does not play.
    EXPECT_EQ(play(model, 0.1, 0.2, static_cast<int>(c.expected.size())), c.expected);
    EXPECT_EQ(model.loopPoints(), (std::array<double, 2>{10.0, 20.0}));
  }
}

TEST(LoopModelPlayback, WholeSourceLoops) {
  // No candidates: the loop stays (0, T) and the position wraps.
  LoopModel none = buildModel(distancesWith(6, 0.5, {}), 0.3, false);
  EXPECT_EQ(play(none, 0.2, 0.7, 14), concat(concat(run(0, 6), run(0, 6)), run(0, 2)));
  EXPECT_EQ(none.loopPoints(), (std::array<double, 2>{0.0, 6.0}));
  const LoopReport report = none.report();
  EXPECT_EQ(report.loopEnd, 6.0);
  EXPECT_EQ(report.candidateCount, 0.0);

  // Every pair a candidate: (0, T) is nearest to (0, T - 1), whose last frame never plays.
  LoopModel all = buildModel(distancesWith(7, 0.5, {}), 1.0, false);
  EXPECT_EQ(play(all, 0.0, 1.0, 13), concat(run(0, 6), concat(run(0, 6), {0})));
  EXPECT_EQ(all.loopPoints(), (std::array<double, 2>{0.0, 6.0}));
}

TEST(LoopModelPlayback, FramesAreTheAnalysedSpectrumAndNothingIsAllocated) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  LoopModel model = buildModel(distancesWith(64, 0.5, {{3, 40}, {20, 30}, {5, 9}}), 0.3, false);
  std::vector<std::complex<double>> bins(kBins);
  const ComplexRowMatrix expected = numberedSpectrogram(64);
  {
    // The watch sees what it should catch: a container's allocation and,
    // where malloc is counted, an Eigen matrix's. Each escapes, so that the
    // compiler cannot drop it.
    const AllocationWatch probe;
    {
      const std::vector<double> scratch(3, 1.0);
      veltra::test::keepAlive(scratch.data());
    }
    ASSERT_EQ(probe.count(), 1);
    ASSERT_EQ(probe.releases(), 1);
    if (veltra::test::cAllocationsCounted()) {
      const AllocationWatch matrix;
      {
        const RealMatrix scratch = RealMatrix::Ones(4, 4);
        veltra::test::keepAlive(scratch.data());
      }
      ASSERT_EQ(matrix.count(), 1);
      ASSERT_EQ(matrix.releases(), 1);
    }
  }
  const AllocationWatch watch;
  for (int hop = 0; hop < 200; ++hop) {
    const double start = (hop / 7 % 5) * 0.1, end = 0.5 + (hop / 11 % 4) * 0.1;
    const Index frame = model.playPosition();
    model.nextFrame(start, end, bins.data(), model.binCount());
    for (Index k = 0; k < kBins; ++k) ASSERT_EQ(bins[k], expected(frame, k));
  }
  EXPECT_EQ(watch.count(), 0);
  EXPECT_EQ(watch.releases(), 0);
  EXPECT_GT(model.searchCount(), 10);
}

} // namespace
} // namespace veltra::client::graphloop
