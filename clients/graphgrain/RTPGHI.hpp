#pragma once
// Real-time phase-gradient heap integration (RTPGHI): invents phases for a
// stream of magnitude frames so that the resynthesis evolves smoothly.
//
// Theory. For a Gaussian-like analysis window the phase derivative of the
// short-time spectrum along time follows from the log-magnitude's slope along
// frequency, and the derivative along frequency from its slope along time. Each
// call estimates both for the frame given in the previous call (the "middle"
// frame, which needs a frame on either side for the centred time difference) and
// integrates them from the strongest coefficients down: a bin of the middle frame
// either continues the same bin of the frame before it (time direction) or
// spreads from an already-integrated neighbour (frequency direction). Bins below
// `tolerance` relative to the strongest of the last two frames are not worth
// integrating and keep random phases.
//
// Latency: one frame. frame() returns the spectrum of the magnitudes passed in
// the previous call; the first call after reset() returns all zeros.
//
// Spectrum layout: B = F/2 + 1 bins (DC .. Nyquist) of a real frame of F samples
// analysed with a Hann window of W samples that starts at sample 0 of the frame.
// The output carries a linear phase term that centres the window at (W - 1)/2.
//
// Integration order. The heap of (value, index) pairs is never built: every
// value it would hold is a log-magnitude known before the integration starts,
// so each frame's bins are sorted once, when the frame arrives, and that order
// serves twice -- as the middle frame (a rank queue over the order releases the
// pushed bins) and then as the older frame (its bins above the threshold are a
// prefix of the order, read front to back). The result is the heap's exactly,
// ties included.
//
// Real-time promise: reset() sizes every array (it allocates; call it off the
// audio thread). frame() then never allocates, never locks and never throws;
// its cost is O(B) for ordinary spectra (a bucket sort of the new frame, the
// integration in a few word operations per bin; O(B log B) at worst, see
// RTPGHIOrder) plus B draws from standardRand() and B sines and cosines.
#include "algorithm/Types.hpp"
#include "clients/graphgrain/RTPGHIOrder.hpp"
#include "clients/graphgrain/RTPGHIRankQueue.hpp"

#include <complex>
#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;
using algorithm::RealVector;

struct RTPGHIState {
  // Relative level (linear magnitude) below which bins are left to random phases
  // during playback.
  static constexpr double kPlaybackTolerance = 1e-5;

  // Time-frequency spread of a Gaussian that stands in for a Hann window of
  // `windowSize` samples, in squared samples.
  static constexpr double gamma(Index windowSize) {
    return 0.25645 * static_cast<double>(windowSize) * static_cast<double>(windowSize);
  }

  // B = fftSize/2 + 1 (integer division); every other array B zeros. A state
  // that was never reset has no bins and frame() does nothing.
  void reset(Index fftSize);

  // magnitudes: B values of the new frame, `magnitudeStride` elements apart.
  // out: B complex values, the spectrum of the previous call's frame. `fftSize`
  // must be the one given to reset(); windowSize >= 1, hopSize >= 1; tolerance
  // in (0, 1]. When the sizes do not fit, `out` is set to zeros and the state
  // does not advance.
  void frame(const double* magnitudes, Index magnitudeStride, std::complex<double>* out,
             Index windowSize, Index fftSize, Index hopSize, double tolerance);

  // The state carried from call to call, B values each. Only reset() and
  // frame() write them; a frame that finds the log-magnitude arrays changed
  // from outside re-sorts them, at the cost of two sorts.
  Index binCount = 0;
  RealVector binIndices;              // 0, 1, ..., B - 1
  RealVector previousMagnitudes;      // magnitudes of the previous call
  RealVector previousLogMagnitudes;   // their natural logarithms, floored at kEpsilon
  RealVector olderLogMagnitudes;      // log-magnitudes of the frame two calls ago
  RealVector previousPhases;          // integrated phases of the previous call, before centring
  RealVector previousTimeDerivatives; // time-direction derivatives used by the previous call

private:
  // The three steps of frame(), in this order, on sizes frame() has checked.
  // Derivatives: the new frame's log-magnitudes into the workspace, and the
  // middle frame's time- and frequency-direction phase derivatives (F, H and
  // gamma as doubles).
  void derivatives(const double* magnitudes, Index magnitudeStride, double F, double H, double g);
  // Propagation: random starting phases, then the integration from the
  // strongest bins above the level `tolerance` sets.
  void propagate(double tolerance);
  // Output: the previous frame's magnitudes with the integrated phases,
  // centred for a window of W samples, into `out`; then the state moves on by
  // one frame.
  void output(const double* magnitudes, Index magnitudeStride, std::complex<double>* out, double W);

  // Workspace sized by reset(), overwritten by every frame().
  RealVector mLogMagnitudes;
  RealVector mTimeDerivatives;
  RealVector mFrequencyDerivatives;
  RealVector mPhases;
  std::vector<std::uint32_t> mMarked;  // not bytes: byte stores would alias every other array

  // Visiting orders (see RTPGHIOrder) of mLogMagnitudes, previousLogMagnitudes
  // and olderLogMagnitudes; they rotate with the arrays.
  std::vector<Index> mNewOrder;
  std::vector<Index> mMiddleOrder;
  std::vector<Index> mOlderOrder;
  std::vector<Index> mMiddleRank;  // position of each bin in mMiddleOrder
  RTPGHIOrder mSorter;
  RTPGHIRankQueue mMiddleQueue;    // middle-frame bins pushed and not yet taken, by rank
};

} // namespace veltra::client::graphgrain
