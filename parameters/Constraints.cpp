/*
 * Corrects a set's values in two sweeps that share constrainParameter: the first runs each
 * parameter's own bounds, the second the limits that read another parameter. Numbers are copied
 * out of the set, changed by applyBound and written back, while FFT settings are edited in their
 * slot by applyFFTRules. That function compares the incoming numbers with those it stored last
 * time, so its outcome depends on earlier calls as well as on the values. A null result pointer
 * runs through the whole path and skips all text building.
 */
#include "parameters/Constraints.hpp"

#include "parameters/PowerOfTwo.hpp"

#include <algorithm>
#include <type_traits>

namespace veltra::client {
namespace {

constexpr auto kWarning = Result::Status::Warning;

// A change worth reporting; a NaN left as NaN is no change.
template <class T>
bool differs(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    // Only a NaN is unequal to itself, so this catches NaN against NaN, which the plain comparison
    // below would report as a change.
    if (a != a && b != b) return false;
  }
  return a != b;
}

// Applies one correction to a number (std::int64_t for Long, double for
// Float) and reports a change. `other` is the related parameter's current
// value for the relative limits.
template <class T>
void applyBound(const ParameterDescriptor& d, const Constraint& c, T& value, T other, const char* otherName,
                Result* result) {
  const T before = value;
  switch (c.kind) {
  case ConstraintKind::Minimum: {
    const T bound = static_cast<T>(c.bound);
    // Written as a negated >= because every comparison with NaN is false; a plain value < bound
    // would let NaN through.
    if (!(value >= bound)) value = bound; // a NaN float falls to the minimum
    if (result && differs(value, before)) {
      result->append(kWarning, d.name, " value, ", before, ", below absolute minimum ", value);
    }
    break;
  }
  case ConstraintKind::Maximum: {
    const T bound = static_cast<T>(c.bound);
    if (value > bound) value = bound;
    if (result && differs(value, before)) {
      result->append(kWarning, d.name, " value (", before, ") above absolute maximum (", value, ")");
    }
    break;
  }
  case ConstraintKind::PowerOfTwo: {
    // Rounds upward, so 1000 becomes 1024 and 1024 stays; a Float value passes through unchanged.
    if constexpr (std::is_integral_v<T>) value = nextPowerOfTwo(value);
    if (result && differs(value, before)) {
      result->append(kWarning, d.name, " value (", before, ") adjusted to power of two (", value, ")");
    }
    break;
  }
  case ConstraintKind::UpperLimit: {
    if (value > other) value = other;
    if (result && differs(value, before)) {
      result->append(kWarning, d.name, " value, ", before, ", above parameter ", otherName, " (", value, ")");
    }
    break;
  }
  case ConstraintKind::LowerLimit: {
    if (value < other) value = other;
    if (result && differs(value, before)) {
      result->append(kWarning, d.name, " value (", before, ") below parameter ", otherName, " (", value, ")");
    }
    break;
  }
  case ConstraintKind::FFTRules: break;
  }
}

bool isRelative(ConstraintKind kind) { return kind == ConstraintKind::UpperLimit || kind == ConstraintKind::LowerLimit; }

// Applies the constraints of parameter i that belong to this pass.
void constrainParameter(ParameterSet& set, Index i, bool relativePass, Result* result) {
  const ParameterDescriptor& d = set.descriptor(i);
  if (d.kind == ParamKind::Enum && !relativePass) {
    // With no options the last index would be -1; the floor of 0 keeps the clamp range valid.
    const std::int64_t last = std::max<std::int64_t>(d.optionCount - 1, 0);
    set.setEnum(i, std::max<std::int64_t>(0, std::min(set.enumValue(i), last))); // never reported
  }
  for (Index k = 0; k < d.constraintCount; ++k) {
    const Constraint& c = d.constraints[static_cast<std::size_t>(k)];
    // Each constraint runs in exactly one of the two passes.
    if (isRelative(c.kind) != relativePass) continue;
    const bool hasOther = c.other >= 0 && c.other < set.size();
    const char* otherName = hasOther ? set.descriptor(c.other).name : "";
    switch (d.kind) {
    case ParamKind::Long: {
      std::int64_t value = set.longValue(i);
      const std::int64_t other = hasOther ? set.longValue(c.other) : 0;
      applyBound<std::int64_t>(d, c, value, other, otherName, result);
      set.setLong(i, value);
      break;
    }
    case ParamKind::Float: {
      double value = set.floatValue(i);
      const double other = hasOther ? set.floatValue(c.other) : 0.0;
      applyBound<double>(d, c, value, other, otherName, result);
      set.setFloat(i, value);
      break;
    }
    case ParamKind::FFTSettings:
      if (c.kind == ConstraintKind::FFTRules && hasOther) applyFFTRules(set.fftSlot(i), set.longValue(c.other), result);
      break;
    case ParamKind::Enum:
    case ParamKind::Buffer: break;
    }
  }
}

// No change counts as up, so only a real decrease gives -1.
int direction(std::int64_t from, std::int64_t to) { return to < from ? -1 : 1; }

} // namespace

