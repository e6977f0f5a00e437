// The three analyses on the worker pool: models built with 1, 2 and 7
// threads are the same field by field (and walk the same way), on real
// audio and on a source full of ties; a cancel from another thread ends an
// analysis within 50 ms without publishing anything; progress climbs to 1.
#include "algorithm/Parallel.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"
#include "clients/graphgrain/StandardRand.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphloop/LoopModel.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"
#include "clients/graphplay/GraphPlayModel.hpp"
#include "tests/unit/support/FakeBuffer.hpp"
#include "tests/unit/support/TestSignals.hpp"

#include <gtest/gtest.h>
#if VELTRA_TEST_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace veltra::client {
namespace {

using algorithm::Index;
using namespace std::chrono_literals;

constexpr int kRate = 44100;

// How soon a cancel must end an analysis: 50 ms in a normal build; the
// sanitizers slow every step several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kCancelLatency = 250ms;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr auto kCancelLatency = 250ms;
#else
constexpr auto kCancelLatency = 50ms;
#endif
#else
constexpr auto kCancelLatency = 50ms;
#endif
// A processor emulator (VELTRA_TEST_EMULATED set) runs every step several
// times slower still.
std::chrono::milliseconds cancelLatency() {
  return std::getenv("VELTRA_TEST_EMULATED") != nullptr ? 5 * kCancelLatency : kCancelLatency;
}
constexpr std::array<Index, 3> kThreadCounts = {1, 2, 7};

class ThreadCount {
public:
  explicit ThreadCount(Index threads) { algorithm::setAnalysisThreadCount(threads); }
  ~ThreadCount() { algorithm::setAnalysisThreadCount(0); }
};

// The first channel of the host's own test recording (a few seconds of
// speech), or nothing when it is not installed.
std::vector<double> recordedSpeech() {
#if !VELTRA_TEST_HAVE_SNDFILE
  return {};
#else
  SF_INFO info{};
  SNDFILE* file = sf_open("/usr/share/SuperCollider/sounds/a11wlk01.wav", SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<double> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(file, frames.data(), info.frames);
  sf_close(file);
  std::vector<double> channel(static_cast<std::size_t>(info.frames));
  for (std::size_t t = 0; t < channel.size(); ++t) channel[t] = frames[t * static_cast<std::size_t>(info.channels)];
  return channel;
#endif
}

// Stretches of silence (all frames alike) and one block of noise repeated
// exactly on the hop grid (frames equal in groups): distances of exactly 0
// and exactly equal values everywhere, so every tie-break is exercised.
std::vector<double> tiesEverywhere(Index hop) {
  const std::vector<double> block = test::randomSignal(static_cast<std::size_t>(4 * hop), 5);
  std::vector<double> samples;
  for (int section = 0; section < 6; ++section) {
    samples.insert(samples.end(), static_cast<std::size_t>(40 * hop), 0.0);
    for (int repeat = 0; repeat < 10; ++repeat) samples.insert(samples.end(), block.begin(), block.end());
  }
  return samples;
}

struct Source {
  const char* name;
  std::vector<double> samples;
};

std::vector<Source> sources() {
  std::vector<Source> list;
  std::vector<double> speech = recordedSpeech();
  if (speech.empty()) {
    const std::vector<float> tone = test::partialsTone(4 * kRate);
    speech.assign(tone.begin(), tone.end());
  }
  list.push_back({"recorded speech", std::move(speech)});
  list.push_back({"ties everywhere", tiesEverywhere(256)});
  return list;
}

template <class Matrix>
bool sameBits(const Matrix& a, const Matrix& b) {
  using Scalar = typename Matrix::Scalar;
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(Scalar)) == 0);
}

// Builds with each thread count and checks that `fingerprint` of each model
// equals the one of the single thread.
template <class Fingerprint>
void expectSameForEveryThreadCount(const std::function<Fingerprint()>& build) {
  std::vector<Fingerprint> results;
  for (const Index threads : kThreadCounts) {
    ThreadCount count(threads);
    results.push_back(build());
  }
  for (std::size_t k = 1; k < results.size(); ++k) {
    SCOPED_TRACE(std::to_string(kThreadCounts[k]) + " threads against 1");
    results[k].expectEqual(results[0]);
  }
}

struct PlayFingerprint {
  algorithm::FloatMatrix distances;
  std::vector<double> exact; // a spread of exact distances
  std::vector<Index> walk;

  void expectEqual(const PlayFingerprint& other) const {
    EXPECT_TRUE(sameBits(distances, other.distances));
    EXPECT_EQ(exact, other.exact);
    EXPECT_EQ(walk, other.walk);
  }
};

