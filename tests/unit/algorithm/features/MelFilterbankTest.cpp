/*
 * Checks the mel filterbank against independent models: triangles written out from the mel scale,
 * a plain sum over the dense weight matrix, and a literal reference bank. The first two are
 * compared within tolerances, the last bit for bit. A bank is constructed with a capacity, given
 * its layout by init, and only then read through its weight runs or fed spectra with processFrame.
 * The dense helper unrolls those runs into a full matrix, which most tests use as the common form
 * for comparison. Random spectra come from fixed seeds, so a failure repeats.
 */
#include "algorithm/MelFilterbank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "algorithm/PortableMath.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "tests/reference/LiteralFrontEnd.hpp"

namespace veltra::algorithm {
namespace {

// The mel scale with the portable logarithm and exponential that the bank
// uses, so that an edge written out here is the bank's edge bit for bit.
double mel(double hz) { return 1127.01048 * portableLog(1.0 + hz / 700.0); }
// Inverse of mel, solved for the frequency: 700 Hz maps to 1127.01048 * ln 2, about 781.18 mel,
// and back to 700.
double hz(double m) { return 700.0 * (portableExp(m / 1127.01048) - 1.0); }

// Edge frequencies h[0 .. bands+1], written out from the mel scale.
std::vector<double> edgesHz(double lo, double hi, Index bands) {
  // The edges are equally spaced in mel, not in Hz. Band b takes edges b, b + 1 and b + 2, so
  // neighbours overlap by half and n bands need n + 2 edges.
  std::vector<double> edges;
  for (Index j = 0; j < bands + 2; ++j) {
    edges.push_back(hz(mel(lo) + static_cast<double>(j) * (mel(hi) - mel(lo)) / static_cast<double>(bands + 1)));
  }
  return edges;
}

// A triangle by cases: up from h0 to 1 at h1, down to 0 at h2.
double triangle(double f, double h0, double h1, double h2) {
  // Both outer edges count as outside. For edges 100, 200, 400 a frequency of 150 gives 50 / 100 =
  // 0.5, 300 gives 100 / 200 = 0.5, and 200 takes the rising side and gives exactly 1.
  if (f <= h0 || f >= h2) return 0.0;
  return f <= h1 ? (f - h0) / (h1 - h0) : (h2 - f) / (h2 - h1);
}

// The bins run from 0 Hz to half the sample rate inclusive, hence bins - 1 steps: 513 bins at
// 44100 Hz lie 22050 / 512, about 43.07 Hz, apart. Needs at least two bins.
double binHz(Index k, Index bins, double sampleRate) {
  return static_cast<double>(k) * sampleRate / 2.0 / static_cast<double>(bins - 1);
}

// Values lie in [0, 3), so magnitudes are never negative and their sum can serve as a divisor or
// scale.
RealVector randomSpectrum(Index bins, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 3.0);
  RealVector v(bins);
  for (Index k = 0; k < bins; ++k) v(k) = uniform(rng);
  return v;
}

// The bank's weights as a dense bands x bins matrix (small banks only).
RealMatrix dense(const MelFilterbank& bank) {
  RealMatrix weights = RealMatrix::Zero(bank.bands(), bank.bins());
  for (Index b = 0; b < bank.bands(); ++b) {
    const auto run = bank.runWeights(b);
    // A band that meets no bin has an empty run; its start is not asked for and its row stays
    // zero.
    if (run.size() > 0) weights.row(b).segment(bank.runStart(b), run.size()) = run.transpose();
  }
  return weights;
}

// One bank shape to run a test on. The window may be shorter than the FFT size 2 * (bins - 1): 257
// bins mean 512 points, used here with a window of 400.
struct Layout {
  Index bands;
  Index bins;
  double sampleRate;
  Index windowSize;
};

const Layout kLayouts[] = {
    {1, 513, 44100.0, 1024},
    {40, 1025, 48000.0, 2048},
    {64, 257, 22050.0, 400},
    {200, 65, 44100.0, 128}, // bands narrower than the bin spacing
};

TEST(MelFilterbank, TrianglesMatchTheMelScaleEdges) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.bands);
    MelFilterbank bank(layout.bands, layout.bins);
    bank.init(20.0, 5000.0, layout.bands, layout.bins, layout.sampleRate, layout.windowSize);
    const RealMatrix weights = dense(bank);
    ASSERT_EQ(weights.rows(), layout.bands);
    ASSERT_EQ(weights.cols(), layout.bins);
    const std::vector<double> h = edgesHz(20.0, 5000.0, layout.bands);
    for (Index b = 0; b < layout.bands; ++b) {
      for (Index k = 0; k < layout.bins; ++k) {
        const double f = binHz(k, layout.bins, layout.sampleRate);
        const double expected = triangle(f, h[b], h[b + 1], h[b + 2]);
        ASSERT_NEAR(weights(b, k), expected, 1e-12) << "band " << b << " bin " << k;
        // Outside the outermost edges the weight must be exactly zero, not merely within the
        // tolerance.
        if (f < 20.0 || f > 5000.0) {
          ASSERT_EQ(weights(b, k), 0.0);
        }
      }
    }
  }
}

