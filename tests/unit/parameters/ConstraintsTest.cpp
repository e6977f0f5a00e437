// Correcting parameter sets: bounds, powers of two, relative limits, option
// ranges and the FFT rules, with their warning texts.
#include "clients/graphgrain/GraphGrainParameters.hpp"
#include "clients/graphloop/GraphLoopParameters.hpp"
#include "clients/graphplay/GraphPlayParameters.hpp"
#include "parameters/Constraints.hpp"
#include "parameters/PowerOfTwo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace veltra::client {
namespace {

using Status = Result::Status;

// A set constrained with results; the expected outcome of one parameter.
struct Case {
  const char* what;
  const DescriptorSet* descriptors;
  // Runs twice, on two separate sets, so it must depend on nothing but the set it is given.
  std::function<void(ParameterSet&)> setUp;
  // Only this parameter's value and result are compared; corrections to others in the same set go
  // unnoticed.
  Index position;
  double expected; // the parameter's value after constraining
  std::string message;
  Status status;
};

// Brings floats, integers and option indices to one type so that a single table can hold them.
// Other kinds give 0, so a row about a buffer or the FFT settings would compare nothing useful;
// the FFT rules have their own tests.
double numericValue(const ParameterSet& set, Index i) {
  switch (set.descriptor(i).kind) {
  case ParamKind::Float: return set.floatValue(i);
  case ParamKind::Long:
  case ParamKind::Enum: return static_cast<double>(set.longValue(i));
  default: return 0;
  }
}

// Generic descriptors beyond the three clients' tables.
constexpr std::array<ParameterDescriptor, 3> kLimitParameters{{
    floatParameter("a", "A", 0.0, {lowerLimit(1)}),
    floatParameter("b", "B", 0.5),
    longParameter("x", "X", 16, {minimum(10.0), powerOfTwo(), maximum(1000.0)}),
}};
// The argument of lowerLimit(1) is a position in this table, so a is limited by b, and reordering
// the entries changes which parameter is meant. The default of a, 0.0, already lies below b's 0.5,
// so cases about x also correct a without looking at it.
constexpr DescriptorSet kLimitDescriptors{kLimitParameters};

TEST(ConstrainAll, BoundsAndTexts) {
  const DescriptorSet* grain = &graphgrain::graphGrainDescriptors();
  const DescriptorSet* loop = &graphloop::graphLoopDescriptors();
  const DescriptorSet* play = &graphplay::graphPlayDescriptors();
  // Constraints run in the order they are declared and each works on the previous one's output.
  // For x, 3 is raised to 10 and then rounded to 16, while 600 is rounded to 1024 and then cut to
  // 1000, so the final value need not be a power of two. NaN counts as below the minimum and ends
  // at 0. Option indices are clamped without any message, so those rows expect Ok even though the
  // value changed.
  const std::vector<Case> cases = {
      {"maxFFTSize rounds up", play, [](ParameterSet& s) { s.setLong(graphplay::kMaxFFTSize, 1000); },
       graphplay::kMaxFFTSize, 1024, "maxFFTSize value (1000) adjusted to power of two (1024)", Status::Warning},
      {"maxFFTSize minimum only", play, [](ParameterSet& s) { s.setLong(graphplay::kMaxFFTSize, 2); },
       graphplay::kMaxFFTSize, 4, "maxFFTSize value, 2, below absolute minimum 4", Status::Warning},
      {"maxFFTSize negative", play, [](ParameterSet& s) { s.setLong(graphplay::kMaxFFTSize, -5); },
       graphplay::kMaxFFTSize, 4, "maxFFTSize value, -5, below absolute minimum 4", Status::Warning},
      {"maxFFTSize already a power of two", play, [](ParameterSet& s) { s.setLong(graphplay::kMaxFFTSize, 4096); },
       graphplay::kMaxFFTSize, 4096, "", Status::Ok},
      {"threshold above", play, [](ParameterSet& s) { s.setFloat(graphplay::kThreshold, 1.5); },
       graphplay::kThreshold, 1.0, "threshold value (1.5) above absolute maximum (1)", Status::Warning},
      {"threshold below", grain, [](ParameterSet& s) { s.setFloat(graphgrain::kThreshold, -0.25); },
       graphgrain::kThreshold, 0.0, "threshold value, -0.25, below absolute minimum 0", Status::Warning},
      {"threshold NaN falls to the minimum", grain,
       [](ParameterSet& s) { s.setFloat(graphgrain::kThreshold, std::numeric_limits<double>::quiet_NaN()); },
       graphgrain::kThreshold, 0.0, "threshold value, nan, below absolute minimum 0", Status::Warning},
      {"nClusters above", grain, [](ParameterSet& s) { s.setLong(graphgrain::kNClusters, 51); },
       graphgrain::kNClusters, 50, "nClusters value (51) above absolute maximum (50)", Status::Warning},
      {"randomness at the maximum", grain, [](ParameterSet& s) { s.setFloat(graphgrain::kRandomness, 1.0); },
       graphgrain::kRandomness, 1.0, "", Status::Ok},
      {"minDur below", play, [](ParameterSet& s) { s.setLong(graphplay::kMinDur, 0); }, graphplay::kMinDur, 1,
       "minDur value, 0, below absolute minimum 1", Status::Warning},
      {"option index above the options, silently", grain, [](ParameterSet& s) { s.setEnum(graphgrain::kPhase, 7); },
       graphgrain::kPhase, 1, "", Status::Ok},
      {"option index below 0, silently", loop, [](ParameterSet& s) { s.setEnum(graphloop::kQuantize, -3); },
       graphloop::kQuantize, 0, "", Status::Ok},
      {"loop start above end comes down", loop,
       [](ParameterSet& s) {
         // The parameter that carries the limit is the one that moves: start drops from 0.8 to
         // 0.5. The next case uses the same values to check that end neither changes nor warns.
         s.setFloat(graphloop::kStart, 0.8);
         s.setFloat(graphloop::kEnd, 0.5);
       },
       graphloop::kStart, 0.5, "start value, 0.8, above parameter end (0.5)", Status::Warning},
      {"loop end then stays", loop,
       [](ParameterSet& s) {
         s.setFloat(graphloop::kStart, 0.8);
         s.setFloat(graphloop::kEnd, 0.5);
       },
       graphloop::kEnd, 0.5, "", Status::Ok},
      {"loop start limited by end after end's own bound", loop,
       [](ParameterSet& s) {
         s.setFloat(graphloop::kStart, 0.9);
         s.setFloat(graphloop::kEnd, 1.5);
       },
       graphloop::kStart, 0.9, "", Status::Ok},
      {"lower limit", &kLimitDescriptors,
       [](ParameterSet& s) {
         // Position 0 is a and position 1 is b, so a rises from 0.2 to b's 0.6.
         s.setFloat(0, 0.2);
         s.setFloat(1, 0.6);
       },
       0, 0.6, "a value (0.2) below parameter b (0.6)", Status::Warning},
      {"each change appends, no separators", &kLimitDescriptors, [](ParameterSet& s) { s.setLong(2, 3); }, 2, 16,
       "x value, 3, below absolute minimum 10x value (10) adjusted to power of two (16)", Status::Warning},
      {"power of two then maximum", &kLimitDescriptors, [](ParameterSet& s) { s.setLong(2, 600); }, 2, 1000,
       "x value (600) adjusted to power of two (1024)x value (1024) above absolute maximum (1000)", Status::Warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParameterSet set(*c.descriptors);
    c.setUp(set);
    // Results are indexed by parameter position. Sizing the array by kMaxParameters lets it serve
    // whichever descriptor set the case names.
    std::array<Result, kMaxParameters> results{};
    constrainAll(set, results.data());
    // Exact comparison works for the floats too, because corrected values are copied from a bound
    // or another parameter, not computed.
    EXPECT_EQ(numericValue(set, c.position), c.expected);
    EXPECT_EQ(results[c.position].message(), c.message);
    EXPECT_EQ(results[c.position].status(), c.status);

    // The same corrections without results.
    ParameterSet quiet(*c.descriptors);
    // A fresh set is needed, since the first one is already corrected and would hide a pass that
    // did nothing.
    c.setUp(quiet);
    constrainAll(quiet);
    EXPECT_EQ(numericValue(quiet, c.position), c.expected);
  }
}

TEST(ConstrainAll, FFTSettingsMeetTheMaximumBeforeItIsCorrected) {
  using namespace graphplay;
  ParameterSet set(graphPlayDescriptors());
  // Not a power of two, so it shows which maximum the FFT settings see. They come earlier in the
  // declared order and are limited by the raw 1000, before this value is rounded to 1024.
  set.setLong(kMaxFFTSize, 1000);
  std::array<Result, kMaxParameters> results{};
  constrainAll(set, results.data());
  // The default window of 2048 is clipped to 1000, not to 1024, and is not rounded to a power of
  // two.
  EXPECT_EQ(set.fftValue(kFFTSettings).windowSize, 1000);
  // An automatic FFT size stays automatic when the window is clipped.
  EXPECT_EQ(set.fftValue(kFFTSettings).fftSize, -1);
  EXPECT_EQ(results[kFFTSettings].message(),
            "Window size constrained to 1000FFT and / or window clipped to maximum (1000)");
  EXPECT_EQ(set.longValue(kMaxFFTSize), 1024);
  // The first non-Ok result in declared order is the FFT settings'.
  EXPECT_EQ(firstNonOk(results.data(), set.size()).message(), results[kFFTSettings].message());
}

TEST(ConstrainAll, DefaultsNeedNoCorrection) {
  for (const DescriptorSet* d : {&graphgrain::graphGrainDescriptors(), &graphloop::graphLoopDescriptors(),
                                 &graphplay::graphPlayDescriptors()}) {
    ParameterSet set(*d);
    std::array<Result, kMaxParameters> results{};
    constrainAll(set, results.data());
    // With nothing corrected, firstNonOk has to hand back an Ok result. A new default that breaks
    // its own constraint fails here.
    EXPECT_TRUE(firstNonOk(results.data(), set.size()).ok());
  }
}

// FFT rules on one value: remembered (W0, H0, F0), incoming (W, H, F) and the
// maximum X, worked out by hand from the rules.
struct FFTCase {
  const char* what;
  // The remembered values decide how a request is treated, not just the request itself. An FFT
  // size of 3000 becomes 4096 when -1 was remembered, because it grew, but 2048 when 4096 was
  // remembered, because it shrank.
  std::int64_t w0, h0, f0;
  std::int64_t w, h, f;
  std::int64_t x;
  std::int64_t outW, outH, outF;
  std::string message;
  Status status;
};

TEST(FFTRules, Table) {
  // When window and FFT size conflict, the one that changed gives way. With 1024 remembered as the
  // FFT size, a window grown to 2048 over an unchanged 1024 falls back to 1024. With 4096
  // remembered, an FFT size lowered to 1024 under a window of 2048 comes up to 2048 instead. -1
  // stands for automatic: hop 0 and FFT size -5 both turn into it. The message for clipping to the
  // maximum is appended directly to the one before it.
  const std::vector<FFTCase> cases = {
      {"smaller window, automatic hop and size", 2048, 512, -1, 1000, -1, -1, 16384, 1000, -1, -1, "", Status::Ok},
      {"larger FFT size rounds up, at least the window", 2048, 512, -1, 4096, 512, 3000, 16384, 4096, 512, 4096,
       "FFT size adjusted to 4096", Status::Warning},
      {"window above the maximum is clipped", 2048, 512, -1, 32768, 512, -1, 16384, 16384, 512, -1,
       "Window size constrained to 16384FFT and / or window clipped to maximum (16384)", Status::Warning},
      {"smaller FFT size rounds down", 2048, 512, 4096, 2048, 512, 3000, 16384, 2048, 512, 2048,
       "FFT size adjusted to 2048", Status::Warning},
      {"FFT size below the window comes up to it", 2048, 512, 4096, 2048, 512, 1024, 16384, 2048, 512, 2048,
       "FFT size adjusted to 2048", Status::Warning},
      {"window beyond a fixed FFT size", 1024, 512, 1024, 2048, 512, 1024, 16384, 1024, 512, 1024,
       "Window size constrained to 1024", Status::Warning},
      {"window at least 4", 2048, 512, -1, 2, 512, -1, 16384, 4, 512, -1, "Window size constrained to 4",
       Status::Warning},
      {"hop 0 becomes automatic, empty message", 2048, 512, -1, 2048, 0, -1, 16384, 2048, -1, -1, "",
       Status::Warning},
      {"hop -1 asked for is no change", 2048, 512, -1, 2048, -1, -1, 16384, 2048, -1, -1, "", Status::Ok},
      {"negative FFT size becomes -1", 2048, 512, 2048, 2048, 512, -5, 16384, 2048, 512, -1,
       "FFT size adjusted to -1", Status::Warning},
      {"tiny FFT size", 2048, 512, -1, 2048, 512, 2, 16384, 2048, 512, 2048, "FFT size adjusted to 2048",
       Status::Warning},
      {"FFT size above the maximum", 1024, -1, 1024, 1024, -1, 65536, 16384, 1024, -1, 16384,
       "FFT size adjusted to 16384FFT and / or window clipped to maximum (16384)", Status::Warning},
      {"maximum below 4 counts as 4", 2048, 512, -1, 2048, 512, -1, 2, 4, 512, -1,
       "Window size constrained to 4FFT and / or window clipped to maximum (4)", Status::Warning},
      {"nothing changed", 2048, 512, -1, 2048, 512, -1, 16384, 2048, 512, -1, "", Status::Ok},
  };
  for (const FFTCase& c : cases) {
    SCOPED_TRACE(c.what);
    FFTSettingsValue v;
    // The tracked fields play the part of the previous call's outcome, so they must be set before
    // the rules run.
    v.trackedWindowSize = c.w0;
    v.trackedHopSize = c.h0;
    v.trackedFFTSize = c.f0;
    v.windowSize = c.w;
    v.hopSize = c.h;
    v.fftSize = c.f;
    Result result;
    applyFFTRules(v, c.x, &result);
    EXPECT_EQ(v.windowSize, c.outW);
    EXPECT_EQ(v.hopSize, c.outH);
    EXPECT_EQ(v.fftSize, c.outF);
    EXPECT_EQ(result.message(), c.message);
    // Checked apart from the message, because turning hop 0 into -1 gives a Warning with an empty
    // text.
    EXPECT_EQ(result.status(), c.status);
    // The final values are remembered, with the direction of the correction.
    EXPECT_EQ(v.trackedWindowSize, c.outW);
    EXPECT_EQ(v.trackedHopSize, c.outH);
    EXPECT_EQ(v.trackedFFTSize, c.outF);
    // Only a value that ended below its request gives -1; an unchanged one gives 1. A window of
    // 32768 cut to 16384 gives -1, and a window of 2 raised to 4 gives 1.
    EXPECT_EQ(v.windowDirection, c.outW < c.w ? -1 : 1);
    EXPECT_EQ(v.fftDirection, c.outF < c.f ? -1 : 1);
  }
}

TEST(FFTRules, SecondPassIsQuiet) {
  // Settings already corrected and remembered need no correction again.
  FFTSettingsValue v;
  v.windowSize = 32768;
  v.hopSize = 512;
  v.trackedWindowSize = 2048;
  v.trackedHopSize = 512;
  // A null result drops the messages but not the corrections: the window becomes 16384 and is
  // remembered as such.
  applyFFTRules(v, 16384, nullptr);
  Result again;
  // The incoming values now equal the remembered ones and fit the maximum, so no rule has anything
  // to report.
  applyFFTRules(v, 16384, &again);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(v.windowSize, 16384);
}

TEST(PowerOfTwo, AgainstBruteForce) {
  // Smallest power of two not below v, so 1024 stays 1024 and 1025 gives 2048. Zero gives 0, as
  // does anything above 2^31. The 64-bit p can pass 2^31 without wrapping, which lets the loop
  // end.
  auto bruteNext = [](std::uint64_t v) -> std::int64_t {
    if (v == 0) return 0;
    for (std::uint64_t p = 1; p <= (1ull << 31); p <<= 1) {
      if (p >= v) return static_cast<std::int64_t>(p);
    }
    return 0; // does not fit in 32 bits
  };
  // Largest power of two strictly below v, so 1024 gives 512, not itself, and both 0 and 1 give 0.
  auto brutePrevious = [](std::uint64_t v) -> std::int64_t {
    std::int64_t best = 0;
    for (std::uint64_t p = 1; p < v; p <<= 1) best = static_cast<std::int64_t>(p);
    return best;
  };
  // Mostly neighbours of powers of two, where an off-by-one shows. The last sample, 2^31 + 1, has
  // no next power in 32 bits and expects 0, while its previous power is 2^31.
  std::vector<std::int64_t> samples = {0, 1, 2, 3, 4, 5, 7, 8, 9, 1000, 1023, 1024, 1025, 65535, 65537,
                                       (1ll << 30) + 1, (1ll << 31) - 1, 1ll << 31, (1ll << 31) + 1};
  for (std::int64_t v : samples) {
    // These samples all fit in 32 bits, so the cast loses nothing.
    EXPECT_EQ(nextPowerOfTwo(v), bruteNext(static_cast<std::uint32_t>(v))) << v;
    EXPECT_EQ(previousPowerOfTwo(v), brutePrevious(static_cast<std::uint32_t>(v))) << v;
  }
  // Only the low 32 bits count.
  EXPECT_EQ(nextPowerOfTwo((1ll << 32) + 5), 8);
}

} // namespace
} // namespace veltra::client
