#pragma once
// Parameters of VeltraGraphPlay in declared order: ten parameters, twelve
// argument slots (fftSettings takes three). Counts are in spectrogram frames.
#include "parameters/DescriptorSet.hpp"
#include "parameters/SharedParameters.hpp"

#include <array>

namespace veltra::client::graphplay {

enum GraphPlayParameter : Index {
  kSource,
  kNumBands,
  kThreshold,
  kMinDur,
  kMinDist,
  kForget,
  kStart,
  kOutputBuffer,
  kFFTSettings,
  kMaxFFTSize,
};

inline constexpr std::array kGraphPlayParameters{
    sourceParameter(),
    numBandsParameter(),
    thresholdParameter(),
    longParameter("minDur", "Min duration (frames)", 10, {minimum(1.0)}),
    longParameter("minDist", "Min distance (frames)", 10, {minimum(1.0)}),
    longParameter("forget", "Forget time (frames)", 1, {minimum(1.0)}),
    floatParameter("start", "Start point", 0.0, {minimum(0.0), maximum(1.0)}),
    outputBufferParameter("Actual start/end points"),
    fftSettingsParameterOf(SpectralSettings{2048, 512, -1}, kMaxFFTSize),
    maxFFTSizeParameter(),
};

inline constexpr DescriptorSet kGraphPlayDescriptors{kGraphPlayParameters};

static_assert(kGraphPlayDescriptors.slotCount() == 12);
// Each slot constant names its descriptor: the two lists cannot drift apart.
static_assert(kGraphPlayDescriptors.declaresInOrder({
    {kSource, "source"}, {kNumBands, "numBands"}, {kThreshold, "threshold"}, {kMinDur, "minDur"},
    {kMinDist, "minDist"}, {kForget, "forget"}, {kStart, "start"}, {kOutputBuffer, "outputBuffer"},
    {kFFTSettings, "fftSettings"}, {kMaxFFTSize, "maxFFTSize"}}));

inline const DescriptorSet& graphPlayDescriptors() { return kGraphPlayDescriptors; }

} // namespace veltra::client::graphplay
