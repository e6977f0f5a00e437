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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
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

struct NamedSlot {
  std::string name; // a parameter's key, or "window", "hop", "fft" for the FFT settings' slots
  float value = 0.f;
};

// One value per argument slot, in declared order: each parameter's default
// (-1 for a buffer: none), then the named slots replaced. Read from the
// descriptor table, so that a renamed or reordered parameter cannot leave a
// stale value in the wrong slot; an unknown name throws.
inline std::vector<float> slotsWith(const DescriptorSet& descriptors, const std::vector<NamedSlot>& values) {
  std::vector<float> slots;
  std::vector<std::string> names;
  for (const ParameterDescriptor& d : descriptors) {
    switch (d.kind) {
    case ParamKind::Long:
    case ParamKind::Enum: slots.push_back(static_cast<float>(d.defaultInteger)); break;
    case ParamKind::Float: slots.push_back(static_cast<float>(d.defaultFloat)); break;
    case ParamKind::Buffer: slots.push_back(-1.f); break;
    case ParamKind::FFTSettings:
      slots.insert(slots.end(), {static_cast<float>(d.defaultFFT.windowSize), static_cast<float>(d.defaultFFT.hopSize),
                                 static_cast<float>(d.defaultFFT.fftSize)});
      names.insert(names.end(), {"window", "hop", "fft"});
      continue;
    }
    names.emplace_back(d.name);
  }
  for (const NamedSlot& v : values) {
    const auto at = std::find(names.begin(), names.end(), v.name);
    if (at == names.end()) throw std::invalid_argument("no argument slot named " + v.name);
    slots[static_cast<std::size_t>(at - names.begin())] = v.value;
  }
  return slots;
}

// The quick settings on top of the defaults, maxFFTSize 2048, and a
// definition's own changes.
inline std::vector<float> quickSlots(const DescriptorSet& descriptors, int source, int report, QuickSettings s,
                                     std::vector<NamedSlot> changes = {}) {
  changes.insert(changes.begin(), {{"source", float(source)},
                                   {"numBands", float(s.numBands)},
                                   {"outputBuffer", float(report)},
                                   {"window", float(s.window)},
                                   {"hop", float(s.hop)},
                                   {"maxFFTSize", 2048.f}});
  return slotsWith(descriptors, changes);
}

struct GrainUnderTest {
  static constexpr const char* name = "VeltraGraphGrain";
  using Client = ObservedClient<graphgrain::GraphGrainClient, graphgrain::kFFTSettings, graphgrain::kNumBands>;
  static constexpr int kReportFrames = 2;
  static std::vector<float> slots(int source, int report, QuickSettings s = {}) {
    return quickSlots(Client::descriptors(), source, report, s, {{"nClusters", 2.f}});
  }
};

struct LoopUnderTest {
  static constexpr const char* name = "VeltraGraphLoop";
  using Client = ObservedClient<graphloop::GraphLoopClient, graphloop::kFFTSettings, graphloop::kNumBands>;
  static constexpr int kReportFrames = 4;
  static std::vector<float> slots(int source, int report, QuickSettings s = {}) {
    return quickSlots(Client::descriptors(), source, report, s);
  }
};

struct PlayUnderTest {
  static constexpr const char* name = "VeltraGraphPlay";
  using Client = ObservedClient<graphplay::GraphPlayClient, graphplay::kFFTSettings, graphplay::kNumBands>;
  static constexpr int kReportFrames = 2;
  static std::vector<float> slots(int source, int report, QuickSettings s = {}) {
    return quickSlots(Client::descriptors(), source, report, s, {{"minDur", 4.f}, {"minDist", 4.f}});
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
