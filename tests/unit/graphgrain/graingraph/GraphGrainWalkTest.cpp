// The granular walk against its plain dense form, and the behaviours that the
// long random runs may reach too rarely to be sure of.
#include "tests/reference/LiteralGrainWalk.hpp"
#include "WalkFixtures.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <random>
#include <vector>

namespace veltra::client::graphgrain::testing {
namespace {

using Spectrum = std::vector<std::complex<double>>;
using reference::LiteralGrainWalk;
using reference::literalBarredFrames;
using veltra::test::AllocationWatch;

// One hop of the model with the given parameters; returns the frame reached.
Index hop(GraphGrainModel& model, const HopParameters& p) {
  Spectrum spectrum(static_cast<std::size_t>(model.binCount()));
  std::array<double, 2> report{};
  // The spectrum and the report are dropped here; tests that use this helper look at the frames
  // and the graph. The buffer must hold binCount() bins for the step to fill.
  model.step(spectrum.data(), p.start, p.threshold, p.forgetfulness, p.randomness, p.phase, report);
  return model.currentFrame();
}

// Checks all T x T pairs, so its cost grows with the square of the frame count; 16 frames mean 256
// pairs at each hop. It returns void because the ASSERT macros need that, and a failing one leaves
// this helper, not the test that called it.
void expectSameGraph(const GraphGrainModel& model, const LiteralGrainWalk& reference, Index hopIndex) {
  const Index T = reference.T;
  for (Index i = 0; i < T; ++i)
    for (Index j = 0; j < T; ++j) {
      ASSERT_EQ(model.transitionMask(i, j), reference.transitionMask(i, j)) << i << "," << j;
      ASSERT_EQ(model.adjacency(i, j), reference.adjacency(i, j)) << "hop " << hopIndex << " " << i << "," << j;
      ASSERT_EQ(model.forgetMemory(i, j), reference.forgetMemory(i, j))
          << "hop " << hopIndex << " " << i << "," << j;
    }
}

struct WalkCase {
  Index frames;
  int labelCount;
  int changeCount;
  std::uint32_t seed;
};

class ReferenceComparison : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ReferenceComparison, SameFramesSpectraEngineAndMemoryOverThousandsOfHops) {
  const WalkCase c = GetParam();
  const WalkData data = randomWalkData(c.frames, c.labelCount, c.changeCount, c.seed);
  const double threshold = 0.3;
  // Model and reference get the same engine seed, so their draws can be compared one for one. The
  // schedule below has a seed of its own, which keeps the choice of parameters apart from the
  // draws of the walk.
  GraphGrainModel model = modelOf(data, threshold, c.seed + 17);
  LiteralGrainWalk reference(data.spectrogram, data.magnitudes, data.distances, data.W, data.H, data.F, threshold,
                             data.labels, literalBarredFrames(data.changeFrames, c.frames), c.seed + 17);
  ParameterSchedule schedule(c.frames, c.seed * 7 + 3);

