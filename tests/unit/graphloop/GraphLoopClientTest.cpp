/*
 * Checks the loop-playing client from the outside, with fake buffers and generated signals in
 * place of a host. The path under test has two steps: analyze() builds a model that waits as the
 * fresh one, and the next process() call makes it the live one, plays from it and reports the
 * loop. A test therefore has to run at least one block after an analysis before it can look at the
 * live model. Other tests check that a failed analysis leaves earlier results alone and that
 * processing neither allocates nor frees memory.
 */
#include "clients/graphloop/GraphLoopClient.hpp"

#include "clients/AnalysisSupport.hpp"
#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/FakeBuffer.hpp"
#include "tests/unit/support/TestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace veltra::client::graphloop {
namespace {

using veltra::test::AllocationWatch;
using veltra::test::FakeBuffer;
using veltra::test::partialsTone;

constexpr Index kWindow = 1024;
constexpr Index kHop = 256;
constexpr double kRate = 44100.0;

// Eight tones, one per hop, over and over: frames eight hops apart hold the
// same tones, so the source repeats every 8 frames. The tones drift slowly
// upwards, so that frames further apart are a little less alike.
std::vector<float> eightFrameCycle(Index length) {
  // The phase is summed sample by sample, so a change of tone or drift bends the wave but never
  // makes it jump. Halfway through the source, slot 1 has 750 Hz times a drift of 1.025, which is
  // 768.75 Hz.
  std::vector<float> samples(static_cast<std::size_t>(length));
  double phase = 0.0;
  for (Index i = 0; i < length; ++i) {
    const Index slot = (i / kHop) % 8;
    const double drift = 1.0 + 0.05 * static_cast<double>(i) / static_cast<double>(length);
    phase += 2.0 * M_PI * (300.0 + 450.0 * static_cast<double>(slot)) * drift / kRate;
    samples[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(phase));
  }
  return samples;
}

// Fills the report buffer beforehand. Frame numbers, periods and counts are not negative, so a -7
// still there means that nothing was written.
constexpr float kUntouched = -7.0f;

// One client with its parameters and a four-frame report buffer, set up afresh for each case so
// that no model carries over. The source may be null, which the failure cases use.
struct Player {
  explicit Player(std::shared_ptr<BufferAdaptor> source) : params(GraphLoopClient::descriptors()), client(params) {
    params.setBuffer(kSource, std::move(source));
    params.setFFT(kFFTSettings, kWindow, kHop, -1);
    params.setLong(kNumBands, 40);
    report = std::make_shared<FakeBuffer>(4, 1, kRate, kUntouched);
    params.setBuffer(kOutputBuffer, report);
  }

  // Runs one process() call without input. The output starts out full of garbage, so a silent
  // result proves that the client wrote zeros and did not merely leave the block alone. The
  // default of 64 samples is a quarter of a hop, so four calls make one hop.
  std::vector<float> block(Index length = 64, float garbage = 5.0f) {
    std::vector<float> out(static_cast<std::size_t>(length), garbage);
    AudioView view{out.data(), length};
    client.process(params, nullptr, 0, &view, 1);
    return out;
  }

  std::vector<float> reported() const { return report->samples; }

