/*
 * Compares the short-time transform and its inverse with a plain windowed sum that is slow but
 * easy to check by eye. For each framing in a table, a fixture makes a signal and a copy spread
 * out with NaN; the transform reads the spread copy and the reference reads the compact one, so
 * both must agree on framing, centring and stride. The case tests then run whole spectrograms, the
 * inverse of each frame and single frames through that fixture. The standalone tests cover frame
 * counts, edge padding, bin strides, heap use, accessors and refused sizes.
 */
#include "algorithm/STFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/TestSignals.hpp"
#include "algorithm/Windows.hpp"

namespace veltra::algorithm {
namespace {

using Complex = std::complex<double>;
using veltra::test::randomSignal;

// The periodic form divides by size rather than size - 1, so size 4 gives 0, 0.5, 1, 0.5 and the
// peak falls exactly on size / 2.
double hann(Index n, Index size) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * double(n) / double(size)); }

// Source sample with zeros outside the signal.
double sampleAt(const std::vector<double>& x, Index i) {
  return (i >= 0 && i < Index(x.size())) ? x[std::size_t(i)] : 0.0;
}

// Frame t, bin k = sum_{n<W} w[n] x[tH - W/2 + n] exp(-2 pi i k n / F), written plainly.
Complex referenceBin(const std::vector<double>& x, Index w, Index f, Index h, Index t, Index k) {
  Complex sum = 0.0;
  for (Index n = 0; n < w; ++n) {
    // The exponential repeats every f steps, so the product is reduced as an integer first, which
    // keeps the angle within one turn and the reference accurate for large k * n. With f = 512, k
    // = 256 and n = 3, 768 becomes 256 and the angle is -pi.
    const double a = -2.0 * M_PI * double((k * n) % f) / double(f);
    // Phase counts from the first window sample, not from the frame's centre. For t = 0 the source
    // index starts at -w / 2, so the first half of the sum reads zeros.
    sum += hann(n, w) * sampleAt(x, t * h - w / 2 + n) * Complex(std::cos(a), std::sin(a));
  }
  return sum;
}

struct FrameCase {
  Index window, fft, hop, length, stride;
  // Equals length / hop + 1 in whole numbers: 1000 samples at hop 256 give 3 + 1 = 4.
  Index expectedFrames;
};

// Window equal to or smaller than the FFT, signals empty, shorter than a hop,
// exactly a hop, longer than a window, and read through a strided view.
const FrameCase kCases[] = {
    {512, 512, 256, 1000, 1, 4}, {300, 512, 128, 1000, 1, 8}, {64, 64, 16, 0, 1, 1},    {64, 128, 32, 31, 1, 1},
    {64, 128, 32, 32, 1, 2},     {128, 128, 64, 500, 2, 8},   {4, 4, 1, 10, 1, 11},     {100, 256, 37, 333, 3, 10},
};

class STFTCaseTest : public ::testing::TestWithParam<FrameCase> {
protected:
  // Sample i lands at i * stride and the gaps stay NaN, which would spread through any sum that
  // read one. The storage keeps at least one element so that the empty signal still has a real
  // address to view.
  void SetUp() override {
    const FrameCase& c = GetParam();
    signal = randomSignal(std::size_t(c.length), 11u + unsigned(c.length));
    // Interleave the signal with NaN so that a wrong stride shows.
    storage.assign(std::size_t(std::max<Index>(c.length * c.stride, 1)), std::numeric_limits<double>::quiet_NaN());
    for (Index i = 0; i < c.length; ++i) storage[std::size_t(i * c.stride)] = signal[std::size_t(i)];
  }
  // The view borrows from storage, so it is valid only while the fixture lives. Its length counts
  // samples, not stored elements.
  ConstRealView view() const {
    const FrameCase& c = GetParam();
    return ConstRealView(storage.data(), c.length, Eigen::InnerStride<>(c.stride));
  }

