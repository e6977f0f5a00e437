#pragma once
// What the three clients' analyses share: reading the source and the
// effective spectral settings from a parameter snapshot, refusing what no
// analysis can use, and turning every failure into an error result so that
// nothing thrown reaches the server. Non-real-time thread only.
#include "algorithm/Parallel.hpp"
#include "algorithm/SpectralSettings.hpp"
#include "algorithm/Types.hpp"
#include "clients/MemoryReservation.hpp"
#include "clients/ModelFile.hpp"
#include "framework/AnalysisGuard.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <cmath>
#include <exception>
#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace veltra::client {

struct AnalysisInput {
  algorithm::RealVector samples; // channel 0 of the source
  int sampleRate = 0;            // truncated: 22050.7 analyses as 22050
  algorithm::SpectralSettings settings{0, 0, 0}; // effective: hop >= 1, FFT size >= window >= 1
  Index numBands = 0;            // at most binCount(): bands beyond the bins are empty
  ModelOrigin origin;            // the source as read (its buffer's rate, length, digest)

  Index frameCount() const { return samples.size() / settings.hopSize + 1; }
  Index binCount() const { return settings.binCount(); }
  algorithm::ConstRealView view() const {
    return algorithm::ConstRealView(samples.data(), samples.size(), Eigen::InnerStride<>(1));
  }
};

// Reads the source and the settings at the given parameter positions into
// `input`. Fails with the source errors of the buffer reader, or with a
// message naming the setting to change. Otherwise the result warns, in one
// text joined by "; ", in this order: of a silent channel 0 beside a channel
// with sound (the buffer reader's warning); of an effective window size, then
// hop size, beyond the source's length in samples ("window size (<W>) beyond
// the source's length (<L> samples): ...", "hop size (<H>) beyond ..."); of a
// band count above the FFT's bins (F / 2 + 1), which is constrained to them:
// "numBands value (<n>) above the bin count of FFT size <F> (<bins>)".
Result readAnalysisInput(const ParameterSet& params, Index sourceParam, Index fftSettingsParam,
                         Index numBandsParam, Index minimumBands, AnalysisInput& input);

// Bytes of the mel front end over T frames of B bins and d bands (below 0
// counting as 0): the filterbank (16 (d + B): each band keeps only its run of
// bins, at most two weights per bin, and a start and an offset), the band
// rows (8 T d) and the band shapes made from them for the Jensen-Shannon
// distances (16 T d, d counted up to a multiple of 8).
struct MelFrontEndBytes {
  double bank = 0.0;
  double rows = 0.0;
  double shapes = 0.0;
};
MelFrontEndBytes melFrontEndBytes(Index frames, Index bins, Index bands);

// Bytes a graph model (Play or Grain) of `frames` = T frames, analysed from
// `samples` = L samples over `bins` bins and `bands` mel bands, holds at the
// peak of its analysis: the samples kept for the spectra (8 L) and the
// vectors of one entry per frame (at most 64 T), and the largest of the
// filterbank with the band rows, the band rows with their shapes, and the
// finished model: the distance codes (T^2 bytes, made tile by tile with no
// T x T float or double) and the bars of taken transitions
// (ForgetMemory::bytesFor, O(T)) with the shapes, which give the exact
// distances. Grain's clustering adds a sparse affinity matrix and
// Laplacian, freed before the bars are made, whose size follows from how
// many pairs of frames lie close together: it cannot be known before the
// distances are, and is not counted here.
double graphModelBytes(Index frames, Index samples, Index bins, Index bands);

// Bytes the Loop analysis holds at its peak before its candidate loops: the
// larger of the front end (samples 8 L, spectrogram and magnitudes 24 T B,
// the filterbank with the band rows or the band rows with their shapes) and
// the pair steps (spectrogram 16 T B, shapes, one bit per pair and a few
// vectors of one entry per frame). How many candidates the threshold admits
// shows only once the pairs are scanned (every pair of a silent source, few
// of most music): the analysis reserves them then, 4 bytes each up to 65536
// frames and 8 beyond, before it allocates them (reserveMoreMemory).
double loopAnalysisBytes(Index frames, Index samples, Index bins, Index bands);

// The out-of-memory message: what the source of `frames` frames needs
// (`need`, e.g. "420 MB") and what to change. Without frames yet, the source
// itself could not be copied.
std::string outOfMemoryText(Index frames, const std::string& need, const char* remedy);

template <class... Parts>
std::string joinText(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Where a client's parameter set holds what every analysis reads, and the
// fewest mel bands its analysis can use.
struct AnalysisParameters {
  Index source = 0;
  Index fftSettings = 0;
  Index numBands = 0;
  Index minimumBands = 0;
};

// The whole analysis of a client: read the source (readAnalysisInput), free
// the model the last hand-over displaced, refuse an analysis that would not
// fit (`bytesFor(input)`, counting the analyses that run meanwhile in the
// whole process: MemoryReservation; Linux grants large allocations it cannot
// back and later kills the whole server to reclaim them, so refusing up
// front turns that into the analysis's out-of-memory error), let
// `build(input)` make the model (the samples may move out of `input`), and
// publish it to `models` for playback to take over.
// Failures become error results as in guardAnalysis; the out-of-memory text
// says what the source needs, `need(frames, bytes)`, and then `remedy`.
template <class Handover, class Bytes, class Need, class Build>
Result analyseModel(const ParameterSet& params, const AnalysisParameters& where, Handover& models, Bytes&& bytesFor,
                    Need&& need, const char* remedy, Build&& build) noexcept {
  AnalysisInput input;
  Index frames = 0;
  double bytes = 0.0;
  return guardAnalysis(
      [&]() -> Result {
        Result read =
            readAnalysisInput(params, where.source, where.fftSettings, where.numBands, where.minimumBands, input);
        if (read.status() == Result::Status::Error) return read;
        frames = input.frameCount();
        bytes = bytesFor(static_cast<const AnalysisInput&>(input));
        models.releaseDisplaced(); // the model a hand-over displaced is never played again
        const MemoryReservation reservation(bytes);
        algorithm::throwIfCancelled();
        auto model = build(input);
        // The built model moves into the fresh slot: no second copy of its
        // matrices. A cancelled background analysis publishes nothing: the
        // publish gate refuses and the model dies here.
        algorithm::throwIfCancelled();
        models.publish(std::move(model));
        return read; // a corrected band count still warns
      },
      [&] { return outOfMemoryText(frames, need(frames, bytes), remedy); });
}

// analyseModel for a graph client (Play, Grain): any band count, the model's
// size by graphModelBytes, and `build(model, input)` filling the model that
// `makeModel()` returns.
template <class Handover, class MakeModel, class Build>
Result analyseGraphModel(const ParameterSet& params, Index sourceParam, Index fftSettingsParam, Index numBandsParam,
                         Handover& models, MakeModel&& makeModel, Build&& build) noexcept {
  return analyseModel(
      params, AnalysisParameters{sourceParam, fftSettingsParam, numBandsParam, 0}, models,
      [](const AnalysisInput& input) {
        return graphModelBytes(input.frameCount(), input.samples.size(), input.binCount(), input.numBands);
      },
      [](Index, double bytes) { return joinText(std::lround(bytes / 1.0e6), " MB"); },
      "Use a shorter source or a larger hop size",
      [&](AnalysisInput& input) {
        auto model = makeModel();
        build(model, input);
        return model;
      });
}

} // namespace veltra::client