// With one band the centre is the mel midpoint of 20 and 5000 Hz, which is sqrt(720 * 5700) - 700,
// about 1325.8 Hz. Bins are 22050 / 4096, about 5.4 Hz, apart, so the tolerance of 6 Hz allows for
// the nearest bin.
TEST(MelFilterbank, SingleBandPeaksAtTheMelMidpoint) {
  MelFilterbank bank(1, 4097);
  bank.init(20.0, 5000.0, 1, 4097, 44100.0, 8192);
  Index peak = 0;
  dense(bank).row(0).maxCoeff(&peak);
  EXPECT_NEAR(binHz(peak, 4097, 44100.0), 1326.0, 6.0);

  // A bin placed exactly on the centre frequency weighs exactly 1.
  const double centre = edgesHz(20.0, 5000.0, 1)[1];
  MelFilterbank twoBins(1, 2);
  // Two bins sit at 0 Hz and at half the rate, so a rate of twice the centre puts bin 1 on the
  // peak. The exact comparison holds only if the bank computes the same edge to the last bit.
  twoBins.init(20.0, 5000.0, 1, 2, 2.0 * centre, 4);
  EXPECT_EQ(dense(twoBins)(0, 1), 1.0);
  EXPECT_EQ(dense(twoBins)(0, 0), 0.0);
}

TEST(MelFilterbank, NormalisedBandsCarryTheScaledInputTotal) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.bands);
    MelFilterbank bank(layout.bands, layout.bins);
    bank.init(20.0, 5000.0, layout.bands, layout.bins, layout.sampleRate, layout.windowSize);
    const RealVector spectrum = randomSpectrum(layout.bins, 7);
    RealVector out(layout.bands);
    bank.processFrame(spectrum.data(), 1, out.data(), 1, true, false, false);
    const double fftSize = 2.0 * static_cast<double>(layout.bins - 1);
    // Total (2 / F) sum |X|, in the proportions of the plain filter outputs.
    const RealMatrix weights = dense(bank);
    const RealVector plain = weights * spectrum;
    // The window length is absent because it cancels without power: inputs are scaled by 4 / W,
    // and the target total by W / (2 F), leaving 2 / F times the plain sum.
    const RealVector expected = plain * ((2.0 / fftSize) * spectrum.sum() / plain.sum());
    ASSERT_NEAR(out.sum(), (2.0 / fftSize) * spectrum.sum(), 1e-12 * spectrum.sum());
    for (Index b = 0; b < layout.bands; ++b) ASSERT_NEAR(out(b), expected(b), 1e-12 * expected.cwiseAbs().maxCoeff());

    // Bands that miss every bin always give 0.
    for (Index b = 0; b < layout.bands; ++b) {
      if ((weights.row(b).array() == 0.0).all()) {
        EXPECT_EQ(out(b), 0.0) << "band " << b;
      }
    }
  }
  // The narrow layout does have such bands.
  MelFilterbank narrow(200, 65);
  // Bins are about 344.5 Hz apart here while the lowest triangles span only some 15 Hz, so many
  // fall between two bins. This keeps the zero check above from passing without testing anything.
  narrow.init(20.0, 5000.0, 200, 65, 44100.0, 128);
  EXPECT_TRUE((dense(narrow).rowwise().maxCoeff().array() == 0.0).any());
}