  const auto B = static_cast<std::size_t>(data.F / 2 + 1);
  Spectrum ours(B), theirs(B);
  Index rtpghiHops = 0;
  for (Index h = 0; h < 5000; ++h) {
    const HopParameters& p = schedule.next();
    // The two reports start out different, so a step that leaves its report unwritten cannot pass
    // the comparison.
    std::array<double, 2> ourReport{-1, -1}, theirReport{-2, -2};
    const auto ourLabel = model.step(ours.data(), p.start, p.threshold, p.forgetfulness, p.randomness, p.phase,
                                     ourReport);
    const auto theirLabel = reference.step(theirs.data(), p.start, p.threshold, p.forgetfulness, p.randomness,
                                           p.phase, theirReport);
    ASSERT_EQ(model.currentFrame(), reference.currentFrame) << "hop " << h;
    ASSERT_EQ(model.lastStartFrame(), reference.lastStartFrame) << "hop " << h;
    ASSERT_EQ(ourLabel, theirLabel);
    ASSERT_EQ(ourReport, theirReport);
    // Equal frames do not prove equal draws: a surplus draw might not change this hop but would
    // shift the later ones. Comparing the engines catches it at the hop where it happens.
    ASSERT_TRUE(model.rng() == reference.rng) << "engines diverged at hop " << h;
    for (std::size_t k = 0; k < B; ++k) ASSERT_EQ(ours[k], theirs[k]) << "hop " << h << " bin " << k;
    rtpghiHops += p.phase;
    expectSameGraph(model, reference, h);
  }
  // The run went through every path of the walk.
  EXPECT_GT(reference.jumps, 10);
  // The counters are kept by the reference, but as the model matched it at each hop they speak for
  // both. They must hold for each case of the suite, the one with two frames included, so a new
  // seed or schedule has to reach these paths too.
  EXPECT_GT(reference.draws, 100);
  EXPECT_GT(reference.deadEnds, 0);
  EXPECT_GT(reference.lonelyFrames, 0);
  // Of the 5000 hops, more than a tenth must run with phase 1 and more than a tenth without it, so
  // that both ways of making the spectrum are compared.
  EXPECT_GT(rtpghiHops, 500);
  EXPECT_LT(rtpghiHops, 4500);
}

INSTANTIATE_TEST_SUITE_P(Walks, ReferenceComparison,
                         ::testing::Values(WalkCase{2, 1, 0, 1}, WalkCase{8, 1, 1, 2}, WalkCase{7, 1, 0, 3},
                                           WalkCase{9, 2, 1, 4}, WalkCase{12, 3, 2, 5}, WalkCase{16, 2, 2, 6},
                                           WalkCase{16, 1, 1, 7}, WalkCase{13, 4, 0, 8}));

// A model large enough that the codebook comes from a hashed sample and its
// code intervals hold many distinct distances: continuous values, a block of
// frames at one shared distance (one code holds them all), and a frame whose
// distances are all NaN. Thresholds on the codebook's boundaries, the
// doubles either side and midway; randomness 0, 0.1 and 1 in turn, so that
// the drawn position falls inside intervals that must be ordered exactly.
TEST(GraphWalk, CodeIntervalsOrderedExactlyWalkAsTheLiteralWalk) {
  const Index T = 400;
  WalkData data = randomWalkData(T, 2, 3, 41);
  std::mt19937 engine(43);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (Index j = 0; j < T; ++j)
    for (Index i = j + 1; i < T; ++i) {
      const double d = (i < 60 && j < 60) ? 0.125 : std::sqrt(unit(engine)) * 0.6;
      data.distances(i, j) = data.distances(j, i) = d;
    }
  for (Index i = 0; i < T; ++i)
    if (i != 77) data.distances(i, 77) = data.distances(77, i) = std::nan("");
  GraphGrainModel model = modelOf(data, 0.3, 9);
  LiteralGrainWalk reference(data.spectrogram, data.magnitudes, data.distances, data.W, data.H, data.F, 0.3,
                             data.labels, literalBarredFrames(data.changeFrames, T), 9);

  const algorithm::DistanceCodebook& codebook = model.frameDistances().codebook();
  std::vector<double> thresholds{0.125, std::nextafter(0.125, 1.0)};
  for (int k = 3; k < algorithm::DistanceCodebook::kCodes; k += 9) {
    const double b = codebook.lower(k), next = codebook.upper(k);
    if (!std::isfinite(next)) break;
    thresholds.insert(thresholds.end(), {b, std::nextafter(b, 1.0), std::nextafter(b, -1.0), (b + next) / 2.0});
  }
  ASSERT_GT(thresholds.size(), 60u);
  const double shares[] = {0.0, 0.1, 1.0};
  const auto B = static_cast<std::size_t>(data.F / 2 + 1);
  Spectrum ours(B), theirs(B);
  for (Index h = 0; h < 3000; ++h) {
    const double threshold = thresholds[static_cast<std::size_t>(h / 10) % thresholds.size()];
    const double randomness = shares[(h / 7) % 3];
    const double start = h % 500 == 0 ? unit(engine) : 0.0;
    const Index forgetfulness = (h / 300) % 2 == 0 ? 3 : 40;
    std::array<double, 2> ourReport{-1, -1}, theirReport{-2, -2};
    model.step(ours.data(), start, threshold, forgetfulness, randomness, 0, ourReport);
    reference.step(theirs.data(), start, threshold, forgetfulness, randomness, 0, theirReport);
    ASSERT_EQ(ourReport, theirReport) << "hop " << h << " threshold " << threshold << " randomness " << randomness;
    ASSERT_TRUE(model.rng() == reference.rng) << "engines diverged at hop " << h;
  }
  EXPECT_GT(reference.draws, 1000);
}

struct StartCase {
  Index frames;
  double start;
  Index expected;
};

TEST(GraphWalk, StartRoundsToTheNearestFrameWithHalvesToEven) {
  // The frame is start x (frames - 1), rounded. Six frames at 0.5 give 2.5 and so 2, four frames
  // give 1.5 and also 2, and three frames at 0.25 give 0.5 and so 0. A single frame gives 0 for
  // whatever start.
  const StartCase cases[] = {{6, 0.5, 2}, {4, 0.5, 2}, {5, 0.5, 2}, {3, 0.25, 0}, {3, 0.75, 2},
                             {6, 0.0, 0}, {6, 1.0, 5}, {101, 0.333, 33}, {1, 0.7, 0}};
  for (const StartCase& c : cases) {
    // A new model for each case, since the jump to the start comes with the first hop.
    GraphGrainModel model = modelOf(randomWalkData(c.frames, 1, 0, 11), 0.3, 1);
    EXPECT_EQ(hop(model, {c.start}), c.expected) << c.frames << " frames, start " << c.start;
    EXPECT_EQ(model.lastStartFrame(), c.expected);
  }
}

TEST(GraphWalk, FirstHopJumpsToTheStartWithoutWritingForgetMemory) {
  GraphGrainModel model = modelOf(randomWalkData(8, 1, 0, 12), 0.6, 1);
  ASSERT_EQ(model.lastStartFrame(), -1);
  // With eight frames 3 / 7 is frame 3. A jump is not a transition of the walk, so nothing is
  // barred by it.
  EXPECT_EQ(hop(model, {3.0 / 7.0, 0.6, 50, 0.0}), 3);
  for (Index i = 0; i < 8; ++i)
    for (Index j = 0; j < 8; ++j) ASSERT_EQ(model.forgetMemory(i, j), 0.0);
  // The next hop walks on and bars the transition it took.
  const Index next = hop(model, {3.0 / 7.0, 0.6, 50, 0.0});
  // Frame 3 has an edge to itself at distance 0, nearer than any other, yet the walk must not
  // choose it.
  EXPECT_NE(next, 3);
  EXPECT_EQ(model.forgetMemory(3, next), 50.0);
}

// Frame 0 with neighbours at 0.1 (frame 1), 0.05 (frame 2), 0.2 (frame 3) and
// a frame 4 beyond the threshold.
GraphGrainModel fourNeighbours() {
  return smallModel({{0, 0.1, 0.05, 0.2, 0.5},
                     {0.1, 0, 0.9, 0.9, 0.9},
                     {0.05, 0.9, 0, 0.9, 0.9},
                     {0.2, 0.9, 0.9, 0, 0.9},
                     {0.5, 0.9, 0.9, 0.9, 0}},
                    0.3);
}

TEST(GraphWalk, RandomnessZeroTakesTheNearestWithoutDrawing) {
  GraphGrainModel model = fourNeighbours();
  hop(model, {0.0});
  const std::mt19937 before = model.rng();
  // chooseNext neither moves the walk nor bars what it chose, so repeated calls face the same
  // candidates and give the same answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(model.chooseNext(0.0), 2);
  EXPECT_TRUE(model.rng() == before);
}

TEST(GraphWalk, ShareRoundingToNoCandidateStillDrawsAndTakesTheNearest) {
  // Four candidates (frames 1, 2, 3, 4 at threshold 0.6): 4 x 0.1 rounds to 0.
  GraphGrainModel model = smallModel({{0, 0.1, 0.05, 0.2, 0.5},
                                      {0.1, 0, 0.9, 0.9, 0.9},
                                      {0.05, 0.9, 0, 0.9, 0.9},
                                      {0.2, 0.9, 0.9, 0, 0.9},
                                      {0.5, 0.9, 0.9, 0.9, 0}},
                                     0.6);
  hop(model, {0.0, 0.6});
  std::mt19937 expected = model.rng();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(model.chooseNext(0.1), 2);
    // A double in [0, 1) takes two 32-bit outputs of the engine, so one draw moves it on by two.
    expected.discard(2);
    EXPECT_TRUE(model.rng() == expected);
  }
}

