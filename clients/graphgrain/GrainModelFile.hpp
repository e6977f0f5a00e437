#pragma once
// A GraphGrainModel in a model file (ModelFile.hpp; the layout of the
// sections is in docs/MODEL_FILE.md).
//
// What an analysis left behind is stored as it is held: the distance
// codebook and codes (T^2 bytes, written from and read into the model's own
// matrix), the band shapes that give the exact distances, the cluster count
// and labels, the transient barriers and each frame's nearest allowed
// distance. Only the shapes' logarithms (O(T bands)) are taken again on
// read; the samples are the source's, handed in by the caller. The walk is
// not stored: a model read back starts as a fresh analysis does.
//
// Reading trusts nothing: every count is held against T and the settings,
// every code against the codebook, every label against the cluster count,
// flags, shapes and minima against what an analysis can give, and settings
// against what playback can play; anything else is refused with a
// ModelFileError naming the section. A file that passes plays like the model
// written. Non-real-time only: file I/O, allocation, O(T^2) byte passes.
#include "clients/ModelFile.hpp"
#include "clients/graphgrain/GraphGrainModel.hpp"

namespace veltra::client::graphgrain {

inline constexpr char kGrainPluginName[] = "VeltraGraphGrain";
// One-byte codes rounded down over a per-model codebook, both triangles,
// column-major; exact values from Jensen-Shannon band shapes. A change to any
// of that needs a new name, so that older files are refused, not misread.
inline constexpr char kGrainCodeScheme[] = "u8-floor-jsd-1";

// The header and every section of `model`, which must come from an analysis
// of a source (hand-made models keep no shapes: ModelFileError).
void writeGrainModel(const GraphGrainModel& model, ModelFileWriter& writer);

// The sections after `header` (already read) into `into`, whose engine is
// kept; `samples` is channel 0 of the source the header names. Throws
// ModelFileError for anything refused, before `into` is touched.
void readGrainModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples,
                    GraphGrainModel& into);
// The same into a model whose engine is seeded from the random device.
GraphGrainModel readGrainModel(ModelFileReader& reader, const ModelFileHeader& header,
                               algorithm::RealVector samples);

} // namespace veltra::client::graphgrain