TEST(ParallelAnalysis, PlayModelsAreTheSameForAnyThreadCount) {
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.name);
    expectSameForEveryThreadCount<PlayFingerprint>([&] {
      graphplay::GraphPlayModel model(7);
      model.build(algorithm::RealVector::Map(source.samples.data(), static_cast<Index>(source.samples.size())),
                  kRate, algorithm::SpectralSettings{1024, 256, 1024}, 40, 0.3);
      PlayFingerprint f{model.distances(), {}, {}};
      for (Index i = 0; i < model.frameCount(); i += 7) f.exact.push_back(model.distance(i, model.frameCount() - 1 - i));
      // The walk reads the column minima and the bars as well.
      graphplay::WalkControls controls;
      controls.minDur = 2;
      controls.minDist = 3;
      controls.forget = 20;
      for (int hop = 0; hop < 600; ++hop) {
        controls.start = (hop / 100) / 6.0;
        controls.threshold = hop % 200 < 100 ? 0.3 : 0.05;
        f.walk.push_back(model.advance(controls));
      }
      return f;
    });
  }
}

struct GrainFingerprint {
  algorithm::FloatMatrix distances;
  std::vector<std::int64_t> labels;
  std::vector<bool> barred;
  std::vector<std::int64_t> walk;

  void expectEqual(const GrainFingerprint& other) const {
    EXPECT_TRUE(sameBits(distances, other.distances));
    EXPECT_EQ(labels, other.labels);
    EXPECT_EQ(barred, other.barred);
    EXPECT_EQ(walk, other.walk);
  }
};

TEST(ParallelAnalysis, GrainModelsAreTheSameForAnyThreadCount) {
  for (const Source& source : sources()) {
    SCOPED_TRACE(source.name);
    expectSameForEveryThreadCount<GrainFingerprint>([&] {
      graphgrain::restartStandardRand(); // the k-means start draws from it
      graphgrain::GraphGrainModel model(7);
      model.build(algorithm::RealVector::Map(source.samples.data(), static_cast<Index>(source.samples.size())),
                  kRate, {1024, 256, 1024}, 40, 0.3, 4);
      GrainFingerprint f{model.floatDistances(), model.labels(), {}, {}};
      for (Index t = 0; t < model.frameCount(); ++t) f.barred.push_back(model.barred(t));
      // The walk reads the nearest allowed frames and the transition bars.
      std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(model.binCount()));
      std::array<double, 2> report{};
      for (int hop = 0; hop < 600; ++hop) {
        model.step(spectrum.data(), (hop / 100) / 6.0, 0.3, 8, 0.5, 0, report);
        f.walk.push_back(static_cast<std::int64_t>(report[0]));
      }
      return f;
    });
  }
}

struct LoopFingerprint {
  algorithm::ComplexRowMatrix spectrogram;
  std::vector<std::int32_t> marks;
  Index period = 0;
  algorithm::RealRowMatrix candidates;
  std::vector<Index> nearest; // the tree's answers over a grid of requests
  std::vector<std::int32_t> walk;

  void expectEqual(const LoopFingerprint& other) const {
    EXPECT_TRUE(sameBits(spectrogram, other.spectrogram));
    EXPECT_EQ(marks, other.marks);
    EXPECT_EQ(period, other.period);
    EXPECT_TRUE(sameBits(candidates, other.candidates));
    EXPECT_EQ(nearest, other.nearest);
    EXPECT_EQ(walk, other.walk);
  }
};

TEST(ParallelAnalysis, LoopModelsAreTheSameForAnyThreadCount) {
  // Threshold 1 makes every pair a candidate: with ties everywhere, several
  // hundred thousand of them, enough for the tree's block-wise build.
  for (const double threshold : {0.3, 1.0}) {
    for (const Source& source : sources()) {
      SCOPED_TRACE(std::string(source.name) + ", threshold " + std::to_string(threshold));
      expectSameForEveryThreadCount<LoopFingerprint>([&] {
        const algorithm::ConstRealView view(source.samples.data(), static_cast<Index>(source.samples.size()),
                                            Eigen::InnerStride<>(1));
        algorithm::SourceAnalysis analysis = algorithm::analyseSource(view, kRate, {1024, 256, 1024}, 40);
        graphloop::LoopModel model = graphloop::LoopModel::build(std::move(analysis.spectrogram),
                                                                 std::move(analysis.distances), {1024, 256, 1024},
                                                                 threshold, true);
        LoopFingerprint f{model.spectrogram(), model.boundaryMarks(), model.period(), model.candidates().cast<double>(),
                          {}, {}};
        const double frames = static_cast<double>(model.frameCount());
        for (double s = -2.0; s < frames + 2.0; s += frames / 37.0) {
          for (double e = -2.0; e < frames + 2.0; e += frames / 41.0) {
            const double request[2] = {s, e};
            const auto found = model.tree().nearestOne(request);
            f.nearest.push_back(found ? found->start * model.frameCount() + found->end : -1);
          }
        }
        std::vector<std::complex<double>> bins(static_cast<std::size_t>(model.binCount()));
        for (int hop = 0; hop < 400; ++hop) {
          model.nextFrame((hop / 50) / 8.0, (hop / 50) / 8.0 + 0.3, bins.data(), model.binCount());
          f.walk.push_back(model.playPosition());
        }
        return f;
      });
    }
  }
}