  std::vector<double> signal;
  std::vector<double> storage;
};

TEST_P(STFTCaseTest, MatchesWindowedCentredDft) {
  const FrameCase& c = GetParam();
  const STFT stft({c.window, c.hop, c.fft});
  ASSERT_EQ(STFT::frameCount(c.length, c.hop), c.expectedFrames);
  ComplexRowMatrix spectrogram;
  stft.process(view(), spectrogram);
  ASSERT_EQ(spectrogram.rows(), c.expectedFrames);
  ASSERT_EQ(spectrogram.cols(), c.fft / 2 + 1);
  const Index bins = stft.binCount();
  for (Index t = 0; t < spectrogram.rows(); ++t) {
    // A real signal has purely real DC and Nyquist bins, so these are compared exactly rather than
    // within a tolerance.
    EXPECT_EQ(spectrogram(t, 0).imag(), 0.0);
    EXPECT_EQ(spectrogram(t, bins - 1).imag(), 0.0);
    for (Index k = 0; k < bins; ++k) {
      const Complex expected = referenceBin(signal, c.window, c.fft, c.hop, t, k);
      // The tolerance grows with the number of summed terms: a window of 512 allows 5.12e-10.
      ASSERT_NEAR(std::abs(spectrogram(t, k) - expected), 0.0, 1e-12 * double(c.window))
          << "frame " << t << " bin " << k;
    }
  }
}

// The analysis applies the window once and the inverse applies it again, with no overlap-add or
// normalisation between frames. Where the window is 0.5, the output is therefore 0.25 times the
// source. Only the window's samples come back, even when the FFT is longer.
TEST_P(STFTCaseTest, InverseOfEachFrameIsSquaredWindowTimesSource) {
  const FrameCase& c = GetParam();
  const STFT stft({c.window, c.hop, c.fft});
  ISTFT istft({c.window, c.hop, c.fft});
  ComplexRowMatrix spectrogram;
  stft.process(view(), spectrogram);
  std::vector<double> out(std::size_t(c.window));
  for (Index t = 0; t < spectrogram.rows(); ++t) {
    istft.processFrame(&spectrogram(t, 0), 1, out.data());
    for (Index n = 0; n < c.window; ++n) {
      const double w = hann(n, c.window);
      ASSERT_NEAR(out[std::size_t(n)], w * w * sampleAt(signal, t * c.hop - c.window / 2 + n), 1e-13)
          << "frame " << t << " sample " << n;
    }
  }
}