TEST(GraphWalk, FullRandomnessDrawsUniformlyAmongAllCandidates) {
  // Frame 0 has seven neighbours at distinct distances; frame k + 1 is the k-th
  // nearest.
  const double near[] = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07};
  WalkData data = randomWalkData(8, 1, 0, 13);
  // Puts all pairs beyond the threshold of 0.3, so that the seven set next are the only edges
  // between different frames.
  data.distances.setConstant(0.9);
  for (Index k = 0; k < 7; ++k) data.distances(0, k + 1) = data.distances(k + 1, 0) = near[k];
  GraphGrainModel model = modelOf(data, 0.3, 99);
  hop(model, {0.0});

  // A copy taken after the hop stands at the same point as the model's own engine, so it foretells
  // each draw.
  std::mt19937 engine = model.rng();
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::array<int, 7> seen{};
  for (int i = 0; i < 700; ++i) {
    // A draw of 0.5 gives floor(3.5) = 3, the fourth nearest, which is frame 4.
    const auto position = static_cast<Index>(std::floor(uniform(engine) * 7.0));
    const Index chosen = model.chooseNext(1.0);
    ASSERT_EQ(chosen, position + 1);
    ++seen[static_cast<std::size_t>(position)];
  }
  // 700 draws over seven frames average 100 each. The seed is fixed, so the counts are the same in
  // each run.
  for (int count : seen) EXPECT_GT(count, 60);
}

