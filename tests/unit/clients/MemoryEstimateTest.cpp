// The memory estimates against what an analysis really holds at its peak,
// measured as the peak resident size of a child process that runs only that
// analysis (a process of its own, so that no memory an earlier row freed is
// reused unseen): the guard reserves the estimate, so an analysis must never
// hold more than that beyond what was resident when it began (a model
// playing included, in the re-analysis rows). One row per client, source and
// scenario; a new storage adds its rows here with its new formula.
#include "clients/AnalysisSupport.hpp"
#include "clients/MemoryReservation.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"
#include "platform/System.hpp"
#include "tests/unit/support/FakeBuffer.hpp"
#include "tests/unit/support/TestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltra::client {
namespace {

using algorithm::Index;

constexpr double kRate = 44100.0;
constexpr Index kWindow = 1024, kHop = 512, kBands = 40;

// A tone whose pitch moves every quarter second through five values, over a
// little noise: frames alike within a pitch and unlike across, as in music.
std::vector<float> pitchedSections(double seconds) {
  const std::vector<double> noise = test::randomSignal(static_cast<std::size_t>(seconds * kRate), 3);
  const double pitches[] = {220.0, 330.0, 440.0, 275.0, 550.0};
  std::vector<float> samples(noise.size());
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double f = pitches[(n / (static_cast<std::size_t>(kRate) / 4)) % 5];
    samples[n] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * f * static_cast<double>(n) / kRate) + 0.01 * noise[n]);
  }
  return samples;
}

std::vector<float> noiseSource(double seconds) {
  const std::vector<double> noise = test::randomSignal(static_cast<std::size_t>(seconds * kRate), 11);
  return std::vector<float>(noise.begin(), noise.end());
}

// Bytes added to the peak resident size by `step`, counted from what is
// resident when it begins.
double peakAddedBy(const std::function<void()>& step) {
  if (!platform::resetPeakResidentMemory()) return -1.0;
  const double before = static_cast<double>(platform::residentMemory().value_or(0));
  step();
  return static_cast<double>(platform::peakResidentMemory().value_or(0)) - before;
}

struct Figures {
  double peak = -1.0;     // negative: the analysis failed or could not be measured
  double reserved = 0.0;  // the most its reservation held, the parts grown on the way included
};

