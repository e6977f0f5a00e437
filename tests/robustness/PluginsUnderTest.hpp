#pragma once
// The three plug-ins built in process with their real clients (observed), for
// tests that drive them through the command family and the query unit on
// the two server threads. Each definition also knows a small, quick set of
// arguments and the length of its report buffer.
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "clients/graphplay/GraphPlayClient.hpp"
#include "framework/PluginEntry.hpp"
#include "framework/PluginState.hpp"
#include "tests/robustness/ObservedClient.hpp"
#include "tests/unit/framework/FakeServer.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace veltra::client::test {

// Small analysis settings shared by every definition: a 256-sample window,
// hop 64, FFT size from the window, maxFFTSize 2048.
struct QuickSettings {
  int window = 256;
  int hop = 64;
  int numBands = 24;
};

struct GrainUnderTest {
  static constexpr const char* name = "VeltraGraphGrain";
  using Client = ObservedClient<graphgrain::GraphGrainClient, graphgrain::kFFTSettings, graphgrain::kNumBands>;
  static constexpr int kReportFrames = 2;
  // source numBands threshold nClusters forgetfulness randomness phase start
  // outputBuffer window hop fft maxFFTSize
  static std::vector<float> slots(int source, int report, QuickSettings s = {}) {
    return {float(source), float(s.numBands), 0.3f, 2.f, 100.f, 0.1f, 1.f, 0.f, float(report),
            float(s.window), float(s.hop), -1.f, 2048.f};
  }
};

struct LoopUnderTest {
  static constexpr const char* name = "VeltraGraphLoop";
  using Client = ObservedClient<graphloop::GraphLoopClient, graphloop::kFFTSettings, graphloop::kNumBands>;
  static constexpr int kReportFrames = 4;
  // source numBands threshold quantize start end outputBuffer window hop fft maxFFTSize
  static std::vector<float> slots(int source, int report, QuickSettings s = {}) {
    return {float(source), float(s.numBands), 0.3f, 0.f, 0.f, 1.f, float(report),
            float(s.window), float(s.hop), -1.f, 2048.f};
  }
};

struct PlayUnderTest {
  static constexpr const char* name = "VeltraGraphPlay";
  using Client = ObservedClient<graphplay::GraphPlayClient, graphplay::kFFTSettings, graphplay::kNumBands>;
  static constexpr int kReportFrames = 2;
  // source numBands threshold minDur minDist forget start outputBuffer window hop fft maxFFTSize
  static std::vector<float> slots(int source, int report, QuickSettings s = {}) {
    return {float(source), float(s.numBands), 0.3f, 4.f, 4.f, 1.f, 0.f, float(report),
            float(s.window), float(s.hop), -1.f, 2048.f};
  }
};

template <class Definition>
using LogOf = typename Definition::Client::Log;

template <class Definition>
std::string commandName(const std::string& suffix) {
  return std::string(Definition::name) + "/" + suffix;
}

// Command arguments for the slot values, typed as the descriptors say (Float
// parameters as OSC floats, everything else as integers).
template <class Definition>
std::vector<OscArg> typedArguments(const std::vector<float>& slots) {
  std::vector<OscArg> args;
  std::size_t k = 0;
  for (const ParameterDescriptor& d : Definition::Client::descriptors()) {
    for (Index s = 0; s < d.slots && k < slots.size(); ++s, ++k) {
      if (d.kind == ParamKind::Float) {
        args.emplace_back(slots[k]);
      } else {
        args.emplace_back(static_cast<std::int32_t>(slots[k]));
      }
    }
  }
  return args;
}

// A source with sections of different sound, so that every analysis finds
// structure: a tone whose pitch changes every 1024 samples, over a little
// deterministic noise.
inline std::vector<float> sectionedTone(std::size_t length, double sampleRate, std::uint32_t seed = 1) {
  std::vector<float> out(length);
  std::uint32_t state = seed;
  const double pitches[] = {220.0, 330.0, 440.0, 275.0, 550.0};
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
    const double f = pitches[(i / 1024) % 5];
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * f * static_cast<double>(i) / sampleRate) + noise);
  }
  return out;
}

} // namespace veltra::client::test
