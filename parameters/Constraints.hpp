#pragma once
// Bringing every parameter of a set into its allowed range in one step.
//
// Pass 1, in declared order, applies each parameter's own corrections in
// declared order (minimum, maximum, power of two, FFT rules against the
// current "maxFFTSize" value, and the option range of every Enum); pass 2, in
// declared order, applies the limits relative to another parameter. So the
// FFT settings are checked against "maxFFTSize" before that value itself is
// corrected, and a loop "start" above "end" ends at the value of "end".
//
// With `results` (one per parameter) each change turns that parameter's
// result into a warning and appends its text. Without, nothing is formatted:
// the call is allocation-free and fit for the audio thread.
#include "parameters/FFTSettingsValue.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <cstdint>

namespace veltra::client {

void constrainAll(ParameterSet& set, Result* results = nullptr);

// The FFT rules on one value, with the maximum FFT size X; appends the texts
// to `result` when given. Updates the change tracking.
void applyFFTRules(FFTSettingsValue& value, std::int64_t maxFFTSize, Result* result);

} // namespace veltra::client
