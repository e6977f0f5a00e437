/*
 * Hands out the spectrum or the magnitudes of one frame at a time, by transforming kept samples or
 * by reading stored rows. The constructors settle the form through the members they fill: an STFT
 * marks the samples form, and a non-empty magnitude matrix turns `magnitudes` into a plain lookup.
 * They also size the work buffers, so that the calls per frame only write into them.
 */
#include "clients/FrameSpectra.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "algorithm/SourceAnalysis.hpp"

namespace veltra::client {

using algorithm::Index;

static_assert(std::is_nothrow_move_constructible_v<FrameSpectra> && std::is_nothrow_move_assignable_v<FrameSpectra>,
              "models holding spectra are handed over by moves on the audio thread");

FrameSpectra::FrameSpectra(algorithm::RealVector samples, const algorithm::SpectralSettings& settings) {
  m.samples = std::move(samples);
  m.stft = OwnSTFT(settings);
  // Counted from m.samples, since `samples` has been moved from by now.
  m.frames = algorithm::STFT::frameCount(m.samples.size(), settings.hopSize);
  m.bins = m.stft.get()->binCount();
  m.frameBins.resize(m.bins);
  m.frameMagnitudes.resize(m.bins);
}

FrameSpectra::FrameSpectra(algorithm::ComplexRowMatrix rows) {
  m.frames = rows.rows();
  m.bins = rows.cols();
  m.rows = std::move(rows);
  // frameBins stays empty in this form: `magnitudes` reads the bins straight from the stored row.
  m.frameMagnitudes.resize(m.bins);
}

FrameSpectra::FrameSpectra(algorithm::ComplexRowMatrix rows, algorithm::RealRowMatrix magnitudes) {
  if (magnitudes.rows() != rows.rows() || magnitudes.cols() != rows.cols()) {
    throw std::invalid_argument("the magnitudes must have the shape of the spectrogram");
  }
  m.frames = rows.rows();
  m.bins = rows.cols();
  m.rows = std::move(rows);
  m.magnitudes = std::move(magnitudes);
}

void FrameSpectra::spectrum(Index t, std::complex<double>* out) const noexcept {
  if (const algorithm::STFT* stft = m.stft.get()) {
    stft->processFrame(samples(), t, out);
    return;
  }
  const std::complex<double>* row = m.rows.row(t).data(); // row-major: the row is contiguous
  std::copy(row, row + m.bins, out);
}

const double* FrameSpectra::magnitudes(Index t) const noexcept {
  if (m.magnitudes.size() > 0) return m.magnitudes.row(t).data();
  const std::complex<double>* bins = m.frameBins.data();
  if (const algorithm::STFT* stft = m.stft.get()) {
    stft->processFrame(samples(), t, m.frameBins.data());
  } else {
    bins = m.rows.row(t).data();
  }
  for (Index k = 0; k < m.bins; ++k) m.frameMagnitudes[k] = algorithm::magnitudeOf(bins[k]);
  return m.frameMagnitudes.data();
}

} // namespace veltra::client