TEST(GraphWalk, ForgetfulnessBarsATransitionForThatManyHops) {
  // 0 - 1 at 0.1 and 0 - 2 at 0.2; 1 and 2 are not joined. From 0 the walk
  // prefers 1; from 1 and 2 it can only go back to 0. 0 -> 1 is taken at hop 2
  // and wanted again at hop 4.
  struct Case {
    Index forgetfulness;
    std::array<Index, 6> frames;
  };
  // With 3, the transition 0 -> 1 of hop 2 is still barred at hop 4, so the walk takes 2, and by
  // hop 6 it is free again. With 2 it has run out by hop 4. With 5, both 0 -> 1 and 0 -> 2 are
  // barred at hop 6; frame 0 is left with the edge to itself and hands over to frame 0, so the
  // walk stays there.
  const Case cases[] = {{0, {0, 1, 0, 1, 0, 1}},
                        {1, {0, 1, 0, 1, 0, 1}},
                        {2, {0, 1, 0, 1, 0, 1}},
                        {3, {0, 1, 0, 2, 0, 1}},
                        {5, {0, 1, 0, 2, 0, 0}}};
  for (const Case& c : cases) {
    // The start is the same at each hop, so after the first one there is no further jump and the
    // walk moves by its edges alone.
    GraphGrainModel model = smallModel({{0, 0.1, 0.2}, {0.1, 0, 0.9}, {0.2, 0.9, 0}}, 0.3);
    for (std::size_t h = 0; h < c.frames.size(); ++h)
      EXPECT_EQ(hop(model, {0.0, 0.3, c.forgetfulness}), c.frames[h]) << "forgetfulness " << c.forgetfulness
                                                                       << ", hop " << h + 1;
  }
  // The count seen by the walk: 2 right after the transition, 1 a hop later.
  GraphGrainModel model = smallModel({{0, 0.1, 0.2}, {0.1, 0, 0.9}, {0.2, 0.9, 0}}, 0.3);
  hop(model, {0.0, 0.3, 2});
  hop(model, {0.0, 0.3, 2});
  EXPECT_EQ(model.forgetMemory(0, 1), 2.0);
  hop(model, {0.0, 0.3, 2});
  EXPECT_EQ(model.forgetMemory(0, 1), 1.0);
}

