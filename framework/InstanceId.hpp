#pragma once
// What names an instance. Instance IDs are 32-bit integers: the language
// sends them as OSC int32. A float that holds one exactly names it too (a
// hand-written message, a synth control). Nothing else names any instance:
// reading a string as 0, or saturating infinity onto the largest ID, would
// make a command meant for one instance act on another.
//
// Constant time, no allocation: fit for the audio thread.
#include <cstdint>
#include <limits>
#include <optional>

namespace veltra::client {

// An ID that no instance ever has, since only 32-bit IDs are ever stored.
inline constexpr std::int64_t kNoInstanceId = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;

// The 32-bit integer that `value` is exactly, if it is one (never for NaN,
// infinities, fractions or numbers outside the 32-bit range).
inline std::optional<std::int32_t> exactInstanceId(double value) {
  if (!(value >= -2147483648.0 && value <= 2147483647.0)) return std::nullopt;
  const auto id = static_cast<std::int32_t>(value);
  if (static_cast<double>(id) != value) return std::nullopt;
  return id;
}

// The instance a query unit's ID input names. A control is a float that a
// synth may compute, so it is read as SuperCollider's units read buffer and
// channel numbers (and as this unit reads its own integer controls):
// truncated toward zero. A value that no truncation makes a 32-bit ID (NaN,
// an infinity, beyond the 32-bit range) names no instance, instead of
// instance 0 or the largest ID.
inline std::int64_t instanceIdFromControl(float value) {
  const double v = value;
  if (!(v > -2147483649.0 && v < 2147483648.0)) return kNoInstanceId;
  return static_cast<std::int64_t>(v);
}

} // namespace veltra::client
