/*
 * Turns a LoopModel into a header followed by a fixed series of sections, and turns such a series
 * back into a model. writeLoopModel and readLoopModel go through the sections in the same order,
 * so a section added, moved or retyped on one side must change on the other. The reader trusts no
 * count or value: each is compared with limits that follow from the frame count and the settings,
 * and a mismatch ends the read with a refusal that names the section. The candidate nodes are the
 * one section whose layout varies, with a width that both sides must agree on.
 */
#include "clients/graphloop/LoopModelFile.hpp"

#include "clients/ModelStorage.hpp"

#include "algorithm/OverlapAddStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::graphloop {

namespace {

// The sections, in file order.
constexpr const char* kSpectrogram = "spectrogram";
constexpr const char* kBoundaryMarks = "boundary marks";
constexpr const char* kPeriod = "period";
constexpr const char* kAnalysisWork = "analysis work";
constexpr const char* kCandidates = "candidates";
constexpr const char* kCandidateNodes = "candidate nodes";

// The analysis parameters in the header, by their parameter names.
constexpr const char* kNumBands = "numBands";
constexpr const char* kThreshold = "threshold";
constexpr const char* kQuantize = "quantize";


// A narrow node is one u32 in the file, start | end << 16: the bytes of the
// pair of u16 as a little-endian host holds them. A big-endian host holds
// the halves the other way round, so its u32 view of a node has them swapped.
void swapHalves(std::uint32_t* words, std::size_t count) {
  // Its own inverse, so writing and reading share it. Start 5 and end 9 are seen by a big-endian
  // host as 0x00050009; the swap gives 0x00090005, which is 5 | 9 << 16, the word the file holds.
  for (std::size_t k = 0; k < count; ++k) words[k] = words[k] << 16 | words[k] >> 16;
}

// Asks the tree which node width it holds: a non-null wide pointer means u32 pairs, otherwise the
// nodes are u16 pairs. The width itself is not written, as readTree derives it again from the
// frame count.
void writeNodes(const CandidateTree& tree, ModelFileWriter& writer) {
  const Index n = tree.size();
  // An empty tree still gets its section, with zero words: readTree opens the section whatever the
  // count.
  if (n == 0) {
    writer.writeArray<std::uint32_t>(kCandidateNodes, nullptr, 0);
    return;
  }
  if (const FramePair<std::uint32_t>* wide = tree.nodes<std::uint32_t>()) {
    // Start and end, each a u32 element: the container orders each one's bytes.
    static_assert(sizeof(FramePair<std::uint32_t>) == 8, "a wide node is two u32");
    writer.writeArray(kCandidateNodes, reinterpret_cast<const std::uint32_t*>(wide), 2 * static_cast<std::uint64_t>(n));
    return;
  }
  const FramePair<std::uint16_t>* narrow = tree.nodes<std::uint16_t>();
  static_assert(sizeof(FramePair<std::uint16_t>) == 4, "a narrow node is one u32");
  if (hostIsLittleEndian()) {
    writer.writeArray(kCandidateNodes, reinterpret_cast<const std::uint32_t*>(narrow), static_cast<std::uint64_t>(n));
    return;
  }
  // The container writes a section in one go; a big-endian host converts a
  // copy first (no such host is among the targets: correct, not fast).
  std::vector<std::uint32_t> words(static_cast<std::size_t>(n));
  // The swap works in place and the tree is const, so it needs a copy.
  std::memcpy(words.data(), narrow, words.size() * sizeof(std::uint32_t));
  swapHalves(words.data(), words.size());
  writer.writeArray(kCandidateNodes, words);
}

[[noreturn]] void refuseHeader(const std::string& problem) { ModelFileReader::refuse("header", problem); }

// The header carries each parameter as a double, so a count or a flag must be shown to be a whole
// number or exactly 0 or 1 before it is converted.
LoopProvenance checkedProvenance(const ModelFileHeader& header, Index bins) {
  LoopProvenance provenance;
  provenance.origin = header.origin;
  const double bands = header.parameter(kNumBands);
  const double threshold = header.parameter(kThreshold);
  const double quantize = header.parameter(kQuantize);
  // Written as the negation of what is accepted, so that a NaN, for which every comparison is
  // false, is refused too. It also keeps the cast to Index below in range, and refuses every file
  // if bins is below 1.
  if (!(bands >= 1.0 && bands <= static_cast<double>(bins) && bands == std::floor(bands))) {
    refuseHeader("holds a band count (" + std::to_string(bands) + ") not within 1 .. " + std::to_string(bins));
  }
  if (!std::isfinite(threshold)) refuseHeader("holds a threshold that is not a number");
  // A NaN differs from both values and so is refused here as well.
  if (quantize != 0.0 && quantize != 1.0) refuseHeader("holds a quantize value other than 0 or 1");
  provenance.numBands = static_cast<Index>(bands);
  provenance.threshold = threshold;
  provenance.quantize = quantize == 1.0;
  return provenance;
}

// Needs the frame and bin counts already checked. The matrix is allocated only once the section's
// own count has matched them, and the values are then read straight into it.
algorithm::ComplexRowMatrix readSpectrogram(ModelFileReader& reader, Index frames, Index bins) {
  // Both at most 2^31 and 2^21 + 1: the count fits 64 bits.
  const std::uint64_t values = 2 * static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(bins);
  const std::uint64_t count = reader.beginArray<double>(kSpectrogram, values);
  if (count != values) {
    ModelFileReader::refuse(kSpectrogram, "holds " + std::to_string(count) + " values, not the " +
                                              std::to_string(values) + " of " + std::to_string(frames) +
                                              " frames of " + std::to_string(bins) + " complex bins");
  }
  algorithm::ComplexRowMatrix spectrogram(frames, bins);
  // std::complex<double> is two doubles, real then imaginary, by the standard.
  double* data = reinterpret_cast<double*>(spectrogram.data());
  reader.readArrayInto(data, count);
  for (std::uint64_t k = 0; k < count; ++k) {
    // k counts doubles: halving it gives the complex value, and dividing by the bins gives the
    // row. With 513 bins, k = 1030 is complex value 515, which lies in frame 1.
    if (!std::isfinite(data[k])) {
      ModelFileReader::refuse(kSpectrogram, "holds a value that is not finite at frame " +
                                                std::to_string(k / 2 / static_cast<std::uint64_t>(bins)));
    }
  }
  return spectrogram;
}

// Reads the candidate count, then the nodes it announces, straight into the builder's storage.
CandidateTree readTree(ModelFileReader& reader, Index frames) {
  const std::uint64_t T = static_cast<std::uint64_t>(frames);
  // Each candidate is a pair start < end, so 5 frames give at most 10. The cap at 2^32 - 1 takes
  // over from 92683 frames on. With T = 0 the unsigned T - 1 wraps, but the product is still 0.
  const std::uint64_t mostPairs = std::min<std::uint64_t>(T * (T - 1) / 2, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t n = reader.readValue<std::uint64_t>(kCandidates);
  // Comes before n is doubled or used to size the builder, so a damaged count cannot cause a huge
  // allocation.
  if (n > mostPairs) {
    ModelFileReader::refuse(kCandidates, "counts " + std::to_string(n) + " candidates, more than the " +
                                             std::to_string(mostPairs) + " pairs of " + std::to_string(frames) +
                                             " frames can give");
  }
  const bool narrow = CandidateTree::bytesPerCandidate(frames) == 4;
  // 10 candidates take 10 words when narrow and 20 when wide.
  const std::uint64_t words = narrow ? n : 2 * n;
  const std::uint64_t count = reader.beginArray<std::uint32_t>(kCandidateNodes, words);
  if (count != words) {
    ModelFileReader::refuse(kCandidateNodes, "holds " + std::to_string(count) + " words, not the " +
                                                 std::to_string(words) + " of " + std::to_string(n) + " candidates");
  }
  CandidateTree::Builder builder(frames, static_cast<Index>(n));
  if (narrow) {
    std::uint32_t* out = reinterpret_cast<std::uint32_t*>(builder.pairs<std::uint16_t>());
    reader.readArrayInto(out, count);
    if (!hostIsLittleEndian()) swapHalves(out, static_cast<std::size_t>(count));
  } else {
    reader.readArrayInto(reinterpret_cast<std::uint32_t*>(builder.pairs<std::uint32_t>()), count);
  }
  // The builder reports a bad arrangement as std::invalid_argument; it is turned into a refusal
  // here so that callers see one kind of error for a bad file.
  try {
    return builder.adoptArranged();
  } catch (const std::invalid_argument& e) {
    ModelFileReader::refuse(kCandidateNodes, std::string("hold no tree of candidate loops: ") + e.what());
  }
}

} // namespace

void writeLoopModel(const LoopModel& model, ModelFileWriter& writer) {
  const LoopProvenance& provenance = model.provenance();
  writer.writeHeader(modelFileHeader(
      kLoopPluginName, kLoopCodeScheme, model.settings(), model.frameCount(), provenance.origin,
      {{kNumBands, static_cast<double>(provenance.numBands)},
       {kThreshold, provenance.threshold},
       {kQuantize, provenance.quantize ? 1.0 : 0.0}}));

  const algorithm::ComplexRowMatrix& spectrogram = model.spectrogram();
  // Two doubles per complex value: 100 frames of 513 bins are 51300 values and 102600 doubles.
  writer.writeArray(kSpectrogram, reinterpret_cast<const double*>(spectrogram.data()),
                    2 * static_cast<std::uint64_t>(spectrogram.size()));
  writer.writeArray(kBoundaryMarks, model.boundaryMarks());
  writer.writeValue<std::int64_t>(kPeriod, model.period());
  const LoopAnalysisWork& work = model.analysisWork();
  // Stored by position without names: readLoopModel takes them back in this order.
  const std::int64_t counts[3] = {work.exactLags, work.periodRounds, work.exactPairs};
  writer.writeArray(kAnalysisWork, counts, 3);
  // The count goes before the nodes because the reader needs it to know how many words to expect.
  writer.writeValue<std::uint64_t>(kCandidates, static_cast<std::uint64_t>(model.tree().size()));
  writeNodes(model.tree(), writer);
}

// Takes the samples by value and uses only their length, to check the header's settings. Nothing
// is assembled until every section has passed its check.
LoopModel readLoopModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples) {
  // Tested before anything else is read, since candidates decided by another rule could pass every
  // later check.
  if (header.codeScheme != kLoopCodeScheme) {
    refuseHeader("holds candidates of the scheme \"" + header.codeScheme + "\", not \"" + kLoopCodeScheme + "\"");
  }
  LoopModelParts parts;
  parts.settings = playableSettings(header, samples.size());
  samples = algorithm::RealVector(); // the model plays from its spectrogram
  const Index T = static_cast<Index>(header.frames);
  const Index bins = parts.settings.binCount();
  // Ahead of the spectrogram, so a bad header is refused before the largest array is allocated.
  parts.provenance = checkedProvenance(header, bins);

  parts.spectrogram = readSpectrogram(reader, T, bins);
  parts.boundaryMarks = reader.readExactArray<std::int32_t>(kBoundaryMarks, static_cast<std::uint64_t>(T));
  for (std::size_t t = 0; t < parts.boundaryMarks.size(); ++t) {
    if (parts.boundaryMarks[t] != 0 && parts.boundaryMarks[t] != 1) {
      ModelFileReader::refuse(kBoundaryMarks, "holds " + std::to_string(parts.boundaryMarks[t]) + " at frame " +
                                                  std::to_string(t) + ", not 0 or 1");
    }
  }
  const std::int64_t period = reader.readValue<std::int64_t>(kPeriod);
  // The upper limit uses integer division: 101 frames allow periods 0 to 50. A period of 0 is
  // accepted.
  if (period < 0 || period > T / 2) {
    ModelFileReader::refuse(kPeriod, "is " + std::to_string(period) + ", not within 0 .. " + std::to_string(T / 2));
  }
  parts.period = period;
  const std::vector<std::int64_t> counts = reader.readExactArray<std::int64_t>(kAnalysisWork, 3);
  for (const std::int64_t c : counts) {
    if (c < 0) ModelFileReader::refuse(kAnalysisWork, "holds a negative count");
  }
  parts.work = {counts[0], counts[1], counts[2]};
  parts.tree = readTree(reader, T);
  try {
    return LoopModel::assemble(std::move(parts));
  } catch (const std::invalid_argument& e) {
    // Every part was checked above; this is the model's own word on them.
    refuseHeader(std::string("describes no playable model: ") + e.what());
  }
}

} // namespace veltra::client::graphloop
