/*
 * Exercises the step that turns user parameters and a source buffer into an AnalysisInput, then
 * the memory estimates and the guard that wraps an analysis run. The input tests are tables: each
 * row fills a fresh ParameterSet with a fake source, an FFT triple and a band count, calls
 * readAnalysisInput, and compares the message in full. Rewording a message therefore breaks these
 * tests. Refusals come back as errors, while corrections and doubtful settings come back as
 * warnings with the input still filled in. The later tests call the estimate and guard functions
 * directly, with no buffer or parameters.
 */
#include "clients/AnalysisSupport.hpp"

#include "clients/graphplay/GraphPlayParameters.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltra::client {
namespace {

using graphplay::kFFTSettings;
using graphplay::kNumBands;
using graphplay::kSource;
using test::FakeBuffer;

TEST(AnalysisInput, RefusesWhatNoAnalysisCanUse) {
  struct Case {
    const char* what;
    // A hop or FFT size of -1 asks for a derived value: window 1000 resolves to hop 500 and FFT
    // size 1024, the next power of two.
    Index window, hop, fft, bands;
    double rate;
    const char* message; // empty: accepted
  };
  // Each refused row breaks one rule only, so the message shows which check spoke. Messages quote
  // the settings after resolution: window 0 with FFT size -1 is reported as FFT size 0.
  const Case cases[] = {
      {"defaults resolved", 1000, -1, -1, 40, 44100.7, ""},
      {"zero bands allowed here", 1024, 256, -1, 0, 44100.0, ""},
      {"no window", 0, 256, -1, 40, 44100.0,
       "Unusable FFT settings (window 0, hop 256, FFT size 0): use a window of at least 1 sample and an FFT size "
       "not below it"},
      {"FFT below the window", 1024, 256, 512, 40, 44100.0,
       "Unusable FFT settings (window 1024, hop 256, FFT size 512): use a window of at least 1 sample and an FFT "
       "size not below it"},
      {"frame too large to play", 1024, 256, Index(1) << 23, 40, 44100.0,
       "FFT size 8388608 is above the largest frame playback supports (4194304): use a smaller window or FFT "
       "size"},
      {"negative bands", 1024, 256, -1, -2, 44100.0, "numBands is -2: use 0 or more mel bands"},
      {"rate not a number", 1024, 256, -1, 40, std::nan(""), "The source buffer's sample rate (nan) is not usable"},
  };
  for (const Case& c : cases) {
    ParameterSet params(graphplay::graphPlayDescriptors());
    params.setBuffer(kSource, FakeBuffer::mono(std::vector<float>(3000, 0.25f), c.rate));
    params.setFFT(kFFTSettings, c.window, c.hop, c.fft);
    params.setLong(kNumBands, c.bands);
    AnalysisInput input;
    // The argument before the output is the lowest band count accepted. With 0 here the zero-band
    // row passes and -2 is still refused.
    const Result result = readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 0, input);
    EXPECT_EQ(result.message(), c.message) << c.what;
    EXPECT_EQ(result.ok(), *c.message == '\0') << c.what;
  }

  // An accepted input carries the resolved settings and the truncated rate.
  ParameterSet params(graphplay::graphPlayDescriptors());
  params.setBuffer(kSource, FakeBuffer::mono(std::vector<float>(3000, 0.25f), 22050.7));
  params.setFFT(kFFTSettings, 1000, -1, -1);
  params.setLong(kNumBands, 40);
  AnalysisInput input;
  // Asserted rather than expected, since the fields checked below mean something only after an
  // accepted read.
  ASSERT_TRUE(readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 1, input).ok());
  EXPECT_EQ(input.settings, (algorithm::SpectralSettings{1000, 500, 1024}));
  EXPECT_EQ(input.sampleRate, 22050);
  // Integer division: 3000 / 500 + 1 gives 7 frames.
  EXPECT_EQ(input.frameCount(), 3000 / 500 + 1);
  EXPECT_EQ(input.samples.size(), 3000);

  // A minimum of one band refuses zero.
  params.setLong(kNumBands, 0);
  EXPECT_EQ(readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 1, input).message(),
            "numBands is 0: use 1 or more mel bands");
}

