#pragma once
// Distances kept as floats rounded toward -inf, and the strict test
// `distance < threshold` decided from them exactly.
//
// A stored f = roundDownToFloat(d) brackets the exact double d:
//   f <= d < nextafter(f, +inf)      (d finite and within the float range),
// so `d < t` is known from f alone except when f is the float just below t
// (f == tDown with t not itself a float); only then does the caller need the
// exact d, which it recomputes for that one pair (JensenShannonShapes).
//
// Everything here is noexcept, allocates nothing and may run on the audio
// thread.
#include <cstdint>
#include <cstring>
#include <limits>

#include <Eigen/Core>

namespace veltra::algorithm {

// Column-major floats, both triangles of a symmetric matrix stored, so that
// column c is contiguous (and equals row c). The build aligns Eigen's heap
// blocks to 32 bytes.
using FloatMatrix = Eigen::MatrixXf;

// The largest float <= x: exact floats stay, others go to the float below;
// a finite x above FLT_MAX gives FLT_MAX, one below -FLT_MAX gives -inf;
// infinities stay, NaN stays NaN.
inline float roundDownToFloat(double x) noexcept {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (x > static_cast<double>(kMax)) return x == static_cast<double>(kInf) ? kInf : kMax;
  if (x < -static_cast<double>(kMax)) return -kInf;
  float f = static_cast<float>(x); // nearest (NaN stays NaN)
  // One step toward -inf where the nearest float lies above x (f is finite
  // there and above -FLT_MAX): the bit pattern moves one unit away from 0 for
  // a negative f and toward 0 for a positive one; a zero f counts as -0, so
  // that it steps to minus the smallest subnormal. Integer arithmetic on
  // flags rather than branches: about half of all values take the step, so a
  // branch would be mispredicted half the time.
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint32_t over = static_cast<double>(f) > x;
  bits |= (over & static_cast<std::uint32_t>(f == 0.0f)) << 31;
  const std::uint32_t negative = bits >> 31;
  bits += over * (2u * negative - 1u); // +1, -1 (mod 2^32) or 0
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

enum class ThresholdVerdict : unsigned char {
  Below,     // d < t for certain
  NotBelow,  // d >= t for certain, or d or t is NaN
  Undecided, // compare the exact double
};

// The threshold t of a strict test `d < t`, prepared for stored floats.
class FloatThreshold {
public:
  FloatThreshold() = default; // t = 0
  explicit FloatThreshold(double t) noexcept
      : mValue(t), mDown(roundDownToFloat(t)), mExact(static_cast<double>(mDown) == t) {}

  double value() const noexcept { return mValue; }
  // The largest float <= t (NaN for a NaN t).
  float tDown() const noexcept { return mDown; }
  // True when t is itself a float (false for NaN).
  bool exact() const noexcept { return mExact; }

  // `stored` must be roundDownToFloat of the distance.
  ThresholdVerdict classify(float stored) const noexcept {
    if (stored < mDown) return ThresholdVerdict::Below;
    if (stored == mDown && !mExact) return ThresholdVerdict::Undecided;
    return ThresholdVerdict::NotBelow;
  }

  // d < t, asking `exactDistance()` (returning the double d) only when the
  // stored float cannot decide.
  template <class ExactDistance>
  // Written as one comparison plus a rarely taken branch, so that a scan over
  // a column of floats compiles without a branch per entry.
  bool below(float stored, ExactDistance&& exactDistance) const {
    bool isBelow = stored < mDown;
    if (stored == mDown && !mExact) isBelow = exactDistance() < mValue;
    return isBelow;
  }

private:
  double mValue = 0.0;
  float mDown = 0.0f;
  bool mExact = true;
};

} // namespace veltra::algorithm
