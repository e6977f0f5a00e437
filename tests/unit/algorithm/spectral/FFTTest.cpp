/*
 * Checks the real FFT against slow direct transforms, on each of its code paths and with aligned
 * and shifted arrays. Signals go into a Workspace, whose NaN and sentinel padding exposes reads
 * and writes out of range, then through forwardReal and inverseReal with tables shared by all
 * paths. Results are compared with naiveDft and naiveInverse within a tolerance, and between paths
 * bit for bit. The remaining tests cover known spectra, input lengths other than N, the owning FFT
 * class, heap use and refused sizes.
 */
#include "algorithm/FFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/support/AllocationCounter.hpp"
#include "tests/unit/support/TestSignals.hpp"

namespace veltra::algorithm {
namespace {

using Complex = std::complex<double>;
using veltra::test::randomSignal;

// Plain O(N^2) DFT of a real signal, bins 0 .. N/2, with exact angle reduction.
std::vector<Complex> naiveDft(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<double> cs(n), sn(n);
  for (std::size_t j = 0; j < n; ++j) {
    cs[j] = std::cos(2.0 * M_PI * double(j) / double(n));
    sn[j] = std::sin(2.0 * M_PI * double(j) / double(n));
  }
  std::vector<Complex> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      // The angle depends only on k*t modulo n, so reducing in integers keeps it within one turn
      // and avoids the rounding of large arguments. With n = 8, k = 3, t = 5 the product 15
      // becomes table entry 7.
      const std::size_t j = (k * t) % n;
      re += x[t] * cs[j];
      im -= x[t] * sn[j];
    }
    out[k] = {re, im};
  }
  return out;
}

// Plain inverse of a Hermitian spectrum given by bins 0 .. N/2 (no 1/N).
std::vector<double> naiveInverse(const std::vector<Complex>& bins, std::size_t n) {
  std::vector<double> y(n, 0.0);
  for (std::size_t t = 0; t < n; ++t) {
    // DC and Nyquist have no separate mirror bin, so they count once. The Nyquist cosine is cos(pi
    // t), which is +1 for even t and -1 for odd t.
    double sum = bins[0].real() + ((t % 2 == 0) ? 1.0 : -1.0) * bins[n / 2].real();
    // Each inner bin stands for itself and its conjugate at n - k; the pair sums to twice the real
    // part of bin times exp(ia). For n = 2 there are no inner bins and the loop is skipped.
    for (std::size_t k = 1; k < n / 2; ++k) {
      const double a = 2.0 * M_PI * double((k * t) % n) / double(n);
      sum += 2.0 * (bins[k].real() * std::cos(a) - bins[k].imag() * std::sin(a));
    }
    y[t] = sum;
  }
  return y;
}

// One way of running the transform: a path, and whether the arrays are placed
// one double off the 32-byte boundary (which must send any path to the scalar code).
struct PathCase {
  const char* name;
  FFTPath path;
  bool misaligned;
};

// Order matters: the first entry's results become the reference that the later entries must match
// bit for bit.
const PathCase kPaths[] = {
    {"automatic", FFTPath::Automatic, false},
    {"vector128", FFTPath::Vector128, false},
    {"scalar", FFTPath::Scalar, false},
    {"misaligned", FFTPath::Automatic, true},
};

// Exactly representable in a double, so the sentinel checks can use plain equality.
constexpr double kSentinel = -12345.5;

// Input, split arrays and output with room for sentinels past their ends.
struct Workspace {
  Workspace(Index n, bool misaligned)
      : offset(misaligned ? 1 : 0), n(n), in(n + 8 + offset), re(n / 2 + 8 + offset), im(n / 2 + 8 + offset),
        out(n + 8 + offset) {
    // NaN beyond the copied samples spreads through any arithmetic that reads it, so an overlong
    // read shows up in the results.
    for (Index i = 0; i < in.size(); ++i) in[i] = std::numeric_limits<double>::quiet_NaN();
    for (AlignedBuffer<double>* b : {&re, &im, &out}) {
      for (Index i = 0; i < b->size(); ++i) (*b)[i] = kSentinel;
    }
  }
  // The accessors apply the offset. Indexing the buffers directly would be one element out in the
  // misaligned case.
  double* input() { return in.data() + offset; }
  double* real() { return re.data() + offset; }
  double* imag() { return im.data() + offset; }
  double* output() { return out.data() + offset; }
  // Nothing was written past N/2 split entries or N output samples.
  void expectSentinelsIntact() {
    // The indices are relative to the shifted start, which is why the buffers are allocated with 8
    // spare slots plus the offset. A failed assertion leaves only this helper, not the calling
    // test.
    for (Index i = n / 2; i < n / 2 + 8; ++i) {
      ASSERT_EQ(real()[i], kSentinel) << "real[" << i << "] overwritten";
      ASSERT_EQ(imag()[i], kSentinel) << "imag[" << i << "] overwritten";
    }
    for (Index i = n; i < n + 8; ++i) ASSERT_EQ(output()[i], kSentinel) << "output[" << i << "] overwritten";
  }

