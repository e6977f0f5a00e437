/*
 * Builds a compile-time table of parameter descriptors and an enum of positions into it, so that a
 * parameter can be addressed by constant instead of by name. The enum and the array are written
 * separately, and the static assertions compare them during compilation.
 */
#pragma once
// Parameters of VeltraGraphGrain in declared order: eleven parameters, thirteen
// argument slots (fftSettings takes three).
#include "parameters/DescriptorSet.hpp"
#include "parameters/SharedParameters.hpp"

#include <array>

namespace veltra::client::graphgrain {

// Values count descriptors, not argument slots: kMaxFFTSize is 10, yet its argument is the
// thirteenth, because fftSettings before it fills three.
enum GraphGrainParameter : Index {
  kSource,
  kNumBands,
  kThreshold,
  kNClusters,
  kForgetfulness,
  kRandomness,
  kPhase,
  kStart,
  kOutputBuffer,
  kFFTSettings,
  kMaxFFTSize,
};

// Options of `phase`.
enum PhaseGeneration : std::int64_t { kPhaseOriginal = 0, kPhaseRTPGHI = 1 };

// A new entry needs the same position here, in the enum and in the assertion list, and the slot
// total must grow with it. The phase default of 1 selects the second label, "RTPGHI".
inline constexpr std::array kGraphGrainParameters{
    sourceParameter(),
    numBandsParameter(),
    thresholdParameter(),
    longParameter("nClusters", "Number of clusters", 10, {minimum(0.0), maximum(50.0)}),
    longParameter("forgetfulness", "Forgetfulness", 100, {minimum(0.0)}),
    floatParameter("randomness", "Randomness", 0.1, {minimum(0.0), maximum(1.0)}),
    enumParameter("phase", "Phase generation", kPhaseRTPGHI, {"Original", "RTPGHI"}),
    floatParameter("start", "Start point", 0.0, {minimum(0.0), maximum(1.0)}),
    outputBufferParameter("Output buffer"),
    fftSettingsParameterOf(SpectralSettings{2048, 512, -1}, kMaxFFTSize),
    maxFFTSizeParameter(),
};

inline constexpr DescriptorSet kGraphGrainDescriptors{kGraphGrainParameters};

static_assert(kGraphGrainDescriptors.slotCount() == 13);
// Each slot constant names its descriptor: the two lists cannot drift apart.
static_assert(kGraphGrainDescriptors.declaresInOrder({
    {kSource, "source"}, {kNumBands, "numBands"}, {kThreshold, "threshold"}, {kNClusters, "nClusters"},
    {kForgetfulness, "forgetfulness"}, {kRandomness, "randomness"}, {kPhase, "phase"}, {kStart, "start"},
    {kOutputBuffer, "outputBuffer"}, {kFFTSettings, "fftSettings"}, {kMaxFFTSize, "maxFFTSize"}}));

inline const DescriptorSet& graphGrainDescriptors() { return kGraphGrainDescriptors; }

} // namespace veltra::client::graphgrain