TEST(MelFilterbank, SwitchesAndStridesAgainstAPlainReference) {
  const Index bands = 24;
  const Index bins = 129;
  const double W = 200.0;
  MelFilterbank bank(bands, bins);
  bank.init(20.0, 5000.0, bands, bins, 16000.0, 200);
  const RealVector spectrum = randomSpectrum(bins, 3);
  const RealMatrix weights = dense(bank);

  // The three low bits of the mask run through all eight switch combinations; mask 5, for example,
  // is normalisation with log output and no power.
  for (int mask = 0; mask < 8; ++mask) {
    const bool magNorm = mask & 1;
    const bool power = mask & 2;
    const bool logOutput = mask & 4;
    SCOPED_TRACE(mask);

    std::vector<double> expected(bands);
    std::vector<double> v(spectrum.data(), spectrum.data() + bins);
    // Scaling comes before squaring, so with power on the factor 4 / W enters the band sums
    // squared.
    if (magNorm)
      for (double& x : v) x *= 4.0 / W;
    // The input total is taken over the scaled magnitudes even when power is on; only the band
    // sums use squares.
    double inputTotal = 0.0;
    for (double x : v) inputTotal += x;
    double outputTotal = 0.0;
    for (Index b = 0; b < bands; ++b) {
      double sum = 0.0;
      for (Index k = 0; k < bins; ++k) sum += weights(b, k) * (power ? v[k] * v[k] : v[k]);
      expected[b] = sum;
      outputTotal += sum;
    }
    for (double& x : expected) {
      // Brings the band total to inputTotal * W / (2 F), with F = 2 * (bins - 1) = 256. This must
      // precede the logarithm, since decibel values cannot be rescaled by a factor.
      if (magNorm) x *= inputTotal * W / (2.0 * 2.0 * (bins - 1)) / outputTotal;
      if (logOutput) x = 20.0 * std::log10(std::max(x, kEpsilon));
    }

    // Input every other value, output every third, sentinels in between.
    std::vector<double> in(2 * bins, -7.0);
    // The gaps keep -7, so reading with the wrong input stride would spoil the sums visibly.
    for (Index k = 0; k < bins; ++k) in[2 * k] = spectrum(k);
    // Band b lands at 3 * b, so the last write is at index 69 of 73; the final sentinel at 72 is
    // where a band too many would go.
    std::vector<double> out(3 * bands + 1, 99.0);
    bank.processFrame(in.data(), 2, out.data(), 3, magNorm, power, logOutput);
    for (Index b = 0; b < bands; ++b) {
      EXPECT_NEAR(out[3 * b], expected[b], 1e-10 * std::max(1.0, std::abs(expected[b]))) << "band " << b;
      EXPECT_EQ(out[3 * b + 1], 99.0);
      EXPECT_EQ(out[3 * b + 2], 99.0);
    }
    EXPECT_EQ(out[3 * bands], 99.0);
  }
}