  // Must stay declared before the buffers: members are initialised in declaration order, and the
  // buffer sizes are computed from offset.
  Index offset;
  Index n;
  AlignedBuffer<double> in, re, im, out;
};

double maxAbs(const std::vector<Complex>& v) {
  double m = 0.0;
  for (const Complex& c : v) m = std::max(m, std::abs(c));
  return m;
}

// Packed forward output against twice the plain DFT, relative to the largest bin.
double forwardError(const double* real, const double* imag, const std::vector<Complex>& dft) {
  const std::size_t half = dft.size() - 1;
  // For a real signal the DC and Nyquist bins are both real, so the packed form stores DC in
  // real[0] and Nyquist in imag[0]. That is how N/2 + 1 bins fit in N/2 entries.
  double err = std::max(std::abs(real[0] - 2.0 * dft[0].real()), std::abs(imag[0] - 2.0 * dft[half].real()));
  for (std::size_t k = 1; k < half; ++k) err = std::max(err, std::abs(Complex(real[k], imag[k]) - 2.0 * dft[k]));
  // An all-zero spectrum would make this 0/0, so callers must pass a signal that is not silent.
  return err / (2.0 * maxAbs(dft));
}

class FFTOrderTest : public ::testing::TestWithParam<int> {};

TEST_P(FFTOrderTest, MatchesDirectTransformsOnEveryPath) {
  const int order = GetParam();
  const Index n = Index(1) << order;
  const FFTTables tables(order);
  const std::vector<double> x = randomSignal(n, 1000u + unsigned(order));
  const std::vector<Complex> dft = naiveDft(x);

  // A random Hermitian spectrum for the inverse, checked directly where cheap.
  const bool checkInverse = order <= 11;
  std::vector<Complex> spectrum(n / 2 + 1);
  std::vector<double> expectedInverse;
  // The direct inverse evaluates a sine and a cosine per sample and inner bin: about 2 million
  // pairs at order 11, but about 134 million at order 14.
  if (checkInverse) {
    // N/2 + 1 complex bins take N + 2 random values; N = 8 gives 5 bins and uses 10.
    const std::vector<double> r = randomSignal(n + 2, 2000u + unsigned(order));
    for (Index k = 0; k <= n / 2; ++k) spectrum[k] = {r[2 * k], r[2 * k + 1]};
    // A real signal has no imaginary part at DC or Nyquist, and the packed layout has no place for
    // one.
    spectrum[0].imag(0.0);
    spectrum[n / 2].imag(0.0);
    expectedInverse = naiveInverse(spectrum, n);
  }

  // Every path does the same operations in the same order: the first
  // path's spectrum and inverse are the others' bit for bit (so that a model
  // does not depend on the processor's vector unit or the data's alignment).
  std::vector<double> firstSpectrum, firstInverse;
  const auto expectSameBits = [](std::vector<double>& first, const double* a, Index countA, const double* b,
                                 Index countB, const char* what) {
    std::vector<double> now(a, a + countA);
    now.insert(now.end(), b, b + countB);
    // The first call stores its result and compares it with itself, so the check takes effect from
    // the second path on. memcmp is stricter than ==, as it also tells 0.0 from -0.0.
    if (first.empty()) first = now;
    EXPECT_EQ(std::memcmp(first.data(), now.data(), sizeof(double) * now.size()), 0) << what << " differs";
  };

  for (const PathCase& pc : kPaths) {
    SCOPED_TRACE(pc.name);
    Workspace ws(n, pc.misaligned);
    std::copy(x.begin(), x.end(), ws.input());

    forwardReal(tables, ws.input(), n, ws.real(), ws.imag(), order, pc.path);
    EXPECT_LT(forwardError(ws.real(), ws.imag(), dft), 1e-13);
    expectSameBits(firstSpectrum, ws.real(), n / 2, ws.imag(), n / 2, "the spectrum");

    // Forward then inverse gives 2N times the input.
    inverseReal(tables, ws.real(), ws.imag(), ws.output(), order, pc.path);
    expectSameBits(firstInverse, ws.output(), n, nullptr, 0, "the inverse");
    double roundTrip = 0.0;
    // The forward transform gives twice the DFT and the inverse applies no 1/N, hence the division
    // by 2N: for N = 8 the raw output is 16 times the input.
    for (Index i = 0; i < n; ++i) roundTrip = std::max(roundTrip, std::abs(ws.output()[i] / (2.0 * n) - x[i]));
    EXPECT_LT(roundTrip, 1e-13);
    ws.expectSentinelsIntact();

    if (checkInverse) {
      // Packs the reference spectrum into the layout inverseReal expects, with the Nyquist value
      // in imag[0]. At order 1 these two values are the whole spectrum and the loop below does
      // nothing.
      ws.real()[0] = spectrum[0].real();
      ws.imag()[0] = spectrum[n / 2].real();
      for (Index k = 1; k < n / 2; ++k) {
        ws.real()[k] = spectrum[k].real();
        ws.imag()[k] = spectrum[k].imag();
      }
      inverseReal(tables, ws.real(), ws.imag(), ws.output(), order, pc.path);
      double err = 0.0, scale = 0.0;
      for (Index i = 0; i < n; ++i) {
        err = std::max(err, std::abs(ws.output()[i] - expectedInverse[i]));
        scale = std::max(scale, std::abs(expectedInverse[i]));
      }
      // The error is taken relative to the largest expected sample, so samples that happen to lie
      // near zero do not inflate it.
      EXPECT_LT(err / scale, 1e-13);
      ws.expectSentinelsIntact();
    }
  }
}

