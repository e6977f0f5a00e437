#pragma once
// What the three clients' analyses share: reading the source and the
// effective spectral settings from a parameter snapshot, refusing what no
// analysis can use, and turning every failure into an error result so that
// nothing thrown reaches the server. Non-real-time thread only.
#include "algorithm/Parallel.hpp"
#include "algorithm/Types.hpp"
#include "clients/MemoryReservation.hpp"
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
  Index windowSize = 0;
  Index hopSize = 0;             // a hop below 1 already resolved to half the window
  Index fftSize = 0;             // a negative FFT size already resolved from the window
  Index numBands = 0;

  Index frameCount() const { return samples.size() / hopSize + 1; }
  algorithm::ConstRealView view() const {
    return algorithm::ConstRealView(samples.data(), samples.size(), Eigen::InnerStride<>(1));
  }
};

// Reads the source and the settings at the given parameter positions into
// `input`. Fails with the source errors of the buffer reader, or with a
// message naming the setting to change.
Result readAnalysisInput(const ParameterSet& params, Index sourceParam, Index fftSettingsParam,
                         Index numBandsParam, Index minimumBands, AnalysisInput& input);

// Bytes a graph model (Play or Grain) of `frames` = T frames, analysed from
// `samples` = L samples over `bands` = d mel bands (below 0 counts as 0),
// holds at the peak of its analysis, which is the finished model: the float
// distances and the bars of taken transitions (4 T^2 bytes each), the band
// shapes for the exact distances (16 T bytes per band, d counted up to a
// multiple of 8), the samples kept for the spectra (8 L) and the vectors of
// one entry per frame (at most 64 T). The band rows of the front end (8 T d)
// are freed before the floats are made.
// Grain's clustering adds a sparse affinity matrix and Laplacian, freed
// before the bars are made, whose size follows from how many pairs of frames
// lie close together: it cannot be known before the distances are. For
// sources whose frames are not nearly all alike it stays below the bars'
// 4 T^2, so the estimate covers it; for a source of nearly identical frames
// it can exceed it, and the allocation itself fails then.
double graphModelBytes(Index frames, Index samples, Index bands);

// Throws std::bad_alloc when `bytes` is more memory than the system has
// available now. Linux grants large allocations it cannot back and later
// kills the whole server to reclaim them; refusing up front turns that into
// the analysis's out-of-memory error. Without a way to tell, it does nothing.
void requireMemory(double bytes);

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

// Runs `analysis` (returning a Result). Running out of memory gives the error
// `outOfMemoryMessage()` words; any other exception "Analysis failed: " and
// its text. Never throws: if even the message cannot be made, a short literal
// error is returned.
template <class Analysis, class OutOfMemoryMessage>
Result guardAnalysis(Analysis&& analysis, OutOfMemoryMessage&& outOfMemoryMessage) noexcept {
  try {
    return analysis();
  } catch (const std::bad_alloc&) {
    try {
      return Result::error(outOfMemoryMessage());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      return Result::error(joinText("Analysis failed: ", e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      return Result::error("Analysis failed for an unknown reason");
    } catch (...) {
    }
  }
  return Result::error("Out of memory"); // short enough not to allocate
}

// The whole analysis of a graph client (Play, Grain): read the source, free
// the model the last hand-over displaced, refuse a model that would not fit
// (graphModelBytes, counting the analyses that run meanwhile:
// MemoryReservation), let `build(model, input)` fill the model that
// `makeModel()` returns (the samples may move out of `input`), and publish it
// to `models` for playback to take over. Failures become error results as in
// guardAnalysis, with the out-of-memory text naming the model's size.
template <class Handover, class MakeModel, class Build>
Result analyseGraphModel(const ParameterSet& params, Index sourceParam, Index fftSettingsParam, Index numBandsParam,
                         Handover& models, MakeModel&& makeModel, Build&& build) noexcept {
  AnalysisInput input;
  Index frames = 0;
  Index sampleCount = 0;
  return guardAnalysis(
      [&]() -> Result {
        Result read = readAnalysisInput(params, sourceParam, fftSettingsParam, numBandsParam, 0, input);
        if (!read.ok()) return read;
        frames = input.frameCount();
        sampleCount = input.samples.size();
        auto model = makeModel();
        models.releaseDisplaced(); // the model a hand-over displaced is never played again
        const MemoryReservation reservation(graphModelBytes(frames, sampleCount, input.numBands));
        algorithm::throwIfCancelled();
        build(model, input);
        // The built model moves into the fresh slot: no second copy of its
        // matrices. A cancelled background analysis publishes nothing: the
        // publish gate refuses and the model dies here.
        algorithm::throwIfCancelled();
        models.publish(std::move(model));
        return {};
      },
      [&] {
        const double bytes = graphModelBytes(frames, sampleCount, input.numBands);
        return outOfMemoryText(frames, joinText(std::lround(bytes / 1.0e6), " MB"),
                               "Use a shorter source or a larger hop size");
      });
}

} // namespace veltra::client