// Silence makes both totals zero, so an unguarded normalisation would compute 0 / 0. With log
// output the zeros must come out at the kEpsilon floor, not at minus infinity.
TEST(MelFilterbank, SilentFrameGivesZerosNotNaN) {
  MelFilterbank bank(16, 257);
  bank.init(20.0, 5000.0, 16, 257, 44100.0, 512);
  const RealVector silence = RealVector::Zero(257);
  RealVector out(16);
  bank.processFrame(silence.data(), 1, out.data(), 1, true, false, false);
  EXPECT_TRUE((out.array() == 0.0).all());
  bank.processFrame(silence.data(), 1, out.data(), 1, true, false, true);
  for (Index b = 0; b < 16; ++b) EXPECT_DOUBLE_EQ(out(b), 20.0 * std::log10(kEpsilon));
}

TEST(MelFilterbank, ReinitialisingWithinCapacityLeavesNoTrace) {
  MelFilterbank reused(64, 1025);
  // The larger layout goes first so that leftover weights, run bounds or scale factors would show
  // in the smaller one. Exact equality is fair because both banks then do the same arithmetic.
  reused.init(20.0, 5000.0, 64, 1025, 44100.0, 2048);
  reused.init(50.0, 8000.0, 8, 257, 22050.0, 300);
  MelFilterbank fresh(8, 257);
  fresh.init(50.0, 8000.0, 8, 257, 22050.0, 300);
  EXPECT_EQ(dense(reused), dense(fresh));
  const RealVector spectrum = randomSpectrum(257, 11);
  RealVector a(8);
  RealVector b(8);
  reused.processFrame(spectrum.data(), 1, a.data(), 1, true, false, false);
  fresh.processFrame(spectrum.data(), 1, b.data(), 1, true, false, false);
  EXPECT_EQ(a, b);
}

TEST(MelFilterbank, ZeroBandsAndRefusedSizes) {
  MelFilterbank bank(0, 513);
  bank.init(20.0, 5000.0, 0, 513, 44100.0, 1024);
  EXPECT_EQ(dense(bank).size(), 0);
  const RealVector spectrum = randomSpectrum(513, 5);
  double sentinel = 42.0;
  // With no bands nothing may be written, so the output pointer's target keeps its value.
  bank.processFrame(spectrum.data(), 1, &sentinel, 1, true, false, false);
  EXPECT_EQ(sentinel, 42.0);

  EXPECT_THROW(MelFilterbank(-1, 10), std::invalid_argument);
  MelFilterbank small(4, 65);
  // The constructor's sizes are the capacity: one band or one bin more is refused. So are a
  // negative band count, a single bin, which leaves no bin spacing, and an empty window.
  EXPECT_THROW(small.init(20.0, 5000.0, 5, 65, 44100.0, 128), std::invalid_argument);
  EXPECT_THROW(small.init(20.0, 5000.0, 4, 66, 44100.0, 128), std::invalid_argument);
  EXPECT_THROW(small.init(20.0, 5000.0, -1, 65, 44100.0, 128), std::invalid_argument);
  EXPECT_THROW(small.init(20.0, 5000.0, 4, 1, 44100.0, 128), std::invalid_argument);
  EXPECT_THROW(small.init(20.0, 5000.0, 4, 65, 44100.0, 0), std::invalid_argument);
}

// Same bits, sign of zero included.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Spectra of every kind of value an analysis meets: a plain random one, one
// of exact zeros with a few peaks, one spanning twenty-four decades.
RealRowMatrix testSpectra(Index bins) {
  RealRowMatrix spectra(3, bins);
  spectra.row(0) = randomSpectrum(bins, 17).transpose();
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> decades(-12.0, 12.0);
  for (Index k = 0; k < bins; ++k) {
    // Peaks fall at bins 5, 102, 199 and so on, with values 6, 103, 200. A spectrum of five bins
    // or fewer has none, which makes this row a silent frame.
    spectra(1, k) = (k % 97 == 5) ? 1.0 + static_cast<double>(k) : 0.0;
    spectra(2, k) = std::pow(10.0, decades(rng));
  }
  return spectra;
}