  // Must stay declared before client: members are initialised in the order of declaration, and
  // client is constructed from params.
  ParameterSet params;
  GraphLoopClient client;
  std::shared_ptr<FakeBuffer> report;
};

// Runs each bad request twice: on a new client, and on one that already has a good analysis
// waiting. The error must be the same, but in the second case the waiting model has to survive it.
TEST(GraphLoopClient, FailedAnalysesLeaveModelsAndFlagAlone) {
  struct Case {
    const char* what;
    std::shared_ptr<FakeBuffer> source; // null: no buffer given
    Index numBands;
    Index window;
    std::string message;
    Index hop = kHop;
  };
  // A source of 4000001 frames at hop 1: copied, but its table of frame
  // pairs alone (a bit each) would take a terabyte, so the analysis is
  // refused before it starts.
  const Index frames = 4000001;
  // Builds the expected message with the same estimate function, in units of a million bytes. The
  // arguments are the frame count, the sample count (one less at hop 1), the 513 bins of a
  // 1024-point spectrum and the 40 bands.
  const std::string tooLong = "Not enough memory to analyse the source: its 4000001 frames need about " +
                              std::to_string(std::lround(
                                  loopAnalysisBytes(frames, frames - 1, kWindow / 2 + 1, 40) / 1.0e6)) +
                              " MB for the spectra, band shapes and pairs of frames, and 8 bytes for each candidate "
                              "loop. Use a shorter source, a larger hop size or a lower threshold";
  // Two different ways to be unusable: this buffer refuses to be acquired, while the next one can
  // be acquired but holds nothing. Only the second has to be released again, which the end of the
  // test checks.
  auto unacquirable = FakeBuffer::mono(partialsTone(4096));
  unacquirable->acquirable = false;
  auto absent = FakeBuffer::mono(partialsTone(4096));
  absent->present = false;
  const Case cases[] = {
      {"no buffer", nullptr, 40, kWindow, "Source Buffer Supplied But Invalid"},
      {"not acquirable", unacquirable, 40, kWindow, "Source Buffer Supplied But Invalid"},
      {"not present", absent, 40, kWindow, "Source Buffer Supplied But Invalid"},
      {"no frames", std::make_shared<FakeBuffer>(0, 1, kRate), 40, kWindow, "Empty source buffer"},
      {"no bands", FakeBuffer::mono(partialsTone(4096)), 0, kWindow, "numBands is 0: use 1 or more mel bands"},
      {"negative bands", FakeBuffer::mono(partialsTone(4096)), -3, kWindow, "numBands is -3: use 1 or more mel bands"},
      {"no window", FakeBuffer::mono(partialsTone(4096)), 40, 0,
       "Unusable FFT settings (window 0, hop 256, FFT size 0): use a window of at least 1 sample and an FFT size "
       "not below it"},
      {"out of memory", FakeBuffer::mono(std::vector<float>(static_cast<std::size_t>(frames - 1), 0.1f)), 40, kWindow,
       tooLong, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without an earlier analysis: nothing becomes ready, nothing plays.
    Player first(c.source);
    first.params.setLong(kNumBands, c.numBands);
    first.params.setFFT(kFFTSettings, c.window, c.hop, -1);
    const Result result = first.client.analyze(first.params);
    EXPECT_EQ(result.status(), Result::Status::Error);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_FALSE(first.client.freshModelReady());
    EXPECT_EQ(first.block(), std::vector<float>(64, 0.0f));
    EXPECT_FALSE(first.client.liveModel().analysed());

    // After a good analysis waiting for playback: it stays waiting and is
    // the one playback takes over.
    Player second(FakeBuffer::mono(partialsTone(3000)));
    // No block runs between this analysis and the failing one, so the good model is still waiting
    // when the error occurs.
    ASSERT_TRUE(second.client.analyze(second.params).ok());
    second.params.setBuffer(kSource, c.source);
    second.params.setLong(kNumBands, c.numBands);
    second.params.setFFT(kFFTSettings, c.window, c.hop, -1);
    EXPECT_EQ(second.client.analyze(second.params).message(), c.message);
    EXPECT_TRUE(second.client.freshModelReady());
    second.block();
    EXPECT_TRUE(second.client.liveModel().analysed());
    // 3000 samples at hop 256 make 11 + 1 = 12 frames, which shows that the model taken over is
    // the one from the good source.
    EXPECT_EQ(second.client.liveModel().frameCount(), 3000 / kHop + 1);
  }
  // The buffer that could be acquired was released again each time.
  EXPECT_GT(absent->acquisitions, 0);
  // The cases share this buffer between both players, so the counts cover every attempt. One early
  // return without a release would make them differ.
  EXPECT_EQ(absent->releases, absent->acquisitions);
}

TEST(GraphLoopClient, SourceRepeatingEveryEightFramesReportsPeriodEight) {
  Player player(FakeBuffer::mono(eightFrameCycle(kHop * 300)));
  player.params.setEnum(kQuantize, 1);
  player.params.setFloat(kThreshold, 0.3);
  player.params.setFloat(kStart, 0.3);
  player.params.setFloat(kEnd, 0.62);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  player.block(kHop); // hands over, plays one hop

  const LoopModel& model = player.client.liveModel();
  EXPECT_EQ(model.frameCount(), 301);
  EXPECT_EQ(model.period(), 8);
  ASSERT_GT(model.candidateCount(), 0);
  const algorithm::PlanePoints candidates = model.candidates();
  // Each row is a start and an end frame. With quantizing on, only lengths that are whole periods
  // may remain: (3, 19) passes with 16 frames, (3, 20) would not.
  for (Index r = 0; r < candidates.rows(); ++r) {
    const auto pair = candidates.row(r);
    EXPECT_EQ((pair(1) - pair(0)) % 8, 0) << pair;
  }
  const auto& loop = model.loopPoints();
  EXPECT_EQ(static_cast<Index>(loop[1] - loop[0]) % 8, 0);
  // The report holds loop start, loop end, period and number of candidates, in that order.
  EXPECT_EQ(player.reported(), (std::vector<float>{static_cast<float>(loop[0]), static_cast<float>(loop[1]), 8.0f,
                                                   static_cast<float>(model.candidateCount())}));
}

TEST(GraphLoopClient, PlaysTheSourceWhenThereIsNoLoop) {
  // Threshold 0: no candidates, the whole source plays frame after frame, so
  // the output is the source delayed by half a window.
  const std::vector<float> source = partialsTone(kHop * 80);
  Player player(FakeBuffer::mono(source));
  player.params.setFloat(kThreshold, 0.0);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  std::vector<float> out;
  // 160 blocks of 64 samples are 40 hops, half of the 80-hop source, so playback does not reach
  // the end and wrap within the comparison.
  for (int b = 0; b < 40 * 4; ++b) {
    const std::vector<float> block = player.block(64);
    out.insert(out.end(), block.begin(), block.end());
  }
  EXPECT_EQ(player.client.liveModel().candidateCount(), 0);
  // Without candidates the loop end is the frame count itself, 80 + 1 = 81, one past the last
  // frame. An end taken from a candidate pair is at most 80.
  EXPECT_EQ(player.reported(), (std::vector<float>{0.0f, 81.0f, static_cast<float>(player.client.liveModel().period()),
                                                   0.0f}));
  double worst = 0.0;
  // Starting two windows in leaves out the beginning of the stream and keeps the source index from
  // going negative: the first comparison is out[2048] with source[1536].
  for (Index t = 2 * kWindow; t < static_cast<Index>(out.size()); ++t) {
    worst = std::max(worst, std::abs(static_cast<double>(out[t]) - source[t - kWindow / 2]));
  }
  EXPECT_LT(worst, 1e-4);
}

// Tries one frame too few, the exact size and one too many. A buffer of the wrong size must stay
// wholly untouched, not be filled in part, and must still be released as often as it was acquired.
TEST(GraphLoopClient, ReportsOnlyIntoFourFrameBuffers) {
  for (const Index frames : {3, 4, 5}) {
    Player player(FakeBuffer::mono(partialsTone(kHop * 40)));
    auto buffer = std::make_shared<FakeBuffer>(frames, 1, kRate, kUntouched);
    player.params.setBuffer(kOutputBuffer, buffer);

    player.block(); // before any analysis: silent, nothing reported
    EXPECT_EQ(buffer->samples, std::vector<float>(frames, kUntouched));

    player.params.setFloat(kThreshold, 1.0);
    ASSERT_TRUE(player.client.analyze(player.params).ok());
    player.block();
    const Index T = 41;
    if (frames == 4) {
      // Threshold 1 admits every pair of the 41 frames, 41 * 40 / 2 = 820 candidates, and the loop
      // chosen is the widest, from 0 to 40.
      EXPECT_EQ(buffer->samples, (std::vector<float>{0.0f, static_cast<float>(T - 1),
                                                     static_cast<float>(player.client.liveModel().period()),
                                                     static_cast<float>(T * (T - 1) / 2)}));
    } else {
      EXPECT_EQ(buffer->samples, std::vector<float>(frames, kUntouched)) << frames;
    }
    EXPECT_EQ(buffer->releases, buffer->acquisitions);
  }
}

TEST(GraphLoopClient, LaterAnalysisReplacesOneNotYetPlayed) {
  Player player(FakeBuffer::mono(partialsTone(kHop * 30)));
  player.params.setFloat(kThreshold, 0.0);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  player.params.setFloat(kThreshold, 1.0);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  player.block();
  EXPECT_FALSE(player.client.freshModelReady());
  // The first analysis, at threshold 0, would give no candidates, so 465 can only come from the
  // second one.
  EXPECT_EQ(player.client.liveModel().candidateCount(), 31 * 30 / 2);

  // And a new analysis after a hand-over starts again from frame 0 and
  // searches once, though the request has not changed.
  player.params.setFloat(kThreshold, 0.0);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  // Eight blocks of 64 samples are 512 samples, or two hops, hence play position 2. A position
  // carried over from the previous model would be higher.
  for (int b = 0; b < 8; ++b) player.block(); // two hops
  EXPECT_EQ(player.client.liveModel().playPosition(), 2);
  EXPECT_EQ(player.client.liveModel().candidateCount(), 0);
  EXPECT_EQ(player.client.liveModel().searchCount(), 1);
}

TEST(GraphLoopClient, SteadyStateAllocatesNothing) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  Player player(FakeBuffer::mono(partialsTone(kHop * 60)));
  player.params.setFloat(kThreshold, 0.5);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  std::vector<float> out(64);
  AudioView view{out.data(), 64};
  // The first blocks run before the watch exists, so their one-time set-up is not counted. The
  // output vector is also allocated beforehand for that reason.
  player.client.process(player.params, nullptr, 0, &view, 1); // hand-over and stream set-up
  player.client.process(player.params, nullptr, 0, &view, 1);
  const Index searchesBefore = player.client.liveModel().searchCount();
  const AllocationWatch watch;
  for (int b = 0; b < 400; ++b) {
    // Start runs over 0 to 0.39 and end over 0.5 to 0.86, so start stays below end. The cycles of
    // 40 and 37 have no common factor, so no pair repeats within 400 blocks and new searches keep
    // being needed.
    player.params.setFloat(kStart, 0.01 * (b % 40));
    player.params.setFloat(kEnd, 0.5 + 0.01 * (b % 37));
    player.client.process(player.params, nullptr, 0, &view, 1);
  }
  EXPECT_EQ(watch.count(), 0);
  EXPECT_EQ(watch.releases(), 0);
  // Guards against an empty success: without fresh searches the allocation counts would say
  // nothing about searching.
  EXPECT_GT(player.client.liveModel().searchCount(), searchesBefore + 20);
}

TEST(GraphLoopClient, HandOverNeitherAllocatesNorFrees) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  Player player(FakeBuffer::mono(partialsTone(kHop * 60)));
  player.params.setFloat(kThreshold, 0.5);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  std::vector<float> out(64);
  AudioView view{out.data(), 64};
  // Makes a first model live, so that each round below has an old one to displace and not just an
  // empty client to fill.
  player.client.process(player.params, nullptr, 0, &view, 1);
  // The same frame settings, then new window, hop and FFT sizes: the stream's
  // transforms come prepared with the model, so the block that takes the new
  // model over must be clean.
  const algorithm::SpectralSettings rounds[] = {{kWindow, kHop, -1}, {512, 128, 1024}, {2048, -1, 4096}};
  for (int round = 0; round < 3; ++round) {
    const algorithm::SpectralSettings& settings = rounds[round];
    player.params.setFFT(kFFTSettings, settings.windowSize, settings.hopSize, settings.fftSize);
    player.params.setFloat(kThreshold, 0.2 + 0.1 * round);
    ASSERT_TRUE(player.client.analyze(player.params).ok());
    // Created after analyze(), which may allocate freely; only the single block that takes the
    // model over is measured.
    const AllocationWatch watch;
    player.client.process(player.params, nullptr, 0, &view, 1);
    EXPECT_EQ(watch.count(), 0);
    EXPECT_EQ(watch.releases(), 0); // the displaced model waits for its disposal, never freed here
    EXPECT_FALSE(player.client.freshModelReady());
    // Compared in effective form, because the rounds use -1 for some sizes. The match also shows
    // that the new model, not the displaced one, is live.
    EXPECT_EQ(player.client.liveModel().settings(), settings.effective());
  }
}

} // namespace
} // namespace veltra::client::graphloop