// Range excludes its upper end, so the sizes run from 2 to 16384.
INSTANTIATE_TEST_SUITE_P(Orders1To14, FFTOrderTest, ::testing::Range(1, 15),
                         [](const ::testing::TestParamInfo<int>& info) { return "order" + std::to_string(info.param); });

TEST(FFT, TwoPointTransformOfUnitSample) {
  for (const PathCase& pc : kPaths) {
    SCOPED_TRACE(pc.name);
    const FFTTables tables(1);
    Workspace ws(2, pc.misaligned);
    ws.input()[0] = 1.0;
    ws.input()[1] = 0.0;
    forwardReal(tables, ws.input(), 2, ws.real(), ws.imag(), 1, pc.path);
    // For the input (1, 0) DC is 1 + 0 and Nyquist is 1 - 0; doubled, both are 2. The values are
    // small integers, so exact equality is demanded.
    EXPECT_EQ(ws.real()[0], 2.0);
    EXPECT_EQ(ws.imag()[0], 2.0);
  }
}

TEST(FFT, ImpulseGivesTwoInEveryBin) {
  for (int order = 1; order <= 12; ++order) {
    const Index n = Index(1) << order;
    const FFTTables tables(order);
    for (const PathCase& pc : kPaths) {
      SCOPED_TRACE(std::string(pc.name) + " order " + std::to_string(order));
      Workspace ws(n, pc.misaligned);
      for (Index i = 0; i < n; ++i) ws.input()[i] = i == 0 ? 1.0 : 0.0;
      forwardReal(tables, ws.input(), n, ws.real(), ws.imag(), order, pc.path);
      EXPECT_DOUBLE_EQ(ws.real()[0], 2.0); // DC
      EXPECT_DOUBLE_EQ(ws.imag()[0], 2.0); // Nyquist
      for (Index k = 1; k < n / 2; ++k) {
        // Doubles just above 2.0 are about 4.4e-16 apart, so this tolerance admits only a couple
        // of rounding steps.
        ASSERT_NEAR(ws.real()[k], 2.0, 1e-15) << "bin " << k;
        ASSERT_NEAR(ws.imag()[k], 0.0, 1e-15) << "bin " << k;
      }
      ws.expectSentinelsIntact();
    }
  }
}