// One frame at a time, in an order that revisits frames, matches the whole
// analysis bit for bit; frames before the start and past the end are the
// centred DFT of the zero-extended signal (all zero once wholly outside).
TEST_P(STFTCaseTest, SingleFramesEqualTheSpectrogramRows) {
  const FrameCase& c = GetParam();
  const STFT stft({c.window, c.hop, c.fft});
  ComplexRowMatrix spectrogram;
  stft.process(view(), spectrogram);
  const Index frames = spectrogram.rows();
  const Index bins = stft.binCount();
  std::vector<Complex> row(std::size_t(bins + 1), Complex(-9.0, -9.0)); // the last one a sentinel
  // With 4 frames this visits 3, 0, 2, 1, 3, -1, 4, -3, 6, 0, so a result that depended on the
  // previous call would show. With a single frame, the fixed entry 1 is already past the end,
  // which is why the range is tested inside the loop.
  const Index order[] = {frames - 1, 0, frames / 2, 1, frames - 1, -1, frames, -3, frames + 2, 0};
  for (Index t : order) {
    stft.processFrame(view(), t, row.data());
    ASSERT_EQ(row[std::size_t(bins)], Complex(-9.0, -9.0)) << "frame " << t;
    for (Index k = 0; k < bins; ++k) {
      if (t >= 0 && t < frames) {
        ASSERT_EQ(row[std::size_t(k)], spectrogram(t, k)) << "frame " << t << " bin " << k;
      } else {
        ASSERT_NEAR(std::abs(row[std::size_t(k)] - referenceBin(signal, c.window, c.fft, c.hop, t, k)), 0.0,
                    1e-12 * double(c.window))
            << "frame " << t << " bin " << k;
      }
    }
    // First source index under the window. For window 512, hop 256 and length 1000, frame -1
    // covers -512 to -1 and must be exactly zero, while frame 4 starts at 768 and still overlaps
    // the signal.
    const Index start = t * c.hop - c.window / 2;
    if (start + c.window <= 0 || start >= c.length) {
      for (Index k = 0; k < bins; ++k) ASSERT_EQ(row[std::size_t(k)], Complex(0.0, 0.0)) << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, STFTCaseTest, ::testing::ValuesIn(kCases));

TEST(STFT, FrameCount) {
  struct Case {
    Index length, hop, frames;
  };
  // A negative length counts as empty: -5 at hop 4 must give 1, though plain integer division
  // would give -1 + 1 = 0. A hop of zero or less yields no frames instead of a division by zero.
  const Case cases[] = {{0, 256, 1}, {255, 256, 1}, {256, 256, 2}, {1000, 256, 4}, {-5, 4, 1}, {10, 0, 0}, {10, -1, 0}};
  for (const Case& c : cases) EXPECT_EQ(STFT::frameCount(c.length, c.hop), c.frames) << c.length << " / " << c.hop;
}

TEST(STFT, ConstantSignalGivesSquaredWindowInsideAndLessAtTheEdges) {
  const Index w = 64, h = 16, length = 256;
  const std::vector<double> ones(length, 1.0);
  const STFT stft({w, h, w});
  ISTFT istft({w, h, w});
  ComplexRowMatrix spectrogram;
  stft.process(ConstRealView(ones.data(), length, Eigen::InnerStride<>(1)), spectrogram);
  std::vector<double> out(w);
  istft.processFrame(&spectrogram(0, 0), 1, out.data()); // half in the zero padding
  // Frame 0 covers source samples -32 to 31, so the output is zero up to n = 31 and jumps to the
  // window's peak of 1 at n = 32.
  for (Index n = 0; n < w; ++n) EXPECT_NEAR(out[n], n < w / 2 ? 0.0 : std::pow(hann(n, w), 2), 1e-14);
  istft.processFrame(&spectrogram(5, 0), 1, out.data()); // fully inside
  for (Index n = 0; n < w; ++n) EXPECT_NEAR(out[n], std::pow(hann(n, w), 2), 1e-14);
}

TEST(ISTFT, ReadsStridedBinsAndIgnoresImaginaryDcAndNyquist) {
  const Index w = 96, f = 128, bins = f / 2 + 1, stride = 3;
  ISTFT istft({w, 48, f});
  const std::vector<double> r = randomSignal(std::size_t(2 * bins), 4u);
  std::vector<Complex> contiguous(bins);
  for (Index k = 0; k < bins; ++k) contiguous[k] = {r[2 * k], r[2 * k + 1]};
  // These two bins are made real so that the contiguous spectrum is the plain reference for the
  // one with junk added below.
  contiguous[0].imag(0.0);
  contiguous[bins - 1].imag(0.0);

  // The same bins, `stride` apart with NaN between, and junk imaginary parts
  // on DC and Nyquist.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Complex> strided(std::size_t(bins * stride), Complex(nan, nan));
  for (Index k = 0; k < bins; ++k) strided[k * stride] = contiguous[k];
  strided[0].imag(5.0);
  strided[(bins - 1) * stride].imag(-3.0);

  std::vector<double> a(w), b(w);
  istft.processFrame(contiguous.data(), 1, a.data());
  istft.processFrame(strided.data(), stride, b.data());
  // NaN compares unequal even to itself, so one bin read from a gap fails here.
  for (Index n = 0; n < w; ++n) ASSERT_EQ(a[n], b[n]) << n;
  // Rules out two equal but all-zero outputs. The middle sample is used because the Hann window
  // peaks there, whereas it would force sample 0 to zero.
  EXPECT_NE(a[w / 2], 0.0);
}

TEST(ISTFT, FramesDoNotAllocate) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  ISTFT istft({1024, 512, 2048});
  std::vector<Complex> bins(1025, Complex(0.25, -0.5));
  std::vector<double> out(1024);
  // Taken after the transform and both vectors exist, so that only the frame calls are counted.
  const long before = test::allocationCount();
  for (int i = 0; i < 20; ++i) istft.processFrame(bins.data(), 1, out.data());
  EXPECT_EQ(test::allocationCount() - before, 0);
}

TEST(STFT, SingleFramesDoNotAllocate) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  const STFT stft({1024, 512, 2048});
  const std::vector<double> x = randomSignal(20000, 8u);
  const ConstRealView signal(x.data(), Index(x.size()), Eigen::InnerStride<>(1));
  std::vector<Complex> bins(1025);
  const long before = test::allocationCount();
  // 20000 samples at hop 512 make frames 0 to 39, so this range also runs frames before the start
  // and past the end.
  for (Index t = -2; t < 45; ++t) stft.processFrame(signal, t, bins.data());
  // The loop ends on frame 44, which starts at 22016, beyond the signal, and leaves only zeros.
  // This call puts an inside frame back in the buffer for the non-zero check.
  stft.processFrame(signal, 20, bins.data());
  EXPECT_EQ(test::allocationCount() - before, 0);
  EXPECT_NE(bins[3], Complex(0.0, 0.0));
}

