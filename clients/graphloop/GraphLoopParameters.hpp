#pragma once
// Parameters of VeltraGraphLoop in declared order: nine parameters, eleven
// argument slots (fftSettings takes three). `start` may not lie above `end`
// and `end` not below `start`; these two limits are applied after every
// parameter's own bounds.
#include "parameters/DescriptorSet.hpp"
#include "parameters/SharedParameters.hpp"

#include <array>

namespace veltra::client::graphloop {

enum GraphLoopParameter : Index {
  kSource,
  kNumBands,
  kThreshold,
  kQuantize,
  kStart,
  kEnd,
  kOutputBuffer,
  kFFTSettings,
  kMaxFFTSize,
};

inline constexpr std::array kGraphLoopParameters{
    sourceParameter(),
    numBandsParameter(),
    thresholdParameter(),
    enumParameter("quantize", "Quantize", 0, {"No", "Yes"}),
    floatParameter("start", "start point", 0.0, {minimum(0.0), maximum(1.0), upperLimit(kEnd)}),
    floatParameter("end", "end point", 1.0, {minimum(0.0), maximum(1.0), lowerLimit(kStart)}),
    outputBufferParameter("Actual start/end points"),
    fftSettingsParameterOf(SpectralSettings{1024, -1, -1}, kMaxFFTSize),
    maxFFTSizeParameter(),
};

inline constexpr DescriptorSet kGraphLoopDescriptors{kGraphLoopParameters};

static_assert(kGraphLoopDescriptors.slotCount() == 11);
// Each slot constant names its descriptor: the two lists cannot drift apart.
static_assert(kGraphLoopDescriptors.declaresInOrder({
    {kSource, "source"}, {kNumBands, "numBands"}, {kThreshold, "threshold"}, {kQuantize, "quantize"},
    {kStart, "start"}, {kEnd, "end"}, {kOutputBuffer, "outputBuffer"}, {kFFTSettings, "fftSettings"},
    {kMaxFFTSize, "maxFFTSize"}}));

inline const DescriptorSet& graphLoopDescriptors() { return kGraphLoopDescriptors; }

} // namespace veltra::client::graphloop