TEST(GraphWalk, AFrameWhoseOnlyEdgeIsToItselfHandsOverToFrameZero) {
  GraphGrainModel model = smallModel({{0, 0.1, 0.9, 0.9}, {0.1, 0, 0.9, 0.9}, {0.9, 0.9, 0, 0.9}, {0.9, 0.9, 0.9, 0}},
                                     0.3);
  // Frame 2 is 0.9 from the others, beyond the threshold, but 0 from itself. That edge keeps it
  // from counting as a frame without edges, so the next hop goes to frame 0 and not to another
  // frame of its cluster.
  EXPECT_EQ(hop(model, {2.0 / 3.0}), 2);
  EXPECT_EQ(hop(model, {2.0 / 3.0}), 0);
  EXPECT_EQ(hop(model, {2.0 / 3.0}), 1);
}

TEST(GraphWalk, AFrameWithoutEdgesHandsOverToTheNextFrameOfItsClusterAndForgetsItsTransitions) {
  // Two clusters, interleaved; inside each every distance is 0.1.
  const std::vector<std::int64_t> labels{0, 1, 0, 1, 0};
  auto model = smallModel({{0, 0.9, 0.1, 0.9, 0.1},
                           {0.9, 0, 0.9, 0.1, 0.9},
                           {0.1, 0.9, 0, 0.9, 0.1},
                           {0.9, 0.1, 0.9, 0, 0.9},
                           {0.1, 0.9, 0.1, 0.9, 0}},
                          0.3, labels);
  const HopParameters walk{0.0, 0.3, 10};
  EXPECT_EQ(hop(model, walk), 0);
  EXPECT_EQ(hop(model, walk), 2); // tie with 4: lower frame first
  EXPECT_EQ(hop(model, walk), 0);
  EXPECT_EQ(hop(model, walk), 4); // 0 -> 2 is barred
  EXPECT_EQ(hop(model, walk), 0);
  ASSERT_GT(model.forgetMemory(0, 2), 0.0);
  ASSERT_GT(model.forgetMemory(0, 4), 0.0);

  // An edge needs a distance below the threshold, so at 0.0 even the edge from a frame to itself
  // is gone.
  const HopParameters cutOff{0.0, 0.0, 10};
  EXPECT_EQ(hop(model, cutOff), 2);
  EXPECT_EQ(model.forgetMemory(0, 4), 0.0); // row 0 cleared ...
  EXPECT_EQ(model.forgetMemory(0, 2), 10.0); // ... before the transition taken is barred
  EXPECT_EQ(hop(model, cutOff), 4);
  // Cluster 0 holds frames 0, 2 and 4; after its last frame the search for the next one wraps
  // round to 0.
  EXPECT_EQ(hop(model, cutOff), 0);

  // A frame alone in its cluster: no other frame of its label, so frame 0.
  auto lonely = smallModel({{0, 0.1, 0.1}, {0.1, 0, 0.1}, {0.1, 0.1, 0}}, 0.0, {0, 0, 1});
  EXPECT_EQ(hop(lonely, {1.0, 0.0}), 2);
  EXPECT_EQ(hop(lonely, {1.0, 0.0}), 0);
}

TEST(GraphWalk, BarredFramesAreNeitherEnteredNorLeftByTheWalk) {
  // Frame 1 is barred: the jump to it moves on to frame 2, and the walk
  // between 0 and 2 never enters it although it is nearest to both.
  auto model = smallModel({{0, 0.01, 0.2, 0.9}, {0.01, 0, 0.01, 0.9}, {0.2, 0.01, 0, 0.9}, {0.9, 0.9, 0.9, 0}}, 0.3,
                          {}, {0, 1, 0, 0});
  EXPECT_EQ(model.transitionMask(0, 1), 0.0);
  // A barred frame lacks even the edge to itself that a free frame has.
  EXPECT_EQ(model.transitionMask(1, 1), 0.0);
  EXPECT_EQ(model.transitionMask(0, 2), 1.0);
  // 1 / 3 of four frames asks for frame 1, which is barred. With forgetfulness 0 no transition is
  // held back afterwards, so the bar alone must keep the walk out of frame 1.
  EXPECT_EQ(hop(model, {1.0 / 3.0, 0.3, 0}), 2);
  for (int h = 0; h < 6; ++h) EXPECT_NE(hop(model, {1.0 / 3.0, 0.3, 0}), 1);
}

