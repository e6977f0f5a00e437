#pragma once
// A LoopModel in a model file (clients/ModelFile.hpp), and back.
//
// What is stored is what the model holds, each array written straight from
// the model's memory and read straight into the storage the model keeps:
// the spectrogram, the boundary marks, the period, the analysis's work
// counts and the candidate tree's node array (4 bytes a candidate up to
// 65536 frames, 8 beyond). Nothing is recomputed on read but a check of
// every value: the node array is taken as the tree it was (one pass that
// proves it is the arrangement of its pairs), so a tree read back answers
// every nearest and k-nearest query exactly as the one written.
// docs/MODEL_FILE.md lists the sections.
//
// The walk state is not stored: a model read back starts as a freshly
// analysed one (LoopModel::assemble).
//
// Non-real-time only (file I/O, allocation).
#include "algorithm/Types.hpp"
#include "clients/ModelFile.hpp"
#include "clients/graphloop/LoopModel.hpp"

namespace veltra::client::graphloop {

inline constexpr const char* kLoopPluginName = "VeltraGraphLoop";
// How the candidates were decided from the frame distances: Jensen-Shannon
// distances of mel bands, each pair admitted by the exact double below the
// threshold. Another rule makes other candidates: its files must be refused.
inline constexpr const char* kLoopCodeScheme = "jsd-exact-below-threshold-1";

// Writes the header (plug-in, code scheme, settings, T, origin, the
// analysis parameters numBands, threshold and quantize) and the model's
// sections. Requires model.analysed(). Throws ModelFileError on a write error.
void writeLoopModel(const LoopModel& model, ModelFileWriter& writer);

// Reads the sections after `header` (already read) and assembles the model.
// Refuses, with ModelFileError naming the section, anything a playback could
// not use or that disagrees with T and the settings: another code scheme,
// unusable settings, a frame count that does not follow from the source's
// length and hop, a non-finite spectrum value, a mark other than 0 or 1, a
// period beyond T / 2, a candidate pair outside 0 <= start < end < T, a
// node array that is not the tree of its pairs. The samples are not kept.
LoopModel readLoopModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples);

} // namespace veltra::client::graphloop