TEST(STFT, WindowsAndSizes) {
  const STFT stft({300, 100, 512}, kHamming);
  const ISTFT istft({300, 100, 512}, kHamming);
  EXPECT_EQ(stft.windowSize(), 300);
  EXPECT_EQ(stft.hopSize(), 100);
  EXPECT_EQ(stft.fftSize(), 512);
  EXPECT_EQ(stft.binCount(), 257);
  std::vector<double> expected(300);
  buildWindow(kHamming, 300, expected.data());
  ASSERT_EQ(stft.window().size(), 300);
  ASSERT_EQ(istft.window().size(), 300);
  // Exact equality holds both transforms to the very samples that buildWindow produces, including
  // for a window that is not a power of two.
  for (Index i = 0; i < 300; ++i) {
    ASSERT_EQ(stft.window()[i], expected[i]);
    ASSERT_EQ(istft.window()[i], expected[i]);
  }
}

TEST(STFT, RefusesInconsistentSizes) {
  struct Case {
    Index window, fft, hop;
    int kind;
  };
  // Window above the FFT, empty window, FFT not a power of two, unknown kind.
  const Case invalid[] = {{513, 512, 256, 0}, {0, 512, 256, 0}, {-4, 512, 256, 0}, {512, 500, 256, 0},
                          {512, 1, 256, 0},   {4, 4, 1, 9}};
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.window);
    // The last case has sizes that are valid elsewhere in these tests, so only its kind can cause
    // the refusal.
    EXPECT_THROW(STFT({c.window, c.hop, c.fft}, c.kind), std::invalid_argument);
    EXPECT_THROW(ISTFT({c.window, c.hop, c.fft}, c.kind), std::invalid_argument);
  }
  EXPECT_THROW(STFT({512, 0, 512}), std::invalid_argument); // the analysis needs a hop
  // Both oversized FFTs are powers of two above the window, so they pass the consistency rules and
  // must be refused for size alone, with a different exception type.
  EXPECT_THROW(STFT({16, 8, Index(1) << 31}), std::length_error);
  EXPECT_THROW(ISTFT({16, 8, Index(1) << 40}), std::length_error);
}

} // namespace
} // namespace veltra::algorithm