TEST(AnalysisInput, ConstrainsBandsToTheFFTsBinsWithAWarning) {
  struct Case {
    Index window, fft, bands;
    // The smaller of the request and FFT size / 2 + 1. Window 100 resolves to FFT size 128, so at
    // most 65 bands remain; a request of exactly 129 at FFT size 256 passes without a warning.
    Index expected;
    const char* warning; // empty: no correction
  };
  const Case cases[] = {
      {256, -1, 129, 129, ""},
      {256, -1, 130, 129, "numBands value (130) above the bin count of FFT size 256 (129)"},
      {256, 1024, 1000000, 513, "numBands value (1000000) above the bin count of FFT size 1024 (513)"},
      {100, -1, 2147483647, 65, "numBands value (2147483647) above the bin count of FFT size 128 (65)"},
      {4, -1, 64, 3, "numBands value (64) above the bin count of FFT size 4 (3)"},
  };
  for (const Case& c : cases) {
    ParameterSet params(graphplay::graphPlayDescriptors());
    params.setBuffer(kSource, FakeBuffer::mono(std::vector<float>(1024, 0.25f), 44100.0));
    params.setFFT(kFFTSettings, c.window, -1, c.fft);
    params.setLong(kNumBands, c.bands);
    AnalysisInput input;
    const Result result = readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 1, input);
    // The corrected count must reach the input itself, since a warning does not stop the analysis.
    EXPECT_EQ(input.numBands, c.expected) << c.bands;
    EXPECT_EQ(result.message(), c.warning) << c.bands;
    EXPECT_EQ(result.status(), *c.warning ? Result::Status::Warning : Result::Status::Ok) << c.bands;
  }
  // A later error still wins over the correction.
  ParameterSet params(graphplay::graphPlayDescriptors());
  // This source also earns warnings: 1000 bands exceed 129 and the 256-sample window is longer
  // than its 100 samples. The unusable rate must still decide the status.
  params.setBuffer(kSource, FakeBuffer::mono(std::vector<float>(100, 0.25f), std::nan("")));
  params.setFFT(kFFTSettings, 256, -1, -1);
  params.setLong(kNumBands, 1000);
  AnalysisInput input;
  EXPECT_EQ(readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 1, input).status(), Result::Status::Error);
}

// What the analysis would quietly get wrong is said in one warning, its parts
// in a fixed order; the analysis goes on with channel 0 and the settings.
TEST(AnalysisInput, WarnsOfASilentChannelZeroAndOfSettingsBeyondTheSource) {
  // The channel named is the first one with sound, so the row with sound only in the third channel
  // reports channel 2.
  const std::string silent1 = "channel 0 of the source buffer is silent but channel 1 is not: only channel 0 is "
                              "analysed";
  // Only a window strictly longer than the source counts: 1000 over 1000 samples gives no warning.
  const std::string window = "window size (2048) beyond the source's length (1000 samples): every frame reaches "
                             "beyond the source; use a smaller window or a longer source";
  // A hop equal to the length is accepted too, as 1000 / 1000 + 1 still gives two frames; a hop of
  // 1000000000 gives 0 + 1, the single frame mentioned.
  const std::string hop = "hop size (1000000000) beyond the source's length (1000 samples): the analysis has a "
                          "single frame; use a smaller hop";
  struct Case {
    const char* what;
    std::vector<bool> sounding; // per channel: a tone, or zeros
    Index window, hop, bands;
    std::string warning; // empty: OK
  };
  const Case cases[] = {
      {"mono with sound", {true}, 512, 256, 40, ""},
      {"mono silence: nothing else to analyse", {false}, 512, 256, 40, ""},
      {"sound only in the second channel", {false, true}, 512, 256, 40, silent1},
      {"sound only in the third", {false, false, true}, 512, 256, 40,
       "channel 0 of the source buffer is silent but channel 2 is not: only channel 0 is analysed"},
      {"sound in channel 0 and not in 1", {true, false}, 512, 256, 40, ""},
      {"every channel silent", {false, false}, 512, 256, 40, ""},
      {"a window of the whole source", {true}, 1000, 1000, 40, ""},
      {"a window beyond it", {true}, 2048, 256, 40, window},
      {"a hop beyond it", {true}, 512, 1000000000, 40, hop},
      {"everything at once, in order", {false, true}, 2048, 1000000000, 2000,
       silent1 + "; " + window + "; " + hop + "; numBands value (2000) above the bin count of FFT size 2048 (1025)"},
  };
  for (const Case& c : cases) {
    const auto channels = static_cast<Index>(c.sounding.size());
    auto source = std::make_shared<FakeBuffer>(1000, channels, 44100.0);
    for (Index ch = 0; ch < channels; ++ch) {
      // The flag sits in the loop condition, so a silent channel is never written. A sounding one
      // still starts with a zero, because sin(0) is 0, so silence cannot be judged from the first
      // sample.
      for (Index i = 0; c.sounding[static_cast<std::size_t>(ch)] && i < 1000; ++i) {
        source->at(i, ch) = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
      }
    }
    ParameterSet params(graphplay::graphPlayDescriptors());
    params.setBuffer(kSource, source);
    params.setFFT(kFFTSettings, c.window, c.hop, -1);
    params.setLong(kNumBands, c.bands);
    AnalysisInput input;
    const Result result = readAnalysisInput(params, kSource, kFFTSettings, kNumBands, 0, input);
    EXPECT_EQ(result.message(), c.warning) << c.what;
    EXPECT_EQ(result.status(), c.warning.empty() ? Result::Status::Ok : Result::Status::Warning) << c.what;
    EXPECT_EQ(input.samples.size(), 1000) << c.what;
    // Fails if another channel were read or mixed in when channel 0 is silent.
    EXPECT_EQ(input.samples.cwiseAbs().maxCoeff() > 0.0, c.sounding[0]) << "channel 0 is what is read: " << c.what;
  }
}

