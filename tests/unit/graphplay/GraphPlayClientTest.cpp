/*
 * Drives a GraphPlayClient offline through the two calls that matter to it: analyze, which builds
 * a model from the parameters and leaves it waiting, and process, which takes a waiting model over
 * and plays it. Player bundles the parameters with the client, and its block method runs one
 * process call, so a test has to play a block after analyze before liveModel shows the new result.
 * Fake buffers stand in for the source and the report; they count acquisitions and releases and
 * can be told to refuse access. The tests cover failed and repeated analyses, channel and rate
 * handling, reporting, faithful resynthesis, and playback without heap traffic.
 */
#include "clients/graphplay/GraphPlayClient.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/FakeBuffer.hpp"
#include "tests/unit/support/TestSignals.hpp"

namespace veltra::client::graphplay {
namespace {

using veltra::test::FakeBuffer;
using veltra::test::partialsTone;

struct Player {
  // The fixed seed makes analyses of equal input comparable bit for bit between two players. The
  // -1 leaves the FFT size to be derived from the window: 1024 here, as the hand-over test below
  // checks.
  explicit Player(std::shared_ptr<BufferAdaptor> source) : params(GraphPlayClient::descriptors()), client(params) {
    params.setBuffer(kSource, std::move(source));
    params.setFFT(kFFTSettings, 1024, 256, -1);
    params.setLong(kNumBands, 40);
    client.setAnalysisSeed(17);
  }

  // One block of `length` samples; returns the output.
  std::vector<float> block(Index length = 64, float garbage = 5.0f) {
    // The output is prefilled with a non-zero value, so a sample that process leaves unwritten
    // shows up instead of passing for silence.
    std::vector<float> out(static_cast<std::size_t>(length), garbage);
    AudioView view{out.data(), length};
    client.process(params, nullptr, 0, &view, 1);
    return out;
  }

