// Assembling a model from the parts of an analysis and the transient barrier.
#include "WalkFixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace veltra::client::graphgrain::testing {
namespace {

// Frames come out in ascending order, which the comparison with range() relies on; if no flag is
// set the list is empty.
std::vector<Index> barredFrames(const std::vector<std::uint8_t>& flags) {
  std::vector<Index> frames;
  for (std::size_t t = 0; t < flags.size(); ++t)
    if (flags[t]) frames.push_back(static_cast<Index>(t));
  return frames;
}

// Both ends are included, so range(8, 12) holds five frames; a last below first gives an empty
// vector.
std::vector<Index> range(Index first, Index last) {
  std::vector<Index> r;
  for (Index t = first; t <= last; ++t) r.push_back(t);
  return r;
}

TEST(TransientBarrier, BarsTwoFramesBeforeAndAfterEachChangeClippedBeforeTheLastFrame) {
  struct Case {
    Index frames;
    std::vector<Index> changes;
    std::vector<Index> barred;
  };
  // A change at frame c bars c - 2 to c + 2, cut at frame 0 below and at the last but one frame
  // above. Of 100 frames, a change at 97 would reach 99 but stops at 98; of 4 frames, a change at
  // 1 gives 0 to 2 instead of -1 to 3. The spans around 10 and 12 overlap and merge into 8 to 14,
  // while those around 10 and 40 leave a gap.
  const Case cases[] = {
      {100, {10}, range(8, 12)},
      {100, {1}, range(0, 3)},
      {100, {97}, range(95, 98)},
      {100, {10, 12}, range(8, 14)},
      {100, {10, 40}, [] {
         auto r = range(8, 12);
         auto s = range(38, 42);
         r.insert(r.end(), s.begin(), s.end());
         return r;
       }()},
      {4, {1}, range(0, 2)},
      {1, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(barredFrames(barrierFlags(c.changes, c.frames)), c.barred);
}

TEST(ModelAssembly, ANewModelIsEmptyAndAnAssembledOneStartsItsWalkAfresh) {
  GraphGrainModel fresh(7);
  EXPECT_FALSE(fresh.analysed());
  EXPECT_EQ(fresh.currentFrame(), 0);
  EXPECT_EQ(fresh.lastStartFrame(), -1);
  EXPECT_EQ(fresh.frameCount(), 0);

  const WalkData data = randomWalkData(6, 2, 1, 3);
  GraphGrainModel model = modelOf(data, 0.25, 7);
  EXPECT_TRUE(model.analysed());
  EXPECT_EQ(model.frameCount(), 6);
  // Five bins follow from an FFT size of 8, as 8 / 2 + 1.
  EXPECT_EQ(model.binCount(), 5);
  EXPECT_EQ(model.windowSize(), data.W);
  EXPECT_EQ(model.hopSize(), data.H);
  EXPECT_EQ(model.fftSize(), data.F);
  EXPECT_EQ(model.activeThreshold(), 0.25);
  EXPECT_EQ(model.lastStartFrame(), -1);
  EXPECT_EQ(model.rtpghi().binCount, 5);
  // Compares the whole engine state with a newly seeded one: assembling must not draw, or the walk
  // would no longer depend on the seed and its hops alone.
  EXPECT_TRUE(model.rng() == std::mt19937(7));
  EXPECT_EQ(model.labels(), data.labels);
}

TEST(ModelAssembly, DistancesBecomeSymmetricWithAZeroDiagonal) {
  WalkData data = randomWalkData(5, 1, 0, 4);
  // Assembly has to discard this value, since a frame is at distance 0 from itself.
  data.distances(1, 1) = 0.7;
  data.distances(3, 1) = 0.15; // lower triangle
  data.distances(1, 3) = 0.45; // upper triangle, overruled
  GraphGrainModel model = modelOf(data, 0.3, 1);
  EXPECT_EQ(model.distance(1, 1), 0.0);
  EXPECT_EQ(model.distance(1, 3), 0.15);
  EXPECT_EQ(model.distance(3, 1), 0.15);
  const algorithm::FloatMatrix& rounded = model.floatDistances();
  EXPECT_TRUE(rounded == rounded.transpose());
  EXPECT_EQ(rounded(1, 1), 0.0f);
  // The float nearest to 0.15 lies slightly above it, so rounding down gives the float below;
  // distance() must still return the exact double.
  EXPECT_EQ(rounded(1, 3), algorithm::roundDownToFloat(0.15));
  EXPECT_EQ(model.adjacency(1, 3), 1.0);
  EXPECT_EQ(model.adjacency(1, 1), 1.0); // a free frame has an edge to itself
}

TEST(ModelAssembly, RefusesPartsThatDoNotFitTogether) {
  const WalkData data = randomWalkData(6, 1, 0, 5);
  const std::vector<std::uint8_t> free(6, 0);
  struct Case {
    const char* what;
    Index frames, window, hop, fft, labels, flags;
  };
  // Each row departs in one value from a set that fits: 6 frames, window 8, hop 2, FFT size 8, 6
  // labels and 6 flags. An FFT size of 4 is shorter than the window and would give 3 bins instead
  // of 5.
  const Case cases[] = {{"window 0", 6, 0, 2, 8, 6, 6},   {"hop 0", 6, 8, 0, 8, 6, 6},
                        {"fft 4", 6, 8, 2, 4, 6, 6},      {"five labels", 6, 8, 2, 8, 5, 6},
                        {"seven flags", 6, 8, 2, 8, 6, 7}, {"distances 5 x 5", 5, 8, 2, 8, 6, 6}};
  for (const Case& c : cases) {
    GraphGrainModel model(1);
    EXPECT_THROW(model.assemble(data.spectrogram, data.magnitudes, data.distances.topLeftCorner(c.frames, c.frames),
                                {c.window, c.hop, c.fft}, 0.3,
                                std::vector<std::int64_t>(static_cast<std::size_t>(c.labels), 0),
                                std::vector<std::uint8_t>(static_cast<std::size_t>(c.flags), 0)),
                 std::invalid_argument)
        << c.what;
    // A refused assembly must leave the model as empty as it was before the call.
    EXPECT_FALSE(model.analysed()) << c.what;
  }
  GraphGrainModel empty(1);
  // Here the parts agree with each other, but an analysis of no frames is refused as well.
  EXPECT_THROW(empty.assemble(ComplexRowMatrix(0, 5), RealRowMatrix(0, 5), RealMatrix(0, 0), {8, 2, 8}, 0.3, {}, {}),
               std::invalid_argument);
}

TEST(ModelAssembly, SwapExchangesWholeModelsAndTheirWalks) {
  GraphGrainModel a = modelOf(randomWalkData(6, 1, 0, 6), 0.3, 1);
  GraphGrainModel b(2);
  std::array<double, 2> report{};
  std::vector<std::complex<double>> spectrum(5);
  a.step(spectrum.data(), 1.0, 0.3, 4, 0.5, 0, report);
  // The first step jumps to the start, 1.0 of six frames being frame 5; this one walks on from
  // there, so the model has a transition to carry through the swap.
  a.step(spectrum.data(), 1.0, 0.3, 4, 0.5, 0, report);
  const GraphGrainModel copy = a;

  std::swap(a, b); // as the hand-over exchanges models
  EXPECT_FALSE(a.analysed());
  EXPECT_TRUE(a.rng() == std::mt19937(2));
  ASSERT_TRUE(b.analysed());
  EXPECT_EQ(b.currentFrame(), copy.currentFrame());
  EXPECT_EQ(b.hopCount(), 2);
  EXPECT_TRUE(b.rng() == copy.rng());
  // Row 5 is the frame the second step left, so this entry belongs to the transition it made.
  EXPECT_EQ(b.forgetMemory(5, b.currentFrame()), copy.forgetMemory(5, copy.currentFrame()));
  EXPECT_EQ(b.floatDistances(), copy.floatDistances());
  EXPECT_EQ(b.distance(2, 4), copy.distance(2, 4));
}

} // namespace
} // namespace veltra::client::graphgrain::testing