TEST(AnalysisMemory, EstimatesCountTheBands) {
  // One frame of 1025 bins: only the bands make the figure. The filterbank
  // alone is 16 (d + B) bytes: its runs, not a d x B matrix.
  for (Index bands : {Index(64), Index(513), Index(1025)}) {
    // For 64 bands this is 16 * (64 + 1025) = 17424 bytes.
    const double bank = 16.0 * (static_cast<double>(bands) + 1025.0);
    EXPECT_GE(graphModelBytes(1, 100, 1025, bands), bank) << bands;
    EXPECT_GE(loopAnalysisBytes(1, 100, 1025, bands), bank) << bands;
    // The upper limit rules out a dense matrix: 1025 x 64 doubles alone would take 524800 bytes,
    // against a limit of 117424 here.
    EXPECT_LT(graphModelBytes(1, 100, 1025, bands), bank + 1.0e5) << bands;
  }
  // A minute at hop 512 with the usual bands: the codes dominate (T^2 =
  // 26.7 MB, with the samples, shapes and bars about 56 MB); more bands
  // never cost less.
  EXPECT_NEAR(graphModelBytes(5168, 5168 * 512, 1025, 64), 56.0e6, 1.0e6);
  // Strictly greater, so an estimate that ignored the band count would fail.
  EXPECT_GT(loopAnalysisBytes(5168, 5168 * 512, 1025, 1025), loopAnalysisBytes(5168, 5168 * 512, 1025, 64));
  EXPECT_GT(graphModelBytes(5168, 5168 * 512, 1025, 1025), graphModelBytes(5168, 5168 * 512, 1025, 64));
  // A negative band count is costed as zero and must not lower the estimate.
  EXPECT_EQ(graphModelBytes(10, 1000, 129, -5), graphModelBytes(10, 1000, 129, 0));
  // The caps (window 16384, 8193 bands) over a 0.1 s source: well below a
  // megabyte, where a dense filterbank alone took 537 MB.
  EXPECT_LT(graphModelBytes(2, 4410, 8193, 8193), 1.0e6);
  // The filterbank's share is 16 * (8193 + 8193) = 262176 bytes, which leaves roughly 738 kB for
  // everything else.
  EXPECT_LT(loopAnalysisBytes(2, 4410, 8193, 8193), 1.0e6);
}

TEST(AnalysisGuard, TurnsEveryFailureIntoAnErrorResult) {
  const auto outOfMemory = [] { return std::string("needs more memory"); };
  EXPECT_TRUE(guardAnalysis([] { return Result(); }, outOfMemory).ok());
  // std::bad_alloc derives from std::exception, so it has to be handled before the general case or
  // this text would be lost behind the "Analysis failed" prefix. The lambda spells out its return
  // type because a body that only throws would deduce void.
  EXPECT_EQ(guardAnalysis([]() -> Result { throw std::bad_alloc(); }, outOfMemory).message(), "needs more memory");
  EXPECT_EQ(guardAnalysis([]() -> Result { throw std::invalid_argument("bad size"); }, outOfMemory).message(),
            "Analysis failed: bad size");
  // An int is not a std::exception and carries no text, so only a catch-all can turn it into a
  // result.
  EXPECT_EQ(guardAnalysis([]() -> Result { throw 7; }, outOfMemory).message(), "Analysis failed for an unknown reason");
  // An error that is returned, not thrown, passes through without a prefix.
  const Result error = guardAnalysis([] { return Result::error("told"); }, outOfMemory);
  EXPECT_EQ(error.status(), Result::Status::Error);
  EXPECT_EQ(error.message(), "told");

  // Zero frames means the count is not known yet, so both the size and the caller's advice are
  // dropped for a fixed sentence.
  EXPECT_EQ(outOfMemoryText(0, "1 MB", "Use less"), "Not enough memory to read the source. Use a shorter source");
  EXPECT_EQ(outOfMemoryText(12, "3 MB", "Use less"),
            "Not enough memory to analyse the source: its 12 frames need about 3 MB. Use less");
}

} // namespace
} // namespace veltra::client
