// The client: analysis results and their hand-over, silence before the first
// model, the walk's sound and report block by block.
#include "clients/graphgrain/GraphGrainClient.hpp"

#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace veltra::client::graphgrain::testing {
namespace {

using veltra::test::AllocationWatch;
using veltra::test::FakeBuffer;

// Equal to the default hop of parametersFor, so a block of output needs exactly one hop of the
// walk. The hop-by-hop comparison below relies on that.
constexpr Index kBlock = 64;

// Two seconds at 8 kHz: a sine, then noise, then another sine, on channel 0;
// channel 1 (when there is one) carries loud unrelated noise.
std::shared_ptr<FakeBuffer> sourceBuffer(Index channels = 1, Index frames = 16000) {
  // 8000.5 is not a whole number, while the reference models below are built with 8000 and must
  // still match the client's results exactly.
  auto buffer = std::make_shared<FakeBuffer>(frames, channels, 8000.5);
  // The fixed seed makes two calls with the same arguments return the same samples, though in
  // separate buffers.
  std::mt19937 engine(9);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (Index n = 0; n < frames; ++n) {
    const double t = double(n) / 8000.0;
    // Integer division gives 0, 1 or 2. With 16000 frames the noise starts at n = 5334 (16002 /
    // 16000 = 1) and the second sine at n = 10667 (32001 / 16000 = 2).
    const Index third = n * 3 / frames;
    buffer->at(n, 0) = third == 1 ? 0.3f * noise(engine) : float(0.5 * std::sin(6.283185307179586 * (third ? 900 : 300) * t));
    // Draws from the same engine as channel 0, so adding channels also changes the noise in the
    // middle third of channel 0. A reference must therefore read its samples back from the very
    // buffer the client analysed.
    for (Index c = 1; c < channels; ++c) buffer->at(n, c) = noise(engine);
  }
  return buffer;
}

// The FFT size of -1 follows the window: 256 gives 256 and 512 gives 512, as the tests check on
// the live model. With a single cluster the label in the report is 0 for any frame.
ParameterSet parametersFor(std::shared_ptr<BufferAdaptor> source, Index window = 256, Index hop = 64) {
  ParameterSet params(graphGrainDescriptors());
  params.setBuffer(kSource, std::move(source));
  params.setFFT(kFFTSettings, window, hop, -1);
  params.setLong(kNClusters, 1);
  params.setLong(kNumBands, 32);
  params.setEnum(kPhase, kPhaseOriginal);
  return params;
}

// Runs one block without inputs. The output starts at 7, not 0, so a client that leaves it
// unwritten cannot pass for a silent one.
std::vector<float> block(GraphGrainClient& client, const ParameterSet& params, float fill = 7.0f) {
  std::vector<float> out(static_cast<std::size_t>(kBlock), fill);
  AudioView view{out.data(), kBlock};
  client.process(params, nullptr, 0, &view, 1);
  return out;
}

// Runs the same table of failures twice, first with no model waiting and then with one waiting,
// because a failed analysis must neither raise the flag nor clear it.
TEST(GraphGrainClientAnalysis, FailuresReportWhatToChangeAndLeaveModelsAndFlagAlone) {
  struct Case {
    const char* what;
    std::shared_ptr<FakeBuffer> source;
    Index window, nClusters;
    std::string message; // exact, or the start of it when it ends in "..."
  };
  // Two different failures: one buffer refuses to be acquired, the other can be acquired but has
  // nothing behind it. Only the second has an acquisition to give back.
  auto unacquirable = sourceBuffer();
  unacquirable->acquirable = false;
  auto absent = sourceBuffer();
  absent->present = false;
  // In the cluster case 21 * 64 + 10 = 1354 samples make 1354 / 64 + 1 = 22 frames, which is too
  // few for 10 clusters.
  const Case cases[] = {
      {"no source", nullptr, 256, 1, "Source Buffer Supplied But Invalid"},
      {"not acquirable", unacquirable, 256, 1, "Source Buffer Supplied But Invalid"},
      {"not present", absent, 256, 1, "Source Buffer Supplied But Invalid"},
      {"no frames", std::make_shared<FakeBuffer>(0, 1), 256, 1, "Empty source buffer"},
      {"10 clusters of 22 frames", sourceBuffer(1, 21 * 64 + 10), 256, 10, "Analysis failed: too few frames..."},
      {"window 0", sourceBuffer(), 0, 1, "Unusable FFT settings..."},
  };
  GraphGrainClient client(parametersFor(sourceBuffer()), 1);
  const auto check = [&](bool readyBefore) {
    for (const Case& c : cases) {
      ParameterSet params = parametersFor(c.source, c.window);
      params.setLong(kNClusters, c.nClusters);
      const Result result = client.analyze(params);
      EXPECT_EQ(result.status(), Result::Status::Error) << c.what;
      const std::string& m = c.message;
      // rfind with position 0 can match only at the start, so this is a prefix test on the message
      // without its three dots.
      if (m.size() > 3 && m.compare(m.size() - 3, 3, "...") == 0)
        EXPECT_EQ(result.message().rfind(m.substr(0, m.size() - 3), 0), 0u) << c.what << ": " << result.message();
      else
        EXPECT_EQ(result.message(), m) << c.what;
      EXPECT_EQ(client.freshModelReady(), readyBefore) << c.what;
      EXPECT_FALSE(client.liveModel().analysed()) << c.what;
      if (c.source) {
        // Each successful acquisition needs its release even when the analysis fails, and a
        // refused one must not be released. The counters run on through both passes, so totals are
        // compared.
        EXPECT_EQ(c.source->releases, c.source->acquirable ? c.source->acquisitions : 0) << c.what;
      }
    }
  };
  check(false);

  // A waiting model survives later failures and is the one taken over.
  const ParameterSet good = parametersFor(sourceBuffer(1, 8000));
  // No block runs between this analysis and the second pass, so the new model stays waiting and
  // the live one is still empty during check(true).
  ASSERT_TRUE(client.analyze(good).ok());
  check(true);
  block(client, good);
  EXPECT_TRUE(client.liveModel().analysed());
  // 126 frames can come only from this analysis, so none of the failures replaced the waiting
  // model.
  EXPECT_EQ(client.liveModel().frameCount(), 8000 / 64 + 1);
}

TEST(GraphGrainClientPlayback, SilentUntilAnalysedThenStartsAtTheStartFrame) {
  auto report = std::make_shared<FakeBuffer>(2, 1);
  // Neither a frame index nor a label can be -1, so any write to the report shows.
  report->samples = {-1.0f, -1.0f};
  ParameterSet params = parametersFor(sourceBuffer());
  params.setBuffer(kOutputBuffer, report);
  params.setFloat(kStart, 0.5);
  GraphGrainClient client(params, 4);

  for (int b = 0; b < 3; ++b)
    for (float x : block(client, params)) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(report->samples, (std::vector<float>{-1.0f, -1.0f})); // acquired, but nothing written
  // The report buffer is acquired and released once per block even while there is no model to
  // report on.
  EXPECT_EQ(report->acquisitions, 3);
  EXPECT_EQ(report->releases, 3);

  // analyze only parks the new model and raises the flag. The next process call takes the model
  // over, lowers the flag and already reports the first step of the walk.
  ASSERT_TRUE(client.analyze(params).ok());
  EXPECT_TRUE(client.freshModelReady());
  EXPECT_FALSE(client.liveModel().analysed()); // not before the next block
  block(client, params);
  EXPECT_FALSE(client.freshModelReady());
  const GraphGrainModel& live = client.liveModel();
  ASSERT_TRUE(live.analysed());
  EXPECT_EQ(live.frameCount(), 16000 / 64 + 1);
  EXPECT_EQ(live.windowSize(), 256);
  EXPECT_EQ(live.hopSize(), 64);
  EXPECT_EQ(live.fftSize(), 256);
  EXPECT_EQ(report->samples[0], 125.0f); // 250 x 0.5
  EXPECT_EQ(report->samples[1], 0.0f);

  double energy = 0.0;
  for (int b = 0; b < 20; ++b)
    for (float x : block(client, params)) {
      ASSERT_TRUE(std::isfinite(x));
      energy += double(x) * x;
    }
  EXPECT_GT(energy, 0.0);
}

TEST(GraphGrainClientPlayback, SoundAndReportAreThoseOfTheModelsWalkHopByHop) {
  // A seeded client against the same analysis and walk, driven by hand through
  // a stream of its own, with start and threshold changing on the way.
  for (const Index phase : {kPhaseOriginal, kPhaseRTPGHI}) {
    auto source = sourceBuffer();
    auto report = std::make_shared<FakeBuffer>(2, 1);
    ParameterSet params = parametersFor(source);
    params.setBuffer(kOutputBuffer, report);
    params.setEnum(kPhase, phase);
    params.setFloat(kRandomness, 0.5);
    params.setLong(kForgetfulness, 5);
    // The same seed as the reference model below, so both walks draw the same random choices.
    GraphGrainClient client(params, 11);
    ASSERT_TRUE(client.analyze(params).ok());

    std::vector<double> samples(16000);
    for (Index n = 0; n < 16000; ++n) samples[std::size_t(n)] = source->at(n, 0);
    GraphGrainModel model(11);
    // Window, hop, band count and cluster count repeat those of parametersFor. If its defaults
    // change, these must follow or the two walks part.
    model.build({samples.data(), 16000, Eigen::InnerStride<>(1)}, 8000, {256, 64, 256}, 32, 0.3, 1);
    algorithm::OverlapAddStream stream(16384, 1);
    stream.setFrameSettings({256, 64, 256});

    std::mt19937 changes(2);
    for (int b = 0; b < 300; ++b) {
      // Both conditions hold at b = 0, so start and threshold are set before the first hop. Start
      // then changes at block 37, 74 and so on, threshold at 53, 106 and so on, mostly in
      // different blocks.
      if (b % 37 == 0) params.setFloat(kStart, double(changes() % 100) / 99.0);
      if (b % 53 == 0) params.setFloat(kThreshold, double(changes() % 5) / 10.0);
      const std::vector<float> ours = block(client, params);

      std::vector<float> theirs(static_cast<std::size_t>(kBlock));
      float* const channels[1] = {theirs.data()};
      std::array<double, 2> expected{};
      Index hops = 0;
      // The stream calls back for each hop that falls due. The step fills the spectrum of that
      // hop, and the stream turns it into sound and overlaps it with the earlier ones.
      stream.processBlock(channels, kBlock, [&](algorithm::ComplexRowMatrix& frame) {
        // The literals 5 and 0.5 repeat the forgetfulness and randomness set on the client above.
        model.step(frame.row(0).data(), params.floatValue(kStart), params.floatValue(kThreshold), 5, 0.5, phase,
                   expected);
        ++hops;
      });
      ASSERT_EQ(hops, 1); // one hop per block
      // RTPGHI leaves the bins far below the strongest with random starting
      // phases, drawn from one process-wide sequence: two generators never get
      // the same ones, so only the source's own phases sound the same.
      if (phase == kPhaseOriginal) {
        ASSERT_EQ(ours, theirs) << "block " << b;
      }
      for (float x : ours) ASSERT_TRUE(std::isfinite(x));
      // Compared in both phase modes, since the random phases affect the sound but not the path of
      // the walk.
      ASSERT_EQ(report->samples[0], float(expected[0])) << "block " << b;
      ASSERT_EQ(report->samples[1], float(expected[1]));
    }
  }
}

TEST(GraphGrainClientPlayback, ReportsOnlyIntoChannelZeroOfATwoFrameBuffer) {
  struct Case {
    Index frames, channels;
    bool acquirable, present, written;
  };
  // Exactly two frames are required, with any surplus channel left alone. Three frames are refused
  // just like one.
  const Case cases[] = {{2, 1, true, true, true},   {2, 2, true, true, true},  {3, 1, true, true, false},
                        {1, 1, true, true, false},  {2, 1, false, true, false}, {2, 1, true, false, false}};
  for (const Case& c : cases) {
    auto report = std::make_shared<FakeBuffer>(c.frames, c.channels);
    std::fill(report->samples.begin(), report->samples.end(), -1.0f);
    report->acquirable = c.acquirable;
    report->present = c.present;
    ParameterSet params = parametersFor(sourceBuffer(1, 8000));
    params.setFloat(kStart, 1.0);
    GraphGrainClient client(params, 1);
    ASSERT_TRUE(client.analyze(params).ok());
    // Handed over only after the analysis, so the counters checked below cover a single block.
    params.setBuffer(kOutputBuffer, report);
    block(client, params);

    std::vector<float> expected(report->samples.size(), -1.0f);
    if (c.written) {
      expected[0] = 125.0f; // the last frame
      // Samples are interleaved, so frame 1 of channel 0 sits at the index equal to the channel
      // count. With two channels the values land at 0 and 2, while 1 and 3 keep their -1.
      expected[static_cast<std::size_t>(c.channels)] = 0.0f;
    }
    EXPECT_EQ(report->samples, expected) << c.frames << " frames, " << c.channels << " channels";
    EXPECT_EQ(report->refreshes, 1);
    // A buffer of the wrong size or without content was still acquired, so it must be released
    // although nothing is written.
    EXPECT_EQ(report->releases, c.acquirable ? 1 : 0);
  }
}

TEST(GraphGrainClientPlayback, OnlyTheLatestOfTwoWaitingAnalysesIsTakenOver) {
  ParameterSet params = parametersFor(sourceBuffer(1, 8000), 256, 64);
  GraphGrainClient client(params, 1);
  ASSERT_TRUE(client.analyze(params).ok());
  ParameterSet other = parametersFor(sourceBuffer(1, 8000), 512, 128);
  ASSERT_TRUE(client.analyze(other).ok());
  // The block's own parameters still say 256 and 64, yet the live model has 512 and 128: its frame
  // settings are those of its analysis.
  block(client, params);
  const GraphGrainModel& live = client.liveModel();
  EXPECT_EQ(live.windowSize(), 512);
  EXPECT_EQ(live.hopSize(), 128);
  EXPECT_EQ(live.fftSize(), 512);
  // 8000 / 128 is cut to 62, so 63 frames.
  EXPECT_EQ(live.frameCount(), 8000 / 128 + 1);
}

TEST(GraphGrainClientAnalysis, AnalysesTheFirstChannelOnly) {
  auto stereo = sourceBuffer(2, 8000);
  ParameterSet params = parametersFor(stereo);
  GraphGrainClient client(params, 1);
  ASSERT_TRUE(client.analyze(params).ok());
  block(client, params);

  std::vector<double> left(8000);
  // Channel 1 holds loud noise, so mixing it in or picking the wrong channel would change the
  // distances and spectra compared below.
  for (Index n = 0; n < 8000; ++n) left[std::size_t(n)] = stereo->at(n, 0);
  GraphGrainModel expected(1);
  expected.build({left.data(), 8000, Eigen::InnerStride<>(1)}, 8000, {256, 64, 256}, 32, 0.3, 1);
  const GraphGrainModel& live = client.liveModel();
  ASSERT_EQ(live.frameCount(), expected.frameCount());
  EXPECT_EQ(live.floatDistances(), expected.floatDistances());
  // theirs takes its size from ours, which works because declarators are initialised from left to
  // right.
  std::vector<std::complex<double>> ours(static_cast<std::size_t>(live.binCount())), theirs(ours.size());
  for (Index t = 0; t < live.frameCount(); ++t) {
    live.frameSpectrum(t, ours.data());
    expected.frameSpectrum(t, theirs.data());
    ASSERT_EQ(ours, theirs) << "frame " << t;
  }
}

TEST(GraphGrainClientPlayback, SteadyBlocksAllocateNothing) {
  auto report = std::make_shared<FakeBuffer>(2, 1);
  ParameterSet params = parametersFor(sourceBuffer(1, 8000));
  params.setBuffer(kOutputBuffer, report);
  params.setEnum(kPhase, kPhaseRTPGHI);
  GraphGrainClient client(params, 1);
  ASSERT_TRUE(client.analyze(params).ok());
  // Output and view are made once and reused. The block() helper creates a vector on each call,
  // which the watch would count.
  std::vector<float> out(static_cast<std::size_t>(kBlock));
  AudioView view{out.data(), kBlock};
  client.process(params, nullptr, 0, &view, 1); // hand-over; the stream sets itself up
  client.process(params, nullptr, 0, &view, 1);

  if (!veltra::test::allocationsCounted()) GTEST_SKIP() << veltra::test::kAllocationsNotCounted;
  const AllocationWatch allocations;
  for (int b = 0; b < 200; ++b) {
    // Integer division first: start climbs from 0.0 to 0.9 in steps of 20 blocks. Threshold cycles
    // through 0, 0.2 and 0.4, and the phase mode flips every 7 blocks, so changing controls is
    // covered too.
    params.setFloat(kStart, (b / 20) * 0.1);
    params.setFloat(kThreshold, (b % 3) * 0.2);
    params.setEnum(kPhase, (b / 7) % 2);
    client.process(params, nullptr, 0, &view, 1);
  }
  EXPECT_EQ(allocations.count(), 0);
}

} // namespace
} // namespace veltra::client::graphgrain::testing