// `measure()` in a child process: its figures, or a negative peak when the
// child failed (its analysis reported an error, or it ended otherwise).
Figures inChild(const std::function<Figures()>& measure) {
#ifdef _WIN32
  static_cast<void>(measure);
  return {};
#else
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const Figures figure = measure();
    const bool written = write(channel[1], &figure, sizeof figure) == static_cast<ssize_t>(sizeof figure);
    _exit(written ? 0 : 1);
  }
  close(channel[1]);
  Figures figure;
  if (child < 0 || read(channel[0], &figure, sizeof figure) != static_cast<ssize_t>(sizeof figure)) figure = {};
  close(channel[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? figure : Figures{};
#endif
}

struct Measured {
  double estimate = 0.0; // the formula, reserved before the analysis allocates
  double reserved = 0.0; // what the reservation held at most, grown on the way
  double peak = 0.0;
};

// One client analysing `samples` (then, for `again`, once more while the
// first model plays) in a child process, and the estimate its analysis
// reserves. The child first analyses `warmUp`: the worker pool and the
// transforms' plans start once per process, outside any analysis's figure.
template <class Client>
Measured measure(const std::vector<float>& samples, const std::vector<float>& warmUp, Index source, Index fft,
                 Index bands, Index threshold, double thresholdValue, bool again,
                 const std::function<double(Index, Index)>& estimate) {
  Measured m;
  m.estimate = estimate(static_cast<Index>(samples.size()) / kHop + 1, static_cast<Index>(samples.size()));
  const Figures figures = inChild([&] {
    ParameterSet params(Client::descriptors());
    params.setFFT(fft, kWindow, kHop, kWindow);
    params.setLong(bands, kBands);
    params.setFloat(threshold, thresholdValue);
    Client client(params);
    std::vector<float> block(64);
    AudioView output{block.data(), 64};
    bool ok = true;
    auto analyse = [&](const std::vector<float>& from) {
      params.setBuffer(source, test::FakeBuffer::mono(from, kRate));
      ok = ok && client.analyze(params).ok();
      client.process(params, nullptr, 0, &output, 1); // the model goes live
      ok = ok && !client.freshModelReady();
    };
    analyse(warmUp);
    if (again) analyse(samples);
    MemoryReservation::resetLargestHeld();
    const double peak = peakAddedBy([&] { analyse(samples); });
    return ok ? Figures{peak, MemoryReservation::largestHeld()} : Figures{};
  });
  m.peak = figures.peak;
  m.reserved = figures.reserved;
  return m;
}

double graphEstimate(Index frames, Index samples) { return graphModelBytes(frames, samples, kWindow / 2 + 1, kBands); }
double loopEstimate(Index frames, Index samples) { return loopAnalysisBytes(frames, samples, kWindow / 2 + 1, kBands); }

TEST(MemoryEstimate, CoversThePeakOfEveryAnalysis) {
  if (!platform::resetPeakResidentMemory()) GTEST_SKIP() << "the system keeps one peak per process";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are not the analysis's";
#endif
  // The process's account is made here, before the children: a child keeps
  // an account of its own in memory and leaves no shared block behind when
  // it ends without unwinding.
  EXPECT_EQ(MemoryReservation::reservedBytes(), 0.0);
  using graphplay::GraphPlayClient;
  using graphgrain::GraphGrainClient;
  using graphloop::GraphLoopClient;
  const std::vector<float> music = pitchedSections(30.0), noise = noiseSource(30.0), warmUp = pitchedSections(2.0);
  struct Row {
    const char* what;
    std::function<Measured()> run;
    // A re-analysis finds the memory of the one before free in the
    // allocator's arenas, where the peak resident size does not see it: its
    // row bounds the peak only, not how far the reservation lies above it.
    bool again = false;
  };
  // How far above the peak an estimate may lie: more refuses analyses that
  // would have fitted.
  constexpr double kMostOver = 1.6;
  // What no estimate counts, whatever the source: the allocator's arenas for
  // the worker threads and the steps' scratch, a few MB (2 to 5 measured).
  constexpr double kFixedBytes = 8.0e6;
  auto play = [&](const std::vector<float>& s, bool again) {
    return measure<GraphPlayClient>(s, warmUp, graphplay::kSource, graphplay::kFFTSettings, graphplay::kNumBands,
                                    graphplay::kThreshold, 0.3, again, graphEstimate);
  };
  auto grain = [&](const std::vector<float>& s, bool again) {
    return measure<GraphGrainClient>(s, warmUp, graphgrain::kSource, graphgrain::kFFTSettings, graphgrain::kNumBands,
                                     graphgrain::kThreshold, 0.3, again, graphEstimate);
  };
  auto loop = [&](const std::vector<float>& s, double threshold, bool again) {
    return measure<GraphLoopClient>(s, warmUp, graphloop::kSource, graphloop::kFFTSettings, graphloop::kNumBands,
                                    graphloop::kThreshold, threshold, again, loopEstimate);
  };
  const Row rows[] = {
      {"Play, music", [&] { return play(music, false); }},
      {"Play, music, again while the first model plays", [&] { return play(music, true); }, true},
      {"Play, noise", [&] { return play(noise, false); }},
      {"Grain, music", [&] { return grain(music, false); }},
      {"Grain, music, again while the first model plays", [&] { return grain(music, true); }, true},
      {"Grain, noise", [&] { return grain(noise, false); }},
      {"Loop, music, few candidates", [&] { return loop(music, 0.05, false); }},
      {"Loop, music, again while the first model plays", [&] { return loop(music, 0.05, true); }, true},
      {"Loop, noise", [&] { return loop(noise, 0.05, false); }},
      {"Loop, music, threshold 0.3", [&] { return loop(music, 0.3, false); }},
      {"Loop, music, every pair a candidate", [&] { return loop(music, 1.0, false); }},
  };
  for (const Row& row : rows) {
    const Measured m = row.run();
    std::printf("%-50s estimate %7.1f MB, reserved %7.1f MB, peak %7.1f MB (%.2f)\n", row.what, m.estimate / 1e6,
                m.reserved / 1e6, m.peak / 1e6, m.peak / m.reserved);
    ASSERT_GE(m.peak, 0.0) << row.what << ": the analysis failed or could not be measured";
    EXPECT_GE(m.reserved, m.estimate) << row.what << ": the formula is what the analysis reserves first";
    EXPECT_LE(m.peak, m.reserved + kFixedBytes) << row.what;
    if (!row.again) {
      EXPECT_LE(m.reserved, kMostOver * m.peak) << row.what;
    }
  }
}

} // namespace
} // namespace veltra::client
