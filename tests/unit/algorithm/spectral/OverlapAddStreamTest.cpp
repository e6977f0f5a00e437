#include "algorithm/OverlapAddStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/TestSignals.hpp"
#include "algorithm/STFT.hpp"
#include "algorithm/Windows.hpp"

namespace veltra::algorithm {
namespace {

using Complex = std::complex<double>;

// The periodic form, dividing by size and not by size - 1: for 64 points it is 0 at n = 0 and
// reaches 1 at n = 32.
double hann(Index n, Index size) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * double(n) / double(size)); }

// ---------------------------------------------------------------------------
// Literal reference: every frame the client produced, overlap-added on an
// unbounded time line and normalised by the summed squared windows, held
// above 0.4 of their largest steady-state sum for the settings being read.

struct RecordedFrame {
  Index start = 0; // output sample, counted from the last ring reset
  Index window = 0;
  std::vector<Complex> bins;
};

// y[n] / F, n < W, y the plain inverse DFT of the Hermitian spectrum: the
// frame's signal before the synthesis window.
std::vector<double> unwindowed(const RecordedFrame& frame) {
  const Index bins = Index(frame.bins.size());
  const Index f = 2 * (bins - 1);
  std::vector<double> out(std::size_t(frame.window));
  for (Index n = 0; n < frame.window; ++n) {
    double y = frame.bins[0].real() + ((n % 2 == 0) ? 1.0 : -1.0) * frame.bins[bins - 1].real();
    for (Index k = 1; k < bins - 1; ++k) {
      const double a = 2.0 * M_PI * double((k * n) % f) / double(f);
      y += 2.0 * (frame.bins[k].real() * std::cos(a) - frame.bins[k].imag() * std::sin(a));
    }
    out[std::size_t(n)] = y / double(f);
  }
  return out;
}

// (1/F) hann[n] y[n].
std::vector<double> synthesise(const RecordedFrame& frame) {
  std::vector<double> out = unwindowed(frame);
  for (Index n = 0; n < frame.window; ++n) out[std::size_t(n)] *= hann(n, frame.window);
  return out;
}

// Squared windows laid every H samples from 0; past W samples every frame
// that can cover a sample has started, so the sums there are the steady ones.
std::vector<double> steadyOverlapSums(Index window, Index hop) {
  std::vector<double> sums(std::size_t(hop), 0.0);
  for (Index start = 0; start < window + hop; start += hop) {
    for (Index t = window; t < window + hop; ++t) {
      if (t >= start && t - start < window) sums[std::size_t(t - window)] += std::pow(hann(t - start, window), 2);
    }
  }
  return sums;
}

double divisorFloor(Index window, Index hop) {
  const std::vector<double> sums = steadyOverlapSums(window, hop);
  return 0.4 * *std::max_element(sums.begin(), sums.end());
}