void applyFFTRules(FFTSettingsValue& v, std::int64_t maxFFTSize, Result* result) {
  const std::int64_t inW = v.windowSize, inH = v.hopSize, inF = v.fftSize;

  // 1. Which numbers the user changed, and in which direction.
  const bool changedW = inW != v.trackedWindowSize;
  // The tracked numbers are those left by the previous call, or the defaults before the first one.
  const bool changedH = inH != v.trackedHopSize;
  const bool changedF = inF != v.trackedFFTSize;
  v.windowDirection = direction(v.trackedWindowSize, inW);
  v.hopDirection = direction(v.trackedHopSize, inH);
  v.fftDirection = direction(v.trackedFFTSize, inF);
  v.trackedWindowSize = inW;
  v.trackedHopSize = inH;
  v.trackedFFTSize = inF;

  std::int64_t W = inW, H = inH, F = inF;
  // 2. Lower bounds of what changed.
  if (changedW) W = std::max<std::int64_t>(W, 4);
  // A negative FFT size means that it follows the window, so it must not be raised to 4.
  if (changedF && F >= 0) F = std::max<std::int64_t>(F, 4);
  // 3. Window and FFT size against each other.
  if (changedW && !changedF && F >= 0) W = std::min(W, F);
  // A changed FFT size yields to the window instead: with window 1500, a request for 1024 ends at
  // 2048.
  if (changedF) {
    if (F < 0) {
      F = -1;
    } else {
      // Rounding follows the user's movement: going from 1024 up to 1100 gives 2048, going from
      // 2048 down to 1100 gives 1024. Always rounding up would undo a small step down.
      if (!isPowerOfTwo(F)) F = v.fftDirection > 0 ? nextPowerOfTwo(F) : previousPowerOfTwo(F);
      F = std::max(F, nextPowerOfTwo(W));
    }
  }
  // 4. A hop of 0 or less means half the window.
  if (changedH && H <= 0) H = -1;
  // 5. The maximum FFT size.
  const std::int64_t R = F >= 0 ? F : nextPowerOfTwo(W);
  // The size in effect, limited to the maximum but at least 4. With window 3000, FFT size -1 and
  // maximum 2048, R is 4096 and C is 2048, so the window is cut to 2048 while the FFT size stays
  // -1.
  const std::int64_t C = std::max<std::int64_t>(std::min(maxFFTSize, R), 4);
  const bool clipped = C != R;
  if (clipped) {
    W = std::min(W, C);
    if (F >= 0) F = C;
  }
  // 6. Remember the final values.
  v.windowDirection = direction(inW, W);
  v.hopDirection = direction(inH, H);
  v.fftDirection = direction(inF, F);
  // Storing the corrected numbers as tracked too means the next call sees a change only where a
  // different number has been set since.
  v.windowSize = v.trackedWindowSize = W;
  v.hopSize = v.trackedHopSize = H;
  v.fftSize = v.trackedFFTSize = F;

  // 7. Report.
  if (result && (W != inW || H != inH || F != inF)) {
    // Raised separately because a corrected hop has no text of its own: a hop of 0 turned into -1
    // gives a warning with an empty message.
    result->raise(kWarning);
    if (W != inW) result->append(kWarning, "Window size constrained to ", W);
    if (F != inF) result->append(kWarning, "FFT size adjusted to ", F);
    if (clipped) result->append(kWarning, "FFT and / or window clipped to maximum (", C, ")");
  }
}

void constrainAll(ParameterSet& set, Result* results) {
  // A non-null results array needs set.size() entries. This loop must finish before the next
  // starts, so that relative limits compare against values already within their own bounds.
  for (Index i = 0; i < set.size(); ++i) constrainParameter(set, i, false, results ? results + i : nullptr);
  for (Index i = 0; i < set.size(); ++i) constrainParameter(set, i, true, results ? results + i : nullptr);
}

} // namespace veltra::client
