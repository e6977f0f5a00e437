// Cost of one hop of the playback walk at the size of a minute of sound (T =
// 5168 frames, hop 512 at 44.1 kHz, FFT 2048), with the controls changing as
// they would under a user's hands. Too big for the unit suite; run with
//   veltra_graphplay_tests --gtest_also_run_disabled_tests --gtest_filter='*WalkCost*'
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "clients/graphplay/GraphPlayModel.hpp"

namespace veltra::client::graphplay {
namespace {

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

TEST(GraphPlayWalkCost, DISABLED_HopsAtOneMinuteOfSource) {
  const Index frames = 5168;
  const SpectralSettings settings{2048, 512, 2048};
  const Index bins = settings.fftSize / 2 + 1;

  std::mt19937 random(1);
  std::uniform_real_distribution<double> level(0.0, 0.8);
  // Only the diagonal and the entries above it are filled, because build() mirrors the upper half
  // and zeroes the diagonal. The matrix takes about 214 MB as doubles.
  RealMatrix distances(frames, frames);
  for (Index c = 0; c < frames; ++c) {
    for (Index r = 0; r <= c; ++r) distances(r, c) = level(random);
  }
  ComplexRowMatrix spectrogram = ComplexRowMatrix::Constant(frames, bins, {0.5, -0.25});

  GraphPlayModel model(7);
  model.build(std::move(spectrogram), std::move(distances), settings, 0.3);
  ComplexRowMatrix frame(1, bins);

  std::uniform_real_distribution<double> unit;
  // Distances are spread evenly over 0 to 0.8, so these range from no joined pairs through about a
  // quarter at 0.2 to practically all at 0.8.
  const double thresholds[] = {0.0, 0.05, 0.2, 0.3, 0.5, 0.8};
  const Index durations[] = {0, 1, 10};
  const Index forgets[] = {1, 30, 1000};
  WalkControls controls{0.3, 0.3, 10, 10, 30};
  std::vector<double> all, jumps;
  for (int hop = 0; hop < 10000; ++hop) {
    if (unit(random) < 0.01) controls.start = unit(random);
    if (unit(random) < 0.05) controls.threshold = thresholds[random() % 6];
    if (unit(random) < 0.02) controls.minDur = durations[random() % 3];
    if (unit(random) < 0.02) controls.forget = forgets[random() % 3];
    // Read before advance(), which changes the run length; afterwards it would no longer tell
    // whether this hop was due to jump.
    const Index runBefore = model.runLength();
    // The knob changes are drawn before the clock starts, so only the walk and the spectrum copy
    // are timed.
    const auto begin = std::chrono::steady_clock::now();
    model.advance(controls);
    model.fillSpectrum(frame);
    const auto end = std::chrono::steady_clock::now();
    const double micros = std::chrono::duration<double, std::micro>(end - begin).count();
    all.push_back(micros);
    if (runBefore >= controls.minDur) jumps.push_back(micros);
  }
  std::printf("all hops  (%zu): median %.2f us, 99%% %.2f us, worst %.2f us\n", all.size(),
              percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0));
  std::printf("jump hops (%zu): median %.2f us, 99%% %.2f us, worst %.2f us\n", jumps.size(),
              percentile(jumps, 0.5), percentile(jumps, 0.99), percentile(jumps, 1.0));
  // One hop lasts 512 / 44100 s = 11.6 ms.
  EXPECT_LT(percentile(all, 1.0), 11600.0);
}

} // namespace
} // namespace veltra::client::graphplay