TEST(GraphWalk, ThresholdChangeTakesEffectAtOnceAndChangingBackRestoresTheEdges) {
  const WalkData data = randomWalkData(10, 2, 1, 21);
  GraphGrainModel model = modelOf(data, 0.3, 5);
  auto edges = [&model] {
    std::vector<double> all;
    for (Index i = 0; i < 10; ++i)
      for (Index j = 0; j < 10; ++j) all.push_back(model.adjacency(i, j));
    return all;
  };
  const std::vector<double> at03 = edges();
  hop(model, {0.0, 0.1});
  EXPECT_EQ(model.activeThreshold(), 0.1);
  const std::vector<double> at01 = edges();
  // Makes sure that some distances lie between 0.1 and 0.3; without them the return to 0.3 below
  // would prove nothing.
  EXPECT_NE(at01, at03);
  // The comparison is strict: a distance equal to the threshold gives no edge. A pair that is near
  // enough still needs its transition mask, which is 0 where a barred frame is involved.
  for (Index i = 0; i < 10; ++i)
    for (Index j = 0; j < 10; ++j)
      EXPECT_EQ(at01[std::size_t(i * 10 + j)], model.distance(i, j) < 0.1 ? model.transitionMask(i, j) : 0.0);
  hop(model, {0.0, 0.3});
  EXPECT_EQ(edges(), at03);
}

TEST(GraphWalk, AJumpWhenNoFrameHasAnEdgeStaysOnTheRequestedFrame) {
  // No threshold: no edges anywhere.
  GraphGrainModel model = modelOf(randomWalkData(9, 2, 0, 31), 0.0, 1);
  // 0.5 of nine frames is frame 4; with no frame to move on to, the jump ends where it was asked
  // to go.
  EXPECT_EQ(hop(model, {0.5, 0.0}), 4);
  // Every frame barred but the last: the jump moves on to it. Every frame
  // barred: the jump stays where it was asked to go.
  auto lastFree = smallModel({{0, 0.1, 0.1}, {0.1, 0, 0.1}, {0.1, 0.1, 0}}, 0.3, {}, {1, 1, 0});
  // Of three frames 0.5 asks for frame 1, here and in the next case.
  EXPECT_EQ(hop(lastFree, {0.5}), 2);
  auto allBarred = smallModel({{0, 0.1, 0.1}, {0.1, 0, 0.1}, {0.1, 0.1, 0}}, 0.3, {}, {1, 1, 1});
  EXPECT_EQ(hop(allBarred, {0.5}), 1);
}

TEST(GraphWalk, StepsAllocateNothing) {
  const WalkData data = randomWalkData(40, 2, 2, 41);
  GraphGrainModel model = modelOf(data, 0.3, 3);
  ParameterSchedule schedule(40, 4);
  Spectrum spectrum(static_cast<std::size_t>(model.binCount()));
  std::array<double, 2> report{};
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  // Counting starts here, so the model, the schedule and the spectrum have to be made before.
  // schedule.next() runs inside the count and must not allocate either.
  const AllocationWatch allocations;
  for (int h = 0; h < 2000; ++h) {
    const HopParameters& p = schedule.next();
    // The phase alternates with the hop instead of coming from the schedule, so both ways of
    // making the spectrum get 1000 hops.
    model.step(spectrum.data(), p.start, p.threshold, p.forgetfulness, p.randomness, h % 2, report);
  }
  EXPECT_EQ(allocations.count(), 0);
}

} // namespace
} // namespace veltra::client::graphgrain::testing
