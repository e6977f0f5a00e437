#pragma once
// Compile-time description of one client parameter: its key, its label, the
// kind of value it holds, how many argument slots it takes, its default and
// the corrections applied to it. A client declares its parameters once, as a
// constant array of these in declared order; that order is the order of
// command arguments and of query-unit controls.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "algorithm/SpectralSettings.hpp"

namespace veltra::client {

using Index = std::int64_t;
using algorithm::SpectralSettings;

inline constexpr Index kMaxParameters = 16;
inline constexpr Index kMaxOptions = 16;
inline constexpr Index kMaxConstraints = 4;

enum class ParamKind { Long, Float, Enum, Buffer, FFTSettings };

// Corrections, applied in declared order by the constraining step. `bound` is
// the constant of Minimum / Maximum; `other` is the position of the parameter
// that UpperLimit / LowerLimit refer to, and of the "maxFFTSize" parameter for
// FFTRules.
enum class ConstraintKind { Minimum, Maximum, PowerOfTwo, UpperLimit, LowerLimit, FFTRules };

struct Constraint {
  ConstraintKind kind = ConstraintKind::Minimum;
  double bound = 0.0;
  Index other = -1;
};

constexpr Constraint minimum(double bound) { return {ConstraintKind::Minimum, bound, -1}; }
constexpr Constraint maximum(double bound) { return {ConstraintKind::Maximum, bound, -1}; }
constexpr Constraint powerOfTwo() { return {ConstraintKind::PowerOfTwo, 0.0, -1}; }
constexpr Constraint upperLimit(Index other) { return {ConstraintKind::UpperLimit, 0.0, other}; }
constexpr Constraint lowerLimit(Index other) { return {ConstraintKind::LowerLimit, 0.0, other}; }
constexpr Constraint fftRules(Index maxFFTSizePosition) {
  return {ConstraintKind::FFTRules, 0.0, maxFFTSizePosition};
}

struct ParameterDescriptor {
  const char* name = "";
  const char* displayName = "";
  ParamKind kind = ParamKind::Long;
  Index slots = 1;
  std::int64_t defaultInteger = 0; // Long, Enum
  double defaultFloat = 0.0;       // Float
  SpectralSettings defaultFFT{};   // FFTSettings, as requested
  std::array<const char*, kMaxOptions> options{};
  Index optionCount = 0;
  std::array<Constraint, kMaxConstraints> constraints{};
  Index constraintCount = 0;
};

namespace detail {
constexpr void addConstraints(ParameterDescriptor& d, std::initializer_list<Constraint> constraints) {
  for (const Constraint& c : constraints) {
    d.constraints[static_cast<std::size_t>(d.constraintCount++)] = c; // overflow fails to compile
  }
}
} // namespace detail

constexpr ParameterDescriptor longParameter(const char* name, const char* displayName, std::int64_t defaultValue,
                                            std::initializer_list<Constraint> constraints = {}) {
  ParameterDescriptor d{};
  d.name = name;
  d.displayName = displayName;
  d.kind = ParamKind::Long;
  d.defaultInteger = defaultValue;
  detail::addConstraints(d, constraints);
  return d;
}

constexpr ParameterDescriptor floatParameter(const char* name, const char* displayName, double defaultValue,
                                             std::initializer_list<Constraint> constraints = {}) {
  ParameterDescriptor d{};
  d.name = name;
  d.displayName = displayName;
  d.kind = ParamKind::Float;
  d.defaultFloat = defaultValue;
  detail::addConstraints(d, constraints);
  return d;
}

// An option index; the constraining step always clamps it to the options.
constexpr ParameterDescriptor enumParameter(const char* name, const char* displayName, std::int64_t defaultValue,
                                            std::initializer_list<const char*> options) {
  ParameterDescriptor d{};
  d.name = name;
  d.displayName = displayName;
  d.kind = ParamKind::Enum;
  d.defaultInteger = defaultValue;
  for (const char* option : options) d.options[static_cast<std::size_t>(d.optionCount++)] = option;
  return d;
}

// A buffer number on input; the value is a shared adaptor or none (default).
constexpr ParameterDescriptor bufferParameter(const char* name, const char* displayName) {
  ParameterDescriptor d{};
  d.name = name;
  d.displayName = displayName;
  d.kind = ParamKind::Buffer;
  return d;
}

// Window, hop and FFT size: three argument slots, corrected by the FFT rules
// against the parameter at `maxFFTSizePosition`.
constexpr ParameterDescriptor fftSettingsParameter(const char* name, const char* displayName, SpectralSettings defaults,
                                                   Index maxFFTSizePosition) {
  ParameterDescriptor d{};
  d.name = name;
  d.displayName = displayName;
  d.kind = ParamKind::FFTSettings;
  d.slots = 3;
  d.defaultFFT = defaults;
  detail::addConstraints(d, {fftRules(maxFFTSizePosition)});
  return d;
}

} // namespace veltra::client