  // The client is constructed from params, and members are initialised in declaration order, so
  // params has to stay declared ahead of client.
  ParameterSet params;
  GraphPlayClient client;
};

// Each bad input is tried twice, on a fresh client and on one that already holds a waiting model,
// because a failure must neither produce a model nor discard one.
TEST(GraphPlayClient, FailedAnalysesLeaveModelsAndFlagAlone) {
  struct Case {
    const char* what;
    std::shared_ptr<FakeBuffer> source; // null: no buffer given
    Index numBands;
    std::string message;
  };
  auto unacquirable = FakeBuffer::mono(partialsTone(4096));
  unacquirable->acquirable = false;
  auto absent = FakeBuffer::mono(partialsTone(4096));
  absent->present = false;
  // Claims more frames than memory can hold: copying it out fails cleanly.
  auto huge = std::make_shared<FakeBuffer>(1, 1, 44100.0);
  huge->frames = Index(1) << 62;
  const Case cases[] = {
      {"no buffer", nullptr, 40, "Source Buffer Supplied But Invalid"},
      {"not acquirable", unacquirable, 40, "Source Buffer Supplied But Invalid"},
      {"not present", absent, 40, "Source Buffer Supplied But Invalid"},
      {"no frames", std::make_shared<FakeBuffer>(0, 1, 44100.0), 40, "Empty source buffer"},
      {"negative bands", FakeBuffer::mono(partialsTone(4096)), -3, "numBands is -3: use 0 or more mel bands"},
      {"out of memory", huge, 40, "Not enough memory to read the source. Use a shorter source"},
  };
  for (const Case& c : cases) {
    // Without an earlier analysis: nothing becomes ready.
    Player first(c.source);
    first.params.setLong(kNumBands, c.numBands);
    const Result result = first.client.analyze(first.params);
    EXPECT_EQ(result.status(), Result::Status::Error) << c.what;
    EXPECT_EQ(result.message(), c.message) << c.what;
    EXPECT_FALSE(first.client.freshModelReady()) << c.what;

    // After a good analysis waiting for playback: it stays waiting and is
    // the one playback takes over.
    Player second(FakeBuffer::mono(partialsTone(3000)));
    ASSERT_TRUE(second.client.analyze(second.params).ok());
    // Only now does the failing input replace the good one, so the model from the 3000 samples is
    // still waiting when the second analysis gives up.
    second.params.setBuffer(kSource, c.source);
    second.params.setLong(kNumBands, c.numBands);
    EXPECT_EQ(second.client.analyze(second.params).message(), c.message) << c.what;
    EXPECT_TRUE(second.client.freshModelReady()) << c.what;
    second.block();
    // The frame count identifies the surviving model: 3000 / 256 is 11 in integer division, plus
    // one gives 12 frames.
    EXPECT_EQ(second.client.liveModel().frameCount(), 3000 / 256 + 1) << c.what;
  }
  // Every access that was granted was released.
  for (const Case& c : cases) {
    // The null source and the one refusing access have nothing to balance. Each remaining buffer
    // is shared by both players of its case, so the counters add up over all its analyses, failed
    // ones included.
    if (c.source && c.source->acquirable) {
      EXPECT_EQ(c.source->acquisitions, c.source->releases) << c.what;
    }
  }
}

TEST(GraphPlayClient, ErrorsThrownInsideTheAnalysisBecomeResults) {
  Player player(FakeBuffer::mono(partialsTone(4096)));
  player.params.setFFT(kFFTSettings, 1000, 250, 1000); // not a power of two: the transform refuses it
  const Result result = player.client.analyze(player.params);
  EXPECT_EQ(result.status(), Result::Status::Error);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix and leaves the wording after it open.
  EXPECT_EQ(result.message().rfind("Analysis failed: ", 0), 0u) << result.message();
  EXPECT_FALSE(player.client.freshModelReady());
}

// A hop longer than the source gives 100 / 512 + 1 = 1 frame, whose only distance is to itself and
// therefore 0.
TEST(GraphPlayClient, ShortSourceIsOneFramePlayedForever) {
  auto report = std::make_shared<FakeBuffer>(2, 1, 44100.0, -7.0f);
  Player player(FakeBuffer::mono(partialsTone(100)));
  player.params.setFFT(kFFTSettings, 2048, 512, -1);
  player.params.setBuffer(kOutputBuffer, report);
  // Analysed all the same, with a word that the settings outgrow the source.
  const Result result = player.client.analyze(player.params);
  ASSERT_EQ(result.status(), Result::Status::Warning);
  EXPECT_EQ(result.message(),
            "window size (2048) beyond the source's length (100 samples): every frame reaches beyond the source; "
            "use a smaller window or a longer source; hop size (512) beyond the source's length (100 samples): the "
            "analysis has a single frame; use a smaller hop");
  // Twenty blocks make 1280 samples, so frames start at output samples 0, 512 and 1024. Playback
  // must return to frame 0 each time, and the zeros in the report replace its initial -7.
  for (int b = 0; b < 20; ++b) player.block();
  const GraphPlayModel& model = player.client.liveModel();
  EXPECT_EQ(model.frameCount(), 1);
  EXPECT_EQ(model.distances(), algorithm::FloatMatrix::Zero(1, 1));
  EXPECT_EQ(model.distance(0, 0), 0.0);
  EXPECT_EQ(report->samples, (std::vector<float>{0.0f, 0.0f}));
}

// The rate 22050.5 must act as 22050, and the right channel must have no influence. The two
// unequal comparisons show that the equal ones mean something: another channel or a rate one
// higher does change the result.
TEST(GraphPlayClient, AnalysesTheFirstChannelWithTheTruncatedRate) {
  const std::vector<float> left = partialsTone(6000), right = partialsTone(6000, 11025.0);
  auto stereo = std::make_shared<FakeBuffer>(6000, 2, 22050.5);
  for (Index i = 0; i < 6000; ++i) {
    stereo->at(i, 0) = left[static_cast<std::size_t>(i)];
    stereo->at(i, 1) = right[static_cast<std::size_t>(i)];
  }
  auto analysed = [](std::shared_ptr<BufferAdaptor> source) {
    auto player = std::make_unique<Player>(std::move(source));
    EXPECT_TRUE(player->client.analyze(player->params).ok());
    // Without this block the analysed model would still be waiting and liveModel would not show
    // it.
    player->block();
    return player;
  };
  const auto fromStereo = analysed(stereo);
  const auto fromLeft = analysed(FakeBuffer::mono(left, 22050.0));
  const auto fromRight = analysed(FakeBuffer::mono(right, 22050.0));
  const auto otherRate = analysed(FakeBuffer::mono(left, 22051.0));
  const GraphPlayModel& model = fromStereo->client.liveModel();
  EXPECT_EQ(model.spectrogram(), fromLeft->client.liveModel().spectrogram());
  EXPECT_EQ(model.distances(), fromLeft->client.liveModel().distances());
  EXPECT_NE(model.spectrogram(), fromRight->client.liveModel().spectrogram());
  EXPECT_NE(model.distances(), otherRate->client.liveModel().distances()) << "the rate reaches the mel bands";
}

// A second analysis before any playback replaces the waiting model. The lengths tell them apart:
// 5000 samples would give 20 frames, 9000 give 36.
TEST(GraphPlayClient, TheLastOfTwoAnalysesIsTakenOver) {
  Player player(FakeBuffer::mono(partialsTone(5000)));
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  player.params.setBuffer(kSource, FakeBuffer::mono(partialsTone(9000)));
  player.params.setFloat(kThreshold, 0.125);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  EXPECT_TRUE(player.client.freshModelReady());
  player.block();
  EXPECT_FALSE(player.client.freshModelReady());
  EXPECT_EQ(player.client.liveModel().frameCount(), 9000 / 256 + 1);
  const SpectralSettings& settings = player.client.liveModel().settings();
  EXPECT_EQ(settings.windowSize, 1024);
  EXPECT_EQ(settings.hopSize, 256);
  EXPECT_EQ(settings.fftSize, 1024);
}

// The blocks arrive filled with 5 and must come back as zeros, while the report keeps its -7
// because there is no played frame to write.
TEST(GraphPlayClient, SilentAndUnreportedUntilAnalysed) {
  auto report = std::make_shared<FakeBuffer>(2, 1, 44100.0, -7.0f);
  Player player(FakeBuffer::mono(partialsTone(5000)));
  player.params.setBuffer(kOutputBuffer, report);
  for (int b = 0; b < 10; ++b) {
    EXPECT_EQ(player.block(), std::vector<float>(64, 0.0f));
  }
  EXPECT_EQ(report->samples, (std::vector<float>{-7.0f, -7.0f}));
  EXPECT_EQ(report->acquisitions, report->releases);
}

TEST(GraphPlayClient, ReportsThePlayedFrameOnlyIntoTwoFrameBuffers) {
  for (const Index reportFrames : {1, 2, 3}) {
    auto report = std::make_shared<FakeBuffer>(reportFrames, 1, 44100.0, -7.0f);
    Player player(FakeBuffer::mono(partialsTone(44100)));
    player.params.setBuffer(kOutputBuffer, report);
    player.params.setLong(kMinDur, 100000); // play straight on from frame 0
    ASSERT_TRUE(player.client.analyze(player.params).ok());
    // Forty blocks span 2560 samples, so playback reaches frame 9 of 173 and never meets the end
    // of the source. Block 7, for example, still reports frame 7 / 4 = 1.
    for (Index b = 0; b < 40; ++b) {
      player.block(64);
      // Hop 256 in blocks of 64: a frame starts in every fourth block.
      const std::vector<float> expected =
          reportFrames == 2 ? std::vector<float>{static_cast<float>(b / 4), 0.0f}
                            : std::vector<float>(static_cast<std::size_t>(reportFrames), -7.0f);
      ASSERT_EQ(report->samples, expected) << reportFrames << " frames, block " << b;
    }
    EXPECT_EQ(report->acquisitions, report->releases);
  }
}

TEST(GraphPlayClient, PlayingStraightOnGivesTheSourceBack) {
  const Index window = 1024;
  const std::vector<float> source = partialsTone(20000);
  Player player(FakeBuffer::mono(source));
  player.params.setLong(kMinDur, 100000);
  ASSERT_TRUE(player.client.analyze(player.params).ok());
  std::vector<float> played;
  for (int b = 0; b < 250; ++b) {
    const std::vector<float> out = player.block(64);
    played.insert(played.end(), out.begin(), out.end());
  }
  // Frame t is centred on source sample t H and starts at output sample t H:
  // the output is the source delayed by half a window.
  double worst = 0.0;
  // The comparison starts one window in, where four windows at hop 256 overlap on each sample; the
  // earliest output has fewer. Output sample 1024 is held against source sample 512.
  for (Index t = window; t < static_cast<Index>(played.size()); ++t) {
    worst = std::max(worst, std::abs(static_cast<double>(played[static_cast<std::size_t>(t)]) -
                                     source[static_cast<std::size_t>(t - window / 2)]));
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(GraphPlayClient, PlaybackAndHandOverDoNotAllocate) {
  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  auto report = std::make_shared<FakeBuffer>(2, 1, 44100.0);
  Player player(FakeBuffer::mono(partialsTone(20000)));
  player.params.setBuffer(kOutputBuffer, report);
  player.params.setLong(kMinDur, 2);
  // The output is allocated once out here, because Player::block creates a vector per call and the
  // watch would count it.
  std::vector<float> out(64);
  AudioView view{out.data(), 64};
  player.client.process(player.params, nullptr, 0, &view, 1); // the unit plays silence before any analysis
  // New analyses, taken over in the first block: the first one, one with the
  // same settings, then new window, hop and FFT sizes.
  const SpectralSettings rounds[] = {{1024, 256, -1}, {1024, 256, -1}, {512, 128, 1024}, {2048, 300, 4096},
                                     {1024, -1, -1}};
  std::int64_t allocations = 0, releases = 0;
  for (int round = 0; round < 5; ++round) {
    const SpectralSettings& settings = rounds[round];
    player.params.setFFT(kFFTSettings, settings.windowSize, settings.hopSize, settings.fftSize);
    player.params.setFloat(kStart, 0.25 * (round % 4));
    ASSERT_TRUE(player.client.analyze(player.params).ok());
    // The watch starts after analyze, which may allocate freely. It covers the hand-over in the
    // first block and the playback that follows.
    const veltra::test::AllocationWatch watch;
    for (int b = 0; b < 300; ++b) {
      // The threshold moves from block to block between 0 and 0.6, so playback has to cope with
      // changing values without allocating. The parameter write itself is under the watch too.
      player.params.setFloat(kThreshold, b % 7 == 0 ? 0.0 : 0.05 * (b % 13));
      player.client.process(player.params, nullptr, 0, &view, 1);
    }
    // Both counts are read before the expectations run, so that nothing those allocate is
    // included.
    allocations += watch.count();
    releases += watch.releases(); // what a hand-over displaces dies with the next analysis
    EXPECT_FALSE(player.client.freshModelReady());
    // The requested sizes may hold -1, so the model is compared with the resolved settings. The
    // last round leaves both hop and FFT size to be derived.
    EXPECT_EQ(player.client.liveModel().settings(), settings.effective());
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(releases, 0);
}

} // namespace
} // namespace veltra::client::graphplay