TEST(MelFilterbank, RunsAreTheDenseProductBitForBit) {
  struct Case {
    const char* what;
    Index bands;
    Index bins;
    double sampleRate;
    Index windowSize;
    double lo = kMelLowHz;
    double hi = kMelHighHz;
    bool large = false; // only the random spectrum, with the analysis's switches
  };
  // The odd edges probe the run search where the usual order of edges and bins fails. The negative
  // ones stay above -700 Hz, where the mel logarithm ends: -600 leaves 1 - 600 / 700, about 0.14.
  const Case cases[] = {
      {"one band", 1, 513, 44100.0, 1024},
      {"the defaults", 64, 1025, 44100.0, 2048},
      {"window below the FFT size", 64, 1025, 44100.0, 1500},
      {"as many bands as bins", 1025, 1025, 48000.0, 2048},
      {"bands narrower than the bin spacing", 200, 65, 44100.0, 128},
      {"the smallest spectrum", 3, 2, 44100.0, 2},
      {"top edge above the Nyquist frequency", 30, 129, 8000.0, 256},
      {"from 0 Hz to the Nyquist frequency", 16, 4097, 44100.0, 8192, 0.0, 22050.0},
      {"edges reversed", 12, 257, 44100.0, 512, 5000.0, 20.0},
      {"edges equal", 12, 257, 44100.0, 512, 300.0, 300.0},
      {"negative rate, bins descending", 12, 257, -44100.0, 512, -600.0, -20.0},
      {"as many bands as bins at 96 kHz", 2049, 2049, 96000.0, 4096},
      {"the caps", 8193, 8193, 44100.0, 16384, kMelLowHz, kMelHighHz, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MelFilterbank bank(c.bands, c.bins);
    bank.init(c.lo, c.hi, c.bands, c.bins, c.sampleRate, c.windowSize);
    const reference::LiteralMelBank literal(c.lo, c.hi, c.bands, c.bins, c.sampleRate, c.windowSize);

    // Each run is its row of the dense matrix, which is 0 everywhere else.
    Index stored = 0;
    for (Index b = 0; b < c.bands; ++b) {
      const RealVector row = literal.weights(b);
      const auto run = bank.runWeights(b);
      // An empty run gets start 0, so the zero-length segment below stays in range.
      const Index start = run.size() > 0 ? bank.runStart(b) : 0;
      RealVector expected = RealVector::Zero(c.bins);
      expected.segment(start, run.size()) = run;
      // Comparing bytes also tells -0.0 from 0.0, which == would not.
      ASSERT_EQ(std::memcmp(row.data(), expected.data(), sizeof(double) * static_cast<std::size_t>(c.bins)), 0)
          << "band " << b;
      stored += run.size();
    }
    // Every bin lies inside at most two triangles.
    EXPECT_LE(stored, 2 * c.bins);

    // The dense form scans every bin of every band: a large bank takes one
    // spectrum, with the switches of the analysis.
    const RealRowMatrix spectra = c.large ? RealRowMatrix(testSpectra(c.bins).topRows(1)) : testSpectra(c.bins);
    for (int mask = 0; mask < 8; ++mask) {
      const bool magNorm = mask & 1;
      const bool power = mask & 2;
      const bool logOutput = mask & 4;
      // Mask 1 is normalisation alone. The largest bank has 8193 * 8193, about 67 million, dense
      // weights to scan per spectrum.
      if (c.large && mask != 1) continue;
      SCOPED_TRACE(mask);
      const RealRowMatrix expected = literal.process(spectra, magNorm, power, logOutput);
      RealVector out(c.bands);
      for (Index t = 0; t < spectra.rows(); ++t) {
        bank.processFrame(spectra.row(t).data(), 1, out.data(), 1, magNorm, power, logOutput);
        for (Index b = 0; b < c.bands; ++b) {
          ASSERT_TRUE(sameBits(out[b], expected(t, b))) << "frame " << t << " band " << b << ": " << out[b]
                                                        << " against " << expected(t, b);
        }
      }
    }
  }
}

} // namespace
} // namespace veltra::algorithm
