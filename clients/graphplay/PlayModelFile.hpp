#pragma once
// A GraphPlayModel in a model file (ModelFile.hpp; docs/MODEL_FILE.md gives
// the sections).
//
// The file holds the T^2 distance codes, their codebook and the band shapes
// that make the exact distances (T x bands), written straight from the
// model's memory and read straight into the storage the model keeps; the
// shapes' logarithms are taken again (O(T bands)), the spectra come from
// the source's samples, and the walk starts fresh. So a model read back
// plays as the model written, frame for frame, given the same engine state,
// on a machine whose distance kernel rounds as the writer's does.
//
// Reading trusts nothing: the header must name this code scheme, settings
// playback can use, the source's frame count and a band count the FFT has
// bins for; the codebook must increase from the two boundaries every
// codebook starts with; every shape value must be a band's share of its
// frame (or NaN); every code must lie within the codebook, none below the
// code of 0, and every diagonal entry must be the code of 0 (one pass over
// the codes, at memory speed). What passes cannot make playback fail,
// whatever else the codes and shapes say.
//
// Non-real-time only.
#include <cstdint>

#include "algorithm/Types.hpp"
#include "clients/ModelFile.hpp"
#include "clients/graphplay/GraphPlayModel.hpp"

namespace veltra::client::graphplay {

inline constexpr const char* kPlayPluginName = "VeltraGraphPlay";
// How the distances are kept: one byte per pair, rounded down to the lower
// end of its interval of a per-model codebook of Jensen-Shannon distances.
inline constexpr const char* kPlayCodeScheme = "u8-floor-jsd-1";

// Writes the header and the sections of `model`. Throws ModelFileError for a
// model that has not been analysed from a source (hand-made models have
// nothing to be read back with) and for write errors.
void writePlayModel(const GraphPlayModel& model, ModelFileWriter& writer);

// Reads the sections after `header` (already read by `reader`) and returns
// the model, with `samples` (channel 0 of the source the header names, as
// doubles) kept for the spectra. The first form seeds the engine from the
// system's random device; the second keeps the engine of `model` (seeded
// at its construction) and replaces all else. Every refusal throws
// ModelFileError naming the section and the problem.
GraphPlayModel readPlayModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples);
GraphPlayModel readPlayModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples,
                             GraphPlayModel model);

} // namespace veltra::client::graphplay
