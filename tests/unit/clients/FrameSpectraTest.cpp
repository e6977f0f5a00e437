/*
 * Checks that a FrameSpectra returns, one frame at a time, exactly the numbers of a spectrogram
 * computed in one go. The reference comes from wholeSpectrogram, run over seeded noise, and
 * expectFrames compares it with the object bit for bit. Objects are built from samples with
 * settings, from finished rows, and from rows with magnitudes of their own; copies, assignments
 * and moves of the first form must pass the same comparison. The last test reads all three forms
 * while heap use is being counted.
 */
#include "clients/FrameSpectra.hpp"

#include "algorithm/SourceAnalysis.hpp"
#include "algorithm/STFT.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <complex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veltra::client {
namespace {

using algorithm::ComplexRowMatrix;
using algorithm::Index;
using algorithm::RealRowMatrix;
using algorithm::RealVector;

// The same length and seed give the same signal, so a test can build its reference and its object
// from equal samples.
RealVector noise(Index length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  RealVector x(length);
  for (Index n = 0; n < length; ++n) x[n] = u(rng);
  return x;
}

ComplexRowMatrix wholeSpectrogram(const RealVector& x, const algorithm::SpectralSettings& settings) {
  const algorithm::STFT stft(settings, 0);
  ComplexRowMatrix rows;
  // The samples lie next to each other, hence the stride of 1. The matrix goes in empty and gets
  // its frame and bin counts from the call.
  stft.process(algorithm::ConstRealView(x.data(), x.size(), Eigen::InnerStride<>(1)), rows);
  return rows;
}

// Every frame's spectrum and magnitudes, bit for bit those of the whole
// spectrogram and of magnitudeSpectrogram.
void expectFrames(const FrameSpectra& spectra, const ComplexRowMatrix& rows, const RealRowMatrix& magnitudes,
                  const char* what) {
  // The sizes are compared first, because the loops below run over the reference's frames and
  // bins.
  ASSERT_EQ(spectra.frameCount(), rows.rows()) << what;
  ASSERT_EQ(spectra.binCount(), rows.cols()) << what;
  // One slot more than there are bins holds a marker, which must still be there after each frame;
  // a write one past the end would change it.
  std::vector<std::complex<double>> bins(static_cast<std::size_t>(rows.cols()) + 1, {-7.0, 7.0});
  for (Index t = 0; t < rows.rows(); ++t) {
    spectra.spectrum(t, bins.data());
    for (Index k = 0; k < rows.cols(); ++k) ASSERT_EQ(bins[k], rows(t, k)) << what << ", frame " << t << ", bin " << k;
    ASSERT_EQ(bins.back(), std::complex<double>(-7.0, 7.0)) << what << ": wrote past the bins";
    const double* m = spectra.magnitudes(t);
    for (Index k = 0; k < rows.cols(); ++k) ASSERT_EQ(m[k], magnitudes(t, k)) << what << ", frame " << t;
  }
}

TEST(FrameSpectra, FromSamplesIsTheWholeSpectrogramFrameByFrame) {
  struct Case {
    const char* what;
    Index length;
    algorithm::SpectralSettings settings;
  };
  // The settings read window, hop, FFT size: {301, 100, 512} is a window of 301 samples moved by
  // 100 and transformed at 512. In the third case 40 samples are fewer than one hop of 64.
  const Case cases[] = {
      {"window = FFT", 3000, {256, 64, 256}},
      {"FFT above an odd window", 2500, {301, 100, 512}},
      {"shorter than a hop: one frame", 40, {128, 64, 128}},
      {"hop above the window", 2000, {64, 200, 128}},
  };
  for (const Case& c : cases) {
    const RealVector x = noise(c.length, 3);
    const ComplexRowMatrix rows = wholeSpectrogram(x, c.settings);
    const RealRowMatrix magnitudes = algorithm::magnitudeSpectrogram(rows);
    FrameSpectra spectra(x, c.settings);
    EXPECT_TRUE(spectra.fromSamples());
    EXPECT_EQ(spectra.samples(), x) << c.what;
    expectFrames(spectra, rows, magnitudes, c.what);

    // A copy has an STFT of its own: it outlives the original and serves
    // another thread; an assigned copy replaces a model of the other form.
    FrameSpectra copied = [&] {
      FrameSpectra original(x, c.settings);
      return FrameSpectra(original);
    }();
    expectFrames(copied, rows, magnitudes, c.what);
    // The target starts with 2 frames of 3 bins made from rows, so the assignment has to change
    // its sizes as well as its form.
    FrameSpectra assigned(ComplexRowMatrix::Zero(2, 3));
    assigned = spectra;
    expectFrames(assigned, rows, magnitudes, c.what);
    // The move comes last because the checks above still read the original.
    FrameSpectra moved(std::move(spectra));
    expectFrames(moved, rows, magnitudes, c.what);
  }
  // An FFT of 128 cannot hold a window of 256, so construction must throw.
  EXPECT_THROW(FrameSpectra(noise(100, 1), {256, 64, 128}), std::invalid_argument);
}

TEST(FrameSpectra, HandMadeRowsAndMagnitudes) {
  const ComplexRowMatrix rows = wholeSpectrogram(noise(1500, 5), {128, 100, 256});
  // Without magnitudes they are made from the rows like the whole magnitude
  // spectrogram, also where a part is huge or tiny (std::hypot's ground).
  ComplexRowMatrix extreme = rows;
  // The square of 3e300 overflows a double, so the root of a plain sum of squares would be
  // infinite; the true magnitude is 5e300, as in a 3-4-5 triangle.
  extreme(1, 2) = {3e300, 4e300};
  // Here the squares underflow to 0, so a plain sum of squares would lose the bin altogether.
  extreme(2, 3) = {3e-310, -4e-310};
  const FrameSpectra fromRows(extreme);
  EXPECT_FALSE(fromRows.fromSamples());
  expectFrames(fromRows, extreme, algorithm::magnitudeSpectrogram(extreme), "rows");
  EXPECT_EQ(fromRows.magnitudes(1)[2], 5e300);

  // Given magnitudes are kept as they are, even where they are not |S|.
  RealRowMatrix given = RealRowMatrix::Constant(rows.rows(), rows.cols(), 0.5);
  // No magnitude can be negative, so reading -1 back shows that the given values are not computed
  // again from the rows.
  given(3, 4) = -1.0;
  const FrameSpectra withMagnitudes(rows, given);
  expectFrames(withMagnitudes, rows, given, "rows and magnitudes");

  // One bin too few and, below, one frame too many: each dimension must match the rows by itself.
  EXPECT_THROW(FrameSpectra(rows, RealRowMatrix::Zero(rows.rows(), rows.cols() - 1)), std::invalid_argument);
  EXPECT_THROW(FrameSpectra(rows, RealRowMatrix::Zero(rows.rows() + 1, rows.cols())), std::invalid_argument);
  const FrameSpectra none;
  EXPECT_EQ(none.frameCount(), 0);
  EXPECT_EQ(none.binCount(), 0);
}

TEST(FrameSpectra, FramesNeitherAllocateNorFree) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  const RealVector x = noise(4000, 9);
  const ComplexRowMatrix rows = wholeSpectrogram(x, {512, 128, 1024});
  const FrameSpectra forms[] = {FrameSpectra(x, {512, 128, 1024}), FrameSpectra(rows),
                                FrameSpectra(rows, algorithm::magnitudeSpectrogram(rows))};
  // The buffer is allocated before the watch starts, so it does not count against the reads.
  std::vector<std::complex<double>> bins(static_cast<std::size_t>(rows.cols()));
  double sum = 0.0;
  const test::AllocationWatch watch;
  for (const FrameSpectra& spectra : forms) {
    // Steps of three mean that no frame is asked for straight after its neighbour.
    for (Index t = 0; t < spectra.frameCount(); t += 3) {
      spectra.spectrum(t, bins.data());
      sum += spectra.magnitudes(t)[1];
    }
  }
  EXPECT_EQ(watch.count(), 0);
  EXPECT_EQ(watch.releases(), 0);
  EXPECT_GT(sum, 0.0);
}

} // namespace
} // namespace veltra::client