// `floors[t]`: the floor of the settings in force when sample t is read.
std::vector<double> overlapAddReference(const std::vector<RecordedFrame>& frames, const std::vector<double>& floors) {
  const Index length = Index(floors.size());
  std::vector<double> num(std::size_t(length), 0.0), den(std::size_t(length), 0.0);
  for (const RecordedFrame& frame : frames) {
    const std::vector<double> samples = synthesise(frame);
    for (Index n = 0; n < frame.window && frame.start + n < length; ++n) {
      num[std::size_t(frame.start + n)] += samples[std::size_t(n)];
      den[std::size_t(frame.start + n)] += hann(n, frame.window) * hann(n, frame.window);
    }
  }
  std::vector<double> out(static_cast<std::size_t>(length));
  for (std::size_t t = 0; t < out.size(); ++t) {
    const double g = std::max(den[t], floors[t]);
    out[t] = (num[t] != 0.0 && g > 0.0) ? num[t] / g : num[t];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Drives a stream through segments of constant settings and block length,
// feeding random spectra (or zeros), and builds the reference alongside.

struct Segment {
  SpectralSettings settings;
  Index window; // the window the settings resolve to
  // Neighbouring segments of equal block length share one ring; a different length makes
  // runSegments start a new time line.
  Index blockLength;
  Index blocks;
  // Feeds zero spectra, so that any sound in the segment comes from earlier frames.
  bool silent = false;
};

struct StreamRun {
  std::vector<double> output;
  std::vector<double> expected;
  std::vector<Index> blockStarts;
  std::vector<RecordedFrame> frames; // every frame, its start counted from the run's start
  std::vector<double> floors;        // the reference's divisor floor of each sample
};

StreamRun runSegments(OverlapAddStream& stream, const std::vector<Segment>& segments, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  StreamRun run;
  std::vector<RecordedFrame> epoch; // frames since the last block-length change
  Index epochStart = 0, time = 0, previousLength = -1;
  auto closeEpoch = [&] {
    const std::vector<double> floors(run.floors.begin() + epochStart, run.floors.end());
    const std::vector<double> ref = overlapAddReference(epoch, floors);
    run.expected.insert(run.expected.end(), ref.begin(), ref.end());
    for (RecordedFrame& frame : epoch) {
      frame.start += epochStart;
      run.frames.push_back(std::move(frame));
    }
    epoch.clear();
    epochStart = time;
  };
  for (const Segment& seg : segments) {
    stream.setFrameSettings(seg.settings);
    const double floor = divisorFloor(seg.window, seg.settings.effective().hopSize);
    for (Index b = 0; b < seg.blocks; ++b) {
      if (seg.blockLength != previousLength) closeEpoch(); // the ring is cleared
      previousLength = seg.blockLength;
      std::vector<double> out(std::size_t(seg.blockLength), std::numeric_limits<double>::quiet_NaN());
      double* outputs[1] = {out.data()};
      stream.processBlockDouble(outputs, seg.blockLength, [&](ComplexRowMatrix& frame) {
        RecordedFrame rec;
        rec.start = time - epochStart + stream.framePosition();
        rec.window = seg.window;
        for (Index k = 0; k < frame.cols(); ++k) {
          frame(0, k) = seg.silent ? Complex(0.0, 0.0) : Complex(u(rng), u(rng));
          rec.bins.push_back(frame(0, k));
        }
        epoch.push_back(std::move(rec));
      });
      run.blockStarts.push_back(time);
      run.output.insert(run.output.end(), out.begin(), out.end());
      run.floors.insert(run.floors.end(), std::size_t(seg.blockLength), floor);
      time += seg.blockLength;
    }
  }
  closeEpoch();
  return run;
}

void expectMatchesReference(const StreamRun& run, double tolerance) {
  ASSERT_EQ(run.output.size(), run.expected.size());
  for (std::size_t t = 0; t < run.output.size(); ++t) {
    // Near a window's edge the small divisor can make samples large. The error is therefore
    // relative for expected values above 1 in size and absolute below.
    const double err = std::abs(run.output[t] - run.expected[t]) / std::max(1.0, std::abs(run.expected[t]));
    ASSERT_LE(err, tolerance) << "sample " << t << ": " << run.output[t] << " vs " << run.expected[t];
  }
}

// ---------------------------------------------------------------------------

TEST(OverlapAddStream, HopBookkeepingOfTheListedCases) {
  struct Case {
    Index window, hop;
    std::vector<std::vector<Index>> offsets; // hop offsets in blocks 0, 1, 2, ...
  };
  const std::vector<Index> none;
  const std::vector<Index> first{0};
  // In blocks of 64, hop 512 is due in every eighth block. Hop 96 puts frames at 0, 96 and 192:
  // offset 0 in block 0, 96 - 64 = 32 in block 1, none in block 2 and 0 again in block 3. Hop 32
  // gives two frames in each block.
  const Case cases[] = {
      {1024, 512, {first, none, none, none, none, none, none, none, first, none, none, none, none, none, none, none, first}},
      {192, 96, {first, {32}, none, first, {32}, none, first}},
      {64, 32, {{0, 32}, {0, 32}, {0, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("hop " + std::to_string(c.hop));
    OverlapAddStream stream(2048);
    stream.setFrameSettings({c.window, c.hop, -1});
    EXPECT_EQ(stream.framePosition(), 0);
    std::vector<float> out(64);
    float* outputs[1] = {out.data()};
    for (std::size_t b = 0; b < c.offsets.size(); ++b) {
      std::vector<Index> seen;
      stream.processBlock(outputs, 64, [&](ComplexRowMatrix& frame) {
        // During the callback framePosition is the offset of the frame being made; after the block
        // it tells how far from the start of the next block the next frame lies.
        seen.push_back(stream.framePosition());
        frame.setConstant(Complex(1.0, 0.0));
      });
      EXPECT_EQ(seen, c.offsets[b]) << "block " << b;
      EXPECT_GE(stream.framePosition(), 0);
      EXPECT_LT(stream.framePosition(), c.hop);
    }
  }

  // With H = 512 on 64-sample blocks the position counts down 448, 384, ..., 0.
  OverlapAddStream stream(2048);
  stream.setFrameSettings({1024, 512, 1024});
  std::vector<float> out(64);
  float* outputs[1] = {out.data()};
  std::vector<Index> positions;
  // The first block takes the frame at 0 and leaves 512 - 64 = 448. The eighth leaves 0, so the
  // ninth opens with a frame and leaves 448 again.
  for (int b = 0; b < 9; ++b) {
    stream.processBlock(outputs, 64, [](ComplexRowMatrix& frame) { frame.setZero(); });
    positions.push_back(stream.framePosition());
  }
  EXPECT_EQ(positions, (std::vector<Index>{448, 384, 320, 256, 192, 128, 64, 0, 448}));
}

TEST(OverlapAddStream, HopsFallOnMultiplesOfTheHopAcrossBlocks) {
  // Frames start at absolute samples 0, H, 2H, ... whatever the block length.
  struct Case {
    Index hop, blockLength;
  };
  // Hops above, equal to and below the block length. A hop of 1 calls the client for every sample,
  // with a window of just 2.
  for (const Case c : {Case{100, 64}, Case{7, 64}, Case{64, 64}, Case{300, 1000}, Case{1, 16}}) {
    SCOPED_TRACE(std::to_string(c.hop) + " on " + std::to_string(c.blockLength));
    OverlapAddStream stream(1024);
    stream.setFrameSettings({2 * c.hop, c.hop, -1});
    std::vector<float> out(std::size_t(c.blockLength));
    float* outputs[1] = {out.data()};
    std::vector<Index> starts;
    for (Index b = 0; b < 20; ++b) {
      stream.processBlock(outputs, c.blockLength, [&](ComplexRowMatrix& frame) {
        starts.push_back(b * c.blockLength + stream.framePosition());
        frame.setZero();
      });
    }
    const Index total = 20 * c.blockLength;
    // Rounds up, because a frame counts as soon as it starts: 1280 samples with hop 100 hold the
    // frames at 0 to 1200, which makes 13.
    ASSERT_EQ(Index(starts.size()), (total + c.hop - 1) / c.hop);
    for (std::size_t k = 0; k < starts.size(); ++k) ASSERT_EQ(starts[k], Index(k) * c.hop);
  }
}

struct ReferenceCase {
  // Becomes part of the test name, where googletest accepts only letters, digits and underscores.
  const char* name;
  Index maxFrameSize;
  Segment segment;
};

class StreamReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

// The reference takes frame starts from the stream's own framePosition, so this checks the inverse
// transform, window and normalisation, while the hop tests above check the spacing. With window
// 128 and hop 200, samples 128 to 199 lie under no frame and must be silent.
TEST_P(StreamReferenceTest, MatchesLiteralOverlapAdd) {
  const ReferenceCase& c = GetParam();
  OverlapAddStream stream(c.maxFrameSize);
  const StreamRun run = runSegments(stream, {c.segment}, 21u);
  expectMatchesReference(run, 1e-9);
}

// Windows below the FFT size, hops that do not divide the block, gaps between
// frames (H > W), derived hop and FFT size, and windows above the maximum
// frame size given at construction.
INSTANTIATE_TEST_SUITE_P(
    Settings, StreamReferenceTest,
    ::testing::Values(ReferenceCase{"equal", 256, {{64, 32, 64}, 64, 64, 12}},
                      ReferenceCase{"smallWindowOddHop", 256, {{96, 40, 128}, 96, 64, 12}},
                      ReferenceCase{"gaps", 256, {{128, 200, 128}, 128, 32, 30}},
                      ReferenceCase{"derived", 256, {{100, -1, -1}, 100, 30, 25}},
                      ReferenceCase{"derivedZeroHop", 256, {{100, 0, -1}, 100, 30, 25}},
                      ReferenceCase{"windowAboveMaximum", 64, {{512, 128, 512}, 512, 64, 20}},
                      ReferenceCase{"noMaximum", 0, {{128, 32, 256}, 128, 48, 12}},
                      ReferenceCase{"blockLongerThanWindow", 128, {{64, 16, 64}, 64, 300, 4}}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// The divisor's floor sits below every steady-state sum of any hop up to W/2:
// the squared Hann window's overlap sums never fall below half their largest
// value there (exactly half at H = W/2).
TEST(OverlapAddStream, TheFloorIsBelowEveryOverlapSumUpToHalfTheWindow) {
  std::vector<Index> windows;
  for (Index w = 2; w <= 600; ++w) windows.push_back(w);
  for (Index w = 1024; w <= 16384; w *= 2) windows.push_back(w);
  double smallest = 1.0;
  for (const Index w : windows) {
    std::vector<double> product(static_cast<std::size_t>(w));
    buildWindow(kHann, w, product.data());
    for (double& p : product) p *= p;
    for (Index h = 1; h <= w / 2; ++h) {
      double low = std::numeric_limits<double>::infinity(), high = 0.0;
      for (Index phase = 0; phase < h; ++phase) {
        double sum = 0.0;
        for (Index n = phase; n < w; n += h) sum += product[std::size_t(n)];
        low = std::min(low, sum);
        high = std::max(high, sum);
      }
      smallest = std::min(smallest, low / high);
      if (low / high < 0.5 - 1e-12) FAIL() << "W " << w << ", H " << h << ": " << low / high;
    }
  }
  EXPECT_NEAR(smallest, 0.5, 1e-12);
  EXPECT_LT(OverlapAddStream::kDivisorFloorFraction, 0.5 * (1.0 - 1e-6));
}

// Where frames overlap as usual (H <= W/2), the steady output is bit for bit
// the plain division by the summed window products, done here beside the
// stream with its own inverse transform and window product.
TEST(OverlapAddStream, OverlappingFramesGiveThePlainDivisionBitForBit) {
  struct Case {
    SpectralSettings settings;
    Index blockLength;
  };
  const Case cases[] = {{{16, 8, 16}, 64},     {{64, 1, 64}, 64},      {{100, 50, 128}, 48},
                        {{256, 85, 512}, 64},  {{484, 242, 512}, 100}, {{512, 255, 512}, 64},
                        {{1024, 256, -1}, 64}, {{2048, 512, 4096}, 64}, {{2048, 1024, -1}, 128}};
  for (const Case& c : cases) {
    const SpectralSettings s = c.settings.effective();
    SCOPED_TRACE(std::to_string(s.windowSize) + "/" + std::to_string(s.hopSize) + "/" + std::to_string(s.fftSize));
    const Index w = s.windowSize, length = 4 * w + 3 * c.blockLength;
    ISTFT istft(s, kHann);
    std::vector<double> product(static_cast<std::size_t>(w)), samples(static_cast<std::size_t>(w));
    buildWindow(kHann, w, product.data());
    for (Index n = 0; n < w; ++n) product[std::size_t(n)] *= istft.window()[n];
    std::vector<double> num(std::size_t(length + c.blockLength + w), 0.0), den(num.size(), 0.0);

    OverlapAddStream stream(16384);
    stream.setFrameSettings(c.settings);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> output;
    std::vector<double> block(std::size_t(c.blockLength));
    double* outputs[1] = {block.data()};
    for (Index time = 0; time < length; time += c.blockLength) {
      stream.processBlockDouble(outputs, c.blockLength, [&](ComplexRowMatrix& frame) {
        for (Index k = 0; k < frame.cols(); ++k) frame(0, k) = Complex(u(rng), u(rng));
        istft.processFrame(frame.data(), 1, samples.data());
        const Index start = time + stream.framePosition();
        for (Index n = 0; n < w; ++n) {
          num[std::size_t(start + n)] += samples[std::size_t(n)];
          den[std::size_t(start + n)] += product[std::size_t(n)];
        }
      });
      output.insert(output.end(), block.begin(), block.end());
    }
    for (Index t = w; t < length; ++t) {
      const double x = num[std::size_t(t)], g = den[std::size_t(t)];
      const double plain = (x != 0.0 && g > 0.0) ? x / g : x;
      ASSERT_EQ(output[std::size_t(t)], plain) << "sample " << t;
    }
  }
}

// Frames that are not windowed signals (random spectra: their energy fills
// the whole frame) are never amplified where few frames cover a sample: with
// A the largest unwindowed frame sample, K the frames covering t and D the
// floor, |out[t]| <= A sqrt(K / D), gaps between frames, a reset and settings
// changes in both directions included. The plain division blasts there.
TEST(OverlapAddStream, FramesThatDoNotOverlapAreNotAmplified) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    bool plainBlasts = true; // a window of a few samples has no tiny products
  };
  const Case cases[] = {
      {"hop equals window", {{{64, 64, 64}, 64, 64, 12}}},
      {"hop one above window", {{{64, 65, 64}, 64, 32, 20}}},
      {"hop twice the window", {{{128, 256, 256}, 128, 64, 20}}},
      {"hop between W/2 and W", {{{128, 100, 128}, 128, 64, 16}}},
      {"smallest window", {{{4, 4, 4}, 4, 16, 8}}, false},
      {"odd window", {{{5, 7, 8}, 5, 16, 8}}, false},
      {"window below the FFT size", {{{48, 48, 128}, 48, 64, 12}}},
      {"lone first frames", {{{512, 128, 512}, 512, 64, 4}}},
      {"to and from gaps",
       {{{256, 64, 256}, 256, 64, 8}, {{64, 128, 64}, 64, 64, 8}, {{256, 64, 256}, 256, 64, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlapAddStream stream(512);
    const StreamRun run = runSegments(stream, c.segments, 12u);
    expectMatchesReference(run, 1e-9);

    double largest = 0.0;
    std::vector<double> covering(run.output.size(), 0.0);
    std::vector<double> num(run.output.size(), 0.0), den(run.output.size(), 0.0);
    for (const RecordedFrame& frame : run.frames) {
      const std::vector<double> y = unwindowed(frame);
      for (Index n = 0; n < frame.window; ++n) {
        largest = std::max(largest, std::abs(y[std::size_t(n)]));
        const std::size_t t = std::size_t(frame.start + n);
        if (t >= covering.size()) continue;
        covering[t] += 1.0;
        num[t] += hann(n, frame.window) * y[std::size_t(n)];
        den[t] += std::pow(hann(n, frame.window), 2);
      }
    }
    double plainPeak = 0.0;
    for (std::size_t t = 0; t < run.output.size(); ++t) {
      ASSERT_TRUE(std::isfinite(run.output[t]));
      ASSERT_LE(std::abs(run.output[t]), largest * std::sqrt(covering[t] / run.floors[t]) * (1.0 + 1e-9))
          << "sample " << t;
      if (den[t] > 0.0) plainPeak = std::max(plainPeak, std::abs(num[t] / den[t]));
    }
    if (c.plainBlasts) {
      EXPECT_GT(plainPeak, 20.0 * largest);
    }
  }
}

// Analyses a signal with STFT, plays its rows back one per hop and expects the source again,
// delayed by half a window. This ties the scaling of the two classes together.
TEST(OverlapAddStream, ResynthesisOfStftFramesReproducesTheSignal) {
  struct Case {
    SpectralSettings settings;
    // The same settings with the -1 entries written out, as STFT and the checks are given explicit
    // numbers: window 256 goes with hop 128 and FFT size 256.
    Index window, hop, fft, blockLength;
  };
  const Case cases[] = {{{512, 128, 512}, 512, 128, 512, 64},
                        {{400, 100, 512}, 400, 100, 512, 50},
                        {{256, -1, -1}, 256, 128, 256, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const Index length = 4096;
    const std::vector<double> signal = test::randomSignal(length, 5);
    const STFT stft({c.window, c.hop, c.fft});
    ComplexRowMatrix spectrogram;
    stft.process(ConstRealView(signal.data(), length, Eigen::InnerStride<>(1)), spectrogram);

    for (bool asFloat : {false, true}) {
      SCOPED_TRACE(asFloat ? "float" : "double");
      OverlapAddStream stream(1024);
      stream.setFrameSettings(c.settings);
      Index next = 0;
      auto perHop = [&](ComplexRowMatrix& frame) {
        // The rows may run out before the blocks do; zeros then keep the stream going without
        // reading past the last row.
        if (next < spectrogram.rows()) {
          frame.row(0) = spectrogram.row(next);
        } else {
          frame.setZero();
        }
        ++next;
      };
      std::vector<double> output;
      // The bound is inclusive because sample 4096 is compared as well: that takes 65 blocks of
      // 64, or 82 blocks of 50, which reach 4100 samples.
      for (Index t = 0; t <= length; t += c.blockLength) {
        if (asFloat) {
          std::vector<float> out(std::size_t(c.blockLength));
          float* outputs[1] = {out.data()};
          stream.processBlock(outputs, c.blockLength, perHop);
          output.insert(output.end(), out.begin(), out.end());
        } else {
          std::vector<double> out(std::size_t(c.blockLength));
          double* outputs[1] = {out.data()};
          stream.processBlockDouble(outputs, c.blockLength, perHop);
          output.insert(output.end(), out.begin(), out.end());
        }
      }
      // Output sample t carries source sample t - W/2 wherever frames overlap fully.
      const double tolerance = asFloat ? 1e-6 : 1e-9;
      // The first window length is left out, since frames do not yet overlap fully there. With W =
      // 512 the check runs from output 512, source 256, to output 4096, source 3840.
      for (Index t = c.window; t <= length; ++t) {
        ASSERT_NEAR(output[std::size_t(t)], signal[std::size_t(t - c.window / 2)], tolerance) << "sample " << t;
      }
    }
  }
}

TEST(OverlapAddStream, SettingsChangeRebuildsTransformsAndKeepsTheRing) {
  struct Case {
    const char* name;
    Index maxFrameSize;
    // Both segments use blocks of 64, so runSegments keeps one time line and the reference mixes
    // frames of both windows.
    Segment before, after;
  };
  const Case cases[] = {
      {"smaller", 512, {{256, 128, 256}, 256, 64, 6}, {{128, 64, 128}, 128, 64, 6}},
      {"larger", 512, {{128, 64, 128}, 128, 64, 6}, {{512, 256, 512}, 512, 64, 10}},
      // A window above the construction maximum grows the ring and keeps its contents.
      {"beyondMaximum", 128, {{128, 48, 128}, 128, 64, 6}, {{512, 200, 512}, 512, 64, 10}},
      {"silentAfter", 512, {{256, 128, 256}, 256, 64, 6}, {{128, 64, 128}, 128, 64, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlapAddStream stream(c.maxFrameSize);
    const StreamRun run = runSegments(stream, {c.before, c.after}, 8u);
    expectMatchesReference(run, 1e-9);
    // The old frames still sound in the first block after the change.
    const Index changeAt = c.before.blocks * c.before.blockLength;
    // The change comes after 6 * 64 = 384 samples. In the silent case the frame started at 256
    // reaches to 511, and only such old frames can make this sum positive.
    double energy = 0.0;
    for (Index t = changeAt; t < changeAt + c.after.blockLength; ++t) energy += std::abs(run.output[std::size_t(t)]);
    EXPECT_GT(energy, 0.0);
  }
}

TEST(OverlapAddStream, BlockLengthChangeClearsTheRing) {
  const Segment loud{{256, 128, 256}, 256, 64, 6};
  // 64 repeats the old length and serves as the control: there the ring must survive, while 32 and
  // 128 must clear it.
  for (Index newLength : {Index(64), Index(32), Index(128)}) {
    SCOPED_TRACE(newLength);
    OverlapAddStream stream(256);
    const Segment silent{{256, 128, 256}, 256, newLength, 4, true};
    const StreamRun run = runSegments(stream, {loud, silent}, 3u);
    expectMatchesReference(run, 1e-9);
    const Index changeAt = loud.blocks * loud.blockLength;
    double energy = 0.0;
    for (Index t = changeAt; t < changeAt + newLength; ++t) energy += std::abs(run.output[std::size_t(t)]);
    if (newLength == loud.blockLength) {
      EXPECT_GT(energy, 0.0); // the tail plays out
    } else {
      EXPECT_EQ(energy, 0.0); // nothing of the old frames is left
    }
  }
  // Loud frames on both sides of the change, checked against the reference.
  OverlapAddStream stream(256);
  // Two changes, 64 to 48 and back, give three separate time lines, so a frame carried across
  // either border shows up as a mismatch.
  const StreamRun run = runSegments(stream, {loud, {{256, 100, 256}, 256, 48, 8}, loud}, 4u);
  expectMatchesReference(run, 1e-9);
}

TEST(OverlapAddStream, RefusedSettingsGiveSilenceAndRecover) {
  struct Case {
    const char* name;
    SpectralSettings settings;
  };
  // The window of 2^32 + 100 would look like an acceptable 100 if it were cut to 32 bits, so that
  // case needs the full value to be tested.
  const Case cases[] = {
      {"zero window", {0, -1, -1}},
      {"negative window", {-5, 10, 64}},
      {"window of one", {1, -1, -1}},        // hop W/2 = 0 and FFT size 1
      {"window above FFT", {300, 100, 256}}, // would overrun the inverse transform
      {"FFT not a power of two", {256, 128, 1000}},
      {"FFT above maximum", {1024, 512, Index(1) << 40}},
      {"window above maximum", {OverlapAddStream::kMaxFrameSize + 1, 1024, -1}},
      {"window of 2^32 + 100", {(Index(1) << 32) + 100, 64, -1}},
      {"absurd hop", {256, Index(1) << 50, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlapAddStream stream(1024);
    stream.setFrameSettings(c.settings);
    int calls = 0;
    auto perHop = [&](ComplexRowMatrix& frame) {
      ++calls;
      frame.setZero();
      // Bin 0 alone makes every sample of the inverse equal and non-zero, so a frame under
      // accepted settings has to be heard.
      frame(0, 0) = 1.0; // a constant frame
    };
    // Starting from NaN shows that the stream writes the silence itself: the zeros expected below
    // cannot be left over from before.
    std::vector<float> out(64, std::numeric_limits<float>::quiet_NaN());
    float* outputs[1] = {out.data()};
    for (int b = 0; b < 3; ++b) stream.processBlock(outputs, 64, perHop);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(stream.active());
    for (float v : out) ASSERT_EQ(v, 0.0f);

    stream.setFrameSettings({128, 64, 128});
    stream.processBlock(outputs, 64, perHop);
    EXPECT_TRUE(stream.active());
    // The refused settings made no calls, and one block of 64 with hop 64 holds exactly one frame.
    EXPECT_EQ(calls, 1);
    bool sound = false;
    for (float v : out) sound = sound || v != 0.0f;
    EXPECT_TRUE(sound);
  }

  // Empty or negative block lengths do nothing at all.
  OverlapAddStream stream(256);
  int calls = 0;
  stream.processBlock(nullptr, 0, [&](ComplexRowMatrix&) { ++calls; });
  stream.processBlock(nullptr, -3, [&](ComplexRowMatrix&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(OverlapAddStream, MissingOutputsStillAdvanceTheStream) {
  OverlapAddStream a(256), b(256);
  a.setFrameSettings({128, 48, 128});
  b.setFrameSettings({128, 48, 128});
  auto perHop = [](ComplexRowMatrix& frame) { frame.setConstant(Complex(0.5, 0.25)); };
  std::vector<float> outA(64), outB(64);
  float* none[1] = {nullptr};
  float* withB[1] = {outB.data()};
  for (int i = 0; i < 5; ++i) {
    // Alternates between no output array and an array whose channel pointer is null. Both must
    // still run the client and move the ring on, or the sixth block, the only one compared, would
    // differ.
    a.processBlock(i % 2 == 0 ? nullptr : none, 64, perHop);
    b.processBlock(withB, 64, perHop);
  }
  float* withA[1] = {outA.data()};
  a.processBlock(withA, 64, perHop);
  b.processBlock(withB, 64, perHop);
  EXPECT_EQ(outA, outB);
}

TEST(OverlapAddStream, ChannelsShareTheNormalisation) {
  OverlapAddStream stream(256, 2);
  EXPECT_EQ(stream.outputChannels(), 2);
  stream.setFrameSettings({128, 32, 128});
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> left(64), right(64);
  double* outputs[2] = {left.data(), right.data()};
  for (int b = 0; b < 10; ++b) {
    stream.processBlockDouble(outputs, 64, [&](ComplexRowMatrix& frame) {
      // A failing ASSERT here leaves only the lambda, not the test.
      ASSERT_EQ(frame.rows(), 2);
      for (Index k = 0; k < frame.cols(); ++k) {
        frame(0, k) = Complex(u(rng), u(rng));
        frame(1, k) = 0.5 * frame(0, k); // scaling by a power of two is exact
      }
    });
    // Both channels are divided by the same window sums, so the exact factor 0.5 must survive the
    // whole path without a tolerance.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(right[i], 0.5 * left[i]);
  }
}

TEST(OverlapAddStream, ClientFaultsDoNotBreakTheStream) {
  OverlapAddStream stream(256), control(256);
  stream.setFrameSettings({64, 24, 64});
  control.setFrameSettings({64, 24, 64});
  std::vector<float> out(64);
  float* outputs[1] = {out.data()};
  int calls = 0;
  EXPECT_NO_THROW(stream.processBlock(outputs, 64, [&](ComplexRowMatrix& frame) {
    // With hop 24 a block of 64 holds frames at 0, 24 and 48. The second call throws, and the
    // count of 2 expected below means that the client is not asked for the third frame of that
    // block.
    if (++calls == 2) throw std::runtime_error("client failure");
    frame.setZero();
  }));
  control.processBlock(outputs, 64, [](ComplexRowMatrix& frame) { frame.setZero(); });
  EXPECT_EQ(calls, 2);
  // The next frame is due at 72, which is 8 samples into the next block for both streams, with or
  // without the fault.
  EXPECT_EQ(stream.framePosition(), control.framePosition()); // still in hop phase

  // A client that resizes the frame loses that frame only.
  std::vector<Index> shapes;
  stream.processBlock(outputs, 64, [&](ComplexRowMatrix& frame) {
    shapes.push_back(frame.cols());
    if (shapes.size() == 1) {
      // Frames at 8, 32 and 56 fall in this block. After the resize the next frame must again
      // arrive with 64 / 2 + 1 = 33 bins.
      frame.resize(1, 3);
    } else {
      frame.setZero();
    }
  });
  EXPECT_EQ(shapes, (std::vector<Index>{33, 33, 33}));
}

// Setups prepared off the audio thread and adopted sound exactly as settings
// built on the spot, change after change, the frames in flight included; and
// a block that applies a setup prepared for its block length neither
// allocates nor frees (the first block, a window beyond the ring's room and
// a recovery from refused settings too).
TEST(OverlapAddStream, AdoptedSetupsSoundAsSettingsBuiltOnTheSpot) {
  struct Change {
    SpectralSettings settings;
    Index blocks;
  };
  struct Case {
    const char* name;
    Index maxFrameSize, channels, blockLength;
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"window, hop and FFT size", 512, 1, 64,
       {{{256, 64, 256}, 9}, {{512, 128, 1024}, 7}, {{128, 100, 512}, 5}, {{300, -1, -1}, 6}, {{300, 75, 512}, 8}}},
      {"windows beyond the ring's room", 128, 2, 48,
       {{{128, 48, 128}, 5}, {{512, 200, 512}, 9}, {{1024, 256, -1}, 9}, {{256, 128, 256}, 4}}},
      {"refused and recovered", 256, 1, 64,
       {{{256, 128, 256}, 6}, {{256, 128, 100}, 3}, {{64, 16, 64}, 6}, {{0, 1, 64}, 2}, {{200, 50, 256}, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built alike: one stream takes its settings directly, the other through prepareSetup and
    // adopt.
    OverlapAddStream spot(c.maxFrameSize, c.channels), adopted(c.maxFrameSize, c.channels);
    std::vector<std::vector<double>> outSpot(std::size_t(c.channels), std::vector<double>(std::size_t(c.blockLength)));
    std::vector<std::vector<double>> outAdopted = outSpot;
    // These pointers stay valid because the output vectors are not resized after this point.
    std::vector<double*> spotRows, adoptedRows;
    for (Index ch = 0; ch < c.channels; ++ch) {
      spotRows.push_back(outSpot[std::size_t(ch)].data());
      adoptedRows.push_back(outAdopted[std::size_t(ch)].data());
    }
    // Both streams receive the same frames, drawn per hop.
    std::mt19937 rngSpot(5), rngAdopted(5);
    auto framesFrom = [](std::mt19937& rng) {
      return [&rng](ComplexRowMatrix& frame) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (Index r = 0; r < frame.rows(); ++r) {
          for (Index k = 0; k < frame.cols(); ++k) frame(r, k) = Complex(u(rng), u(rng));
        }
      };
    };
    Index block = 0;
    for (const Change& change : c.changes) {
      spot.setFrameSettings(change.settings);
      // Preparing is left outside the watched calls. The setup lives to the end of the loop body,
      // so whatever it still holds is freed after the checks and is not counted either.
      StreamSetup setup = adopted.prepareSetup(change.settings, c.blockLength);
      // The heap use of the adopting stream alone.
      std::int64_t allocations = 0, releases = 0;
      auto onAdopted = [&](auto&& call) {
        // Each watch spans a single call, so the sums leave out the other stream and the
        // comparisons between blocks.
        const test::AllocationWatch watch;
        call();
        allocations += watch.count();
        releases += watch.releases();
      };
      onAdopted([&] { adopted.adopt(setup); });
      for (Index b = 0; b < change.blocks; ++b, ++block) {
        spot.processBlockDouble(spotRows.data(), c.blockLength, framesFrom(rngSpot));
        auto frames = framesFrom(rngAdopted);
        onAdopted([&] { adopted.processBlockDouble(adoptedRows.data(), c.blockLength, frames); });
        for (Index ch = 0; ch < c.channels; ++ch) {
          ASSERT_EQ(outSpot[std::size_t(ch)], outAdopted[std::size_t(ch)]) << "block " << block << ", channel " << ch;
        }
      }
      if (test::allocationsCounted()) {
        EXPECT_EQ(allocations, 0) << change.settings.windowSize;
        EXPECT_EQ(releases, 0) << change.settings.windowSize;
      }
      // The lists include refused settings, such as FFT size 100 for a window of 256; both streams
      // must then agree on being inactive.
      EXPECT_EQ(adopted.active(), spot.active());
      EXPECT_EQ(adopted.ringWidth(), spot.ringWidth());
    }
  }
}

// The frame is not cleared between hops: a client that leaves bins unwritten
// finds the previous hop's values there, across a change of window and hop
// with the same FFT size too, whichever road the settings take.
TEST(OverlapAddStream, TheFrameKeepsItsBinsAcrossASettingsChange) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "adopted" : "on the spot");
    OverlapAddStream stream(512);
    std::vector<double> out(64);
    double* outputs[1] = {out.data()};
    std::vector<Complex> written;
    auto apply = [&](const SpectralSettings& settings) {
      if (prepared) {
        StreamSetup setup = stream.prepareSetup(settings, 64);
        stream.adopt(setup);
      } else {
        stream.setFrameSettings(settings);
      }
    };
    apply({256, 64, 512});
    Index hop = 0;
    for (int b = 0; b < 4; ++b) {
      stream.processBlockDouble(outputs, 64, [&](ComplexRowMatrix& frame) {
        // The real part names the bin and the imaginary part the hop, so values of an older hop
        // cannot pass for the last one.
        for (Index k = 0; k < frame.cols(); ++k) frame(0, k) = Complex(double(k), double(hop));
        written.assign(frame.data(), frame.data() + frame.cols());
        ++hop;
      });
    }
    // The FFT size stays 512, so the frame keeps its 257 bins. Four blocks of 64 with hop 64 end
    // on a hop, so a frame is due at the very start of the next block.
    apply({512, 128, 512});
    bool seen = false;
    stream.processBlockDouble(outputs, 64, [&](ComplexRowMatrix& frame) {
      if (!seen) {
        EXPECT_EQ(std::vector<Complex>(frame.data(), frame.data() + frame.cols()), written);
      }
      seen = true;
    });
    // Without this, a block that never called the client would pass with nothing compared.
    EXPECT_TRUE(seen);
  }
}

// Setups prepared without the block length, or for another one, still sound
// right: the stream then makes its ring itself.
TEST(OverlapAddStream, SetupsForAnotherBlockLengthStillSoundRight) {
  // 0 means that no block length is given; 32 is a different one, as the blocks below have 64
  // samples.
  for (Index preparedFor : {Index(0), Index(32)}) {
    SCOPED_TRACE(preparedFor);
    OverlapAddStream spot(128), adopted(128);
    std::vector<double> a(64), b(64);
    double* outA[1] = {a.data()};
    double* outB[1] = {b.data()};
    // Each stream has its own hop counter, and the values depend only on that and the bin, so
    // equal hop counts give equal frames.
    auto framesCounting = [](Index& hops) {
      return [&hops](ComplexRowMatrix& frame) {
        ++hops;
        for (Index k = 0; k < frame.cols(); ++k) frame(0, k) = Complex(std::sin(0.3 * double(k + hops)), 0.1);
      };
    };
    Index hopsA = 0, hopsB = 0;
    // The second window is larger than the construction size of 128, so more room is needed in the
    // middle of the run.
    for (const SpectralSettings& settings : {SpectralSettings{128, 32, 128}, SpectralSettings{512, 128, 512}}) {
      spot.setFrameSettings(settings);
      StreamSetup setup = adopted.prepareSetup(settings, preparedFor);
      adopted.adopt(setup);
      for (int block = 0; block < 12; ++block) {
        spot.processBlockDouble(outA, 64, framesCounting(hopsA));
        adopted.processBlockDouble(outB, 64, framesCounting(hopsB));
        ASSERT_EQ(a, b) << settings.windowSize << ", block " << block;
      }
    }
  }
}

TEST(OverlapAddStream, SteadyStateBlocksDoNotTouchTheHeap) {
  // If allocations cannot be counted, the difference stays 0 and the check below would pass
  // without meaning anything.
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  struct Case {
    SpectralSettings settings;
    Index channels, blockLength;
  };
  for (const Case& c : {Case{{2048, 512, -1}, 1, 64}, Case{{256, 32, 256}, 1, 64}, Case{{1024, 100, 2048}, 2, 128}}) {
    SCOPED_TRACE(c.settings.hopSize);
    OverlapAddStream stream(16384, c.channels);
    stream.setFrameSettings(c.settings);
    std::vector<float> out0(std::size_t(c.blockLength)), out1(std::size_t(c.blockLength));
    float* outputs[2] = {out0.data(), out1.data()};
    long hops = 0;
    auto perHop = [&](ComplexRowMatrix& frame) {
      ++hops;
      for (Index r = 0; r < frame.rows(); ++r) {
        for (Index k = 0; k < frame.cols(); ++k) frame(r, k) = Complex(std::cos(0.1 * double(k + hops)), 0.3);
      }
    };
    stream.processBlock(outputs, c.blockLength, perHop); // builds transforms and ring
    const long before = test::allocationCount();
    for (int b = 0; b < 200; ++b) stream.processBlock(outputs, c.blockLength, perHop);
    EXPECT_EQ(test::allocationCount() - before, 0);
    // The longest hop, 512, gives 26 frames in the 201 blocks of 64, so the zero count above
    // covers blocks with and without a frame.
    EXPECT_GT(hops, 20);

    // The counter does see the allocations of a configuration change.
    const long beforeChange = test::allocationCount();
    // None of the cases uses these settings, so the stream has to build anew. A counter that saw
    // nothing would fail here, which gives the zero difference above its weight.
    stream.setFrameSettings({4096, 1024, -1});
    stream.processBlock(outputs, c.blockLength, perHop);
    EXPECT_GT(test::allocationCount() - beforeChange, 0);
  }
}

} // namespace
} // namespace veltra::algorithm