// Inputs shorter than N are zero-padded at the end, longer ones truncated: the
// result must equal the transform of the explicitly padded or cut signal, and
// no sample past the given length may be read (the workspace holds NaN there).
TEST(FFT, ShortOddAndLongInputs) {
  struct Case {
    int order;
    Index length;
  };
  // The lengths include empty input, a single sample, odd counts and N - 1, as well as even
  // lengths that fill only part of the transform.
  const Case cases[] = {{1, 0}, {1, 1}, {2, 1}, {2, 3}, {3, 5},   {3, 6},   {4, 0},
                        {5, 17}, {6, 63}, {8, 100}, {9, 511}, {10, 1}, {10, 777}};
  for (const Case& c : cases) {
    const Index n = Index(1) << c.order;
    const FFTTables tables(c.order);
    const std::vector<double> x = randomSignal(std::size_t(c.length), 77u + unsigned(c.length));
    std::vector<double> padded(x);
    padded.resize(std::size_t(n), 0.0);
    const std::vector<Complex> dft = naiveDft(padded);
    for (const PathCase& pc : kPaths) {
      SCOPED_TRACE(std::string(pc.name) + " order " + std::to_string(c.order) + " length " +
                   std::to_string(c.length));
      Workspace ws(n, pc.misaligned);
      std::copy(x.begin(), x.end(), ws.input());
      forwardReal(tables, ws.input(), c.length, ws.real(), ws.imag(), c.order, pc.path);
      // The reference uses the same path and alignment, so only the padding differs between the
      // two runs and exact equality can be required.
      Workspace reference(n, pc.misaligned);
      std::copy(padded.begin(), padded.end(), reference.input());
      forwardReal(tables, reference.input(), n, reference.real(), reference.imag(), c.order, pc.path);
      for (Index k = 0; k < n / 2; ++k) {
        // NaN never equals anything, itself included, so a stray NaN read from beyond the given
        // length fails here.
        ASSERT_EQ(ws.real()[k], reference.real()[k]) << "bin " << k;
        ASSERT_EQ(ws.imag()[k], reference.imag()[k]) << "bin " << k;
      }
      // An empty input has a zero spectrum, for which the relative error is undefined; the
      // comparison with the reference above still covers it.
      if (c.length > 0) {
        EXPECT_LT(forwardError(ws.real(), ws.imag(), dft), 1e-13);
      }
      ws.expectSentinelsIntact();
    }
  }

  // Longer than N: only the first N samples count.
  const int order = 6;
  const Index n = Index(1) << order;
  const FFTTables tables(order);
  const std::vector<double> x = randomSignal(std::size_t(3 * n), 5u);
  const std::vector<Complex> dft = naiveDft(std::vector<double>(x.begin(), x.begin() + n));
  for (const PathCase& pc : kPaths) {
    SCOPED_TRACE(pc.name);
    // Sized by the 192 input samples, not by N = 64. The split arrays are therefore longer than
    // needed, and their sentinels do not start at N/2.
    Workspace ws(3 * n, pc.misaligned);
    std::copy(x.begin(), x.end(), ws.input());
    forwardReal(tables, ws.input(), 3 * n, ws.real(), ws.imag(), order, pc.path);
    EXPECT_LT(forwardError(ws.real(), ws.imag(), dft), 1e-13);
  }
}

TEST(FFT, ObjectOwnsAlignedBuffersAndMatchesFreeFunctions) {
  const Index n = 1024;
  FFT fft(n);
  EXPECT_EQ(fft.size(), n);
  EXPECT_EQ(fft.binCount(), n / 2 + 1);
  EXPECT_EQ(fft.order(), 10);
  EXPECT_TRUE(isAligned32(fft.real()));
  EXPECT_TRUE(isAligned32(fft.imag()));

  const std::vector<double> x = randomSignal(std::size_t(n), 9u);
  AlignedBuffer<double> in(n), out(n);
  std::copy(x.begin(), x.end(), in.data());
  fft.forward(in.data(), n);
  EXPECT_LT(forwardError(fft.real(), fft.imag(), naiveDft(x)), 1e-13);
  fft.inverse(out.data());
  // The tolerance is absolute on values scaled by 2048, so it amounts to about 5e-14 on the
  // original samples.
  for (Index i = 0; i < n; ++i) ASSERT_NEAR(out[i], 2.0 * n * x[i], 1e-10);
}

TEST(FFT, TransformsDoNotAllocate) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  FFT fft(4096);
  AlignedBuffer<double> in(4096), out(4096);
  const std::vector<double> x = randomSignal(4096, 3u);
  std::copy(x.begin(), x.end(), in.data());
  // The baseline is taken after the tables, buffers and input exist, so only the transform calls
  // fall inside the count.
  const long before = test::allocationCount();
  for (int i = 0; i < 10; ++i) {
    fft.forward(in.data(), 4096);
    fft.inverse(out.data());
    // Starting one double in shifts the input off its alignment, and 4000 samples force
    // zero-padding; the read ends at index 4000, inside the buffer.
    fft.forward(in.data() + 1, 4000, FFTPath::Scalar);
    fft.inverse(out.data(), FFTPath::Vector128);
  }
  EXPECT_EQ(test::allocationCount() - before, 0);
}

TEST(FFT, RefusesUnsupportedSizesCleanly) {
  // Index(3) << 20 is a large even number but still not a power of two, and 1 is a power of two
  // below the smallest supported size, 2.
  for (Index size : {Index(0), Index(1), Index(3), Index(-8), Index(1000), Index(3) << 20}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(FFT{size}, std::invalid_argument);
  }
  // Orders above 30 do not fit the table slots; refused before allocating.
  for (Index size : {Index(1) << 31, Index(1) << 40, Index(1) << 62}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(FFT{size}, std::length_error);
  }
  EXPECT_THROW(FFTTables(31), std::length_error);
  EXPECT_THROW(FFTTables(-1), std::invalid_argument);
  // The largest accepted order is checked through fftOrder alone, without constructing an FFT of
  // 2^30 points.
  EXPECT_EQ(fftOrder(Index(1) << 30), 30);
}

} // namespace
} // namespace veltra::algorithm