// One client's analysis, through its `analyze`, on another thread under a
// control.
struct ClientCase {
  const char* name;
  std::function<Result()> analyse; // under the calling thread's control
  std::function<bool()> published;
};

template <class Client>
struct ClientUnderTest {
  ParameterSet params{Client::descriptors()};
  Client client{params};
};

struct AnalysisRun {
  std::atomic<bool> done{false};
  Result result;
  std::chrono::steady_clock::time_point endedAt{};
};

// Each client's `analyze` on a one-minute source (T = 5168): a cancel once
// the analysis has got going ends it within 50 ms, with nothing published;
// left alone, its progress climbs step by step to 1.
TEST(ParallelAnalysis, CancelEndsAnAnalysisSoonAndPublishesNothing) {
  const std::vector<float> tone = test::partialsTone(60 * kRate);
  const auto source = test::FakeBuffer::mono(tone, kRate);
  ClientUnderTest<graphplay::GraphPlayClient> play;
  ClientUnderTest<graphloop::GraphLoopClient> loop;
  ClientUnderTest<graphgrain::GraphGrainClient> grain;
  play.params.setBuffer(graphplay::kSource, source);
  loop.params.setBuffer(graphloop::kSource, source);
  grain.params.setBuffer(graphgrain::kSource, source);
  const std::vector<ClientCase> cases = {
      {"play", [&] { return play.client.analyze(play.params); }, [&] { return play.client.freshModelReady(); }},
      {"loop", [&] { return loop.client.analyze(loop.params); }, [&] { return loop.client.freshModelReady(); }},
      {"grain", [&] { return grain.client.analyze(grain.params); },
       [&] { return grain.client.freshModelReady(); }},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    algorithm::AnalysisControl control;
    AnalysisRun run;
    std::thread analysis([&] {
      algorithm::AnalysisControlScope scope(control);
      run.result = c.analyse();
      run.endedAt = std::chrono::steady_clock::now();
      run.done = true;
    });
    // Into the distances (at least a fifth of the way), then cancel.
    while (!run.done && control.progress() < 0.2f) std::this_thread::sleep_for(200us);
    const auto cancelledAt = std::chrono::steady_clock::now();
    control.cancel();
    analysis.join();
    ASSERT_LT(control.progress(), 1.0f) << "the analysis ended before the cancel";
    EXPECT_LT(run.endedAt - cancelledAt, cancelLatency());
    EXPECT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.message(), "Analysis cancelled");
    EXPECT_FALSE(c.published());
  }
}

TEST(ParallelAnalysis, ProgressClimbsToOneAlongTheAnalysis) {
  const std::vector<float> tone = test::partialsTone(15 * kRate);
  const auto source = test::FakeBuffer::mono(tone, kRate);
  ClientUnderTest<graphplay::GraphPlayClient> play;
  ClientUnderTest<graphloop::GraphLoopClient> loop;
  ClientUnderTest<graphgrain::GraphGrainClient> grain;
  play.params.setBuffer(graphplay::kSource, source);
  loop.params.setBuffer(graphloop::kSource, source);
  grain.params.setBuffer(graphgrain::kSource, source);
  const std::vector<std::pair<const char*, std::function<Result()>>> cases = {
      {"play", [&] { return play.client.analyze(play.params); }},
      {"loop", [&] { return loop.client.analyze(loop.params); }},
      {"grain", [&] { return grain.client.analyze(grain.params); }},
  };
  ThreadCount count(2);
  for (const auto& [name, analyseCase] : cases) {
    SCOPED_TRACE(name);
    // A reference of its own: a lambda may not capture a structured binding before C++20.
    const std::function<Result()>& analyse = analyseCase;
    algorithm::AnalysisControl control;
    std::atomic<bool> done{false};
    Result result;
    std::thread analysis([&] {
      algorithm::AnalysisControlScope scope(control);
      result = analyse();
      done = true;
    });
    std::vector<float> seen;
    while (!done) {
      seen.push_back(control.progress());
      std::this_thread::sleep_for(1ms);
    }
    analysis.join();
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(control.progress(), 1.0f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Several values on the way: it moves along, not in one jump at the end.
    std::vector<float> distinct = seen;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 5u);
  }
}

} // namespace
} // namespace veltra::client
