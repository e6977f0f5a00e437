/*
 * Stores an analysed model as a header followed by its arrays, and rebuilds a model from them in
 * the same order. The order matters on reading, because earlier parts bound later ones: the
 * header's band count sizes the shapes, the codebook limits the codes, the cluster count limits
 * the labels, and the barred flags decide which nearest distances fit. Each section is checked as
 * soon as it is read. The pieces gather in a local Analysis, and the target model receives them
 * only through the restore call at the end.
 */
#include "clients/graphgrain/GrainModelFile.hpp"

#include "algorithm/OverlapAddStream.hpp"
#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/STFT.hpp"
#include "clients/AnalysisSupport.hpp"
#include "clients/ModelStorage.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::graphgrain {

namespace {

using algorithm::CodeMatrix;
using algorithm::DistanceCode;
using algorithm::DistanceCodebook;
using algorithm::JensenShannonShapes;

// Has two uses here: it marks the unused end of a codebook, and it is the nearest distance of a
// barred frame, which is joined to none.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Section names, in the order they are written.
constexpr char kCodebookSection[] = "codebook";
constexpr char kCodesSection[] = "codes";
constexpr char kShapesSection[] = "shapes";
constexpr char kClusterCountSection[] = "clusterCount";
constexpr char kLabelsSection[] = "labels";
constexpr char kBarredSection[] = "barred";
constexpr char kNearestSection[] = "nearest";

// Header parameters: the analysis parameters by their names.
constexpr char kNumBandsEntry[] = "numBands";
// The count asked for, not the count found: 0 asks for no particular number, and the result has
// its own section, clusterCount.
constexpr char kNClustersEntry[] = "nClusters";
constexpr char kThresholdEntry[] = "threshold";

// The boundaries a codebook was made from: those below +inf (the rest is
// padding that the constructor puts back).
std::vector<double> boundariesOf(const DistanceCodebook& codebook) {
  std::vector<double> boundaries;
  // Code 0 is skipped, as only the lower ends of the codes from 1 up are stored. If lower(1) and
  // lower(2) are finite and lower(3) is +inf, two values are written, and checkCodes later takes 3
  // as the first unused code.
  for (int k = 1; k < DistanceCodebook::kCodes && codebook.lower(k) < kInfinity; ++k)
    boundaries.push_back(codebook.lower(k));
  return boundaries;
}

// Must not return: callers carry on after it as if their check had passed, and returning from a
// noreturn function is undefined.
[[noreturn]] void refuseHeader(const std::string& problem) { ModelFileReader::refuse("header", problem); }

// A header entry that must be a whole number in [lo, hi].
Index wholeEntry(const ModelFileHeader& header, const char* name, Index lo, Index hi) {
  const double value = header.parameter(name);
  // The range test is negated so that not-a-number, which fails both comparisons, is refused too.
  // It also has to come before the cast, since converting a double that does not fit the integer
  // type is undefined. With a range of 0 .. 513, 40 passes, 40.5 fails the floor test and 514
  // fails the range.
  if (!(value >= static_cast<double>(lo) && value <= static_cast<double>(hi)) || value != std::floor(value))
    refuseHeader(joinText("holds ", name, " ", value, ", not a whole number in ", lo, " .. ", hi));
  return static_cast<Index>(value);
}

// Codes the codebook cannot give: above its last boundary's code yet below
// the top one, which holds not-a-number. One pass over T^2 bytes in chunks of
// columns (the verdict is the same for any thread count); the diagonal must
// hold the code of 0, as every analysed frame against itself does.
void checkCodes(const CodeMatrix& codes, const DistanceCodebook& codebook, std::size_t boundaryCount) {
  const Index T = codes.cols();
  // Two boundaries give the codes 0, 1 and 2, so the first unused code is 3 and kTop - 3 codes are
  // unused. In the loop below, code 2 wraps round to 255 and passes, code 3 becomes 0 and is
  // caught, and kTop becomes exactly the count and passes.
  const auto firstUnused = static_cast<DistanceCode>(boundaryCount + 1);
  const auto unusedCount = static_cast<DistanceCode>(DistanceCodebook::kTop - firstUnused);
  std::atomic<bool> beyond{false};
  // About 2^20 codes per chunk: 5000 frames give 209 columns each, and 1000 frames fit in a single
  // chunk. The inner maximum keeps an empty matrix from dividing by zero, the outer one keeps a
  // chunk from having no columns.
  const Index columnsPerChunk = std::max<Index>(1, (Index{1} << 20) / std::max<Index>(T, 1));
  algorithm::parallelFor(T, columnsPerChunk, [&](Index begin, Index end) {
    // Columns lie one after another in memory, so a range of columns is one unbroken run of codes.
    const DistanceCode* entry = codes.data() + begin * T;
    const DistanceCode* const last = codes.data() + end * T;
    // A wrapping subtraction maps the unused codes, and only them, below
    // their count: one comparison per byte, in vector steps.
    unsigned found = 0;
    for (; entry != last; ++entry) found |= static_cast<DistanceCode>(*entry - firstUnused) < unusedCount;
    // The flag only ever goes from false to true and guards no other data, so relaxed order is
    // enough and it does not matter which thread stores first.
    if (found) beyond.store(true, std::memory_order_relaxed);
  });
  if (beyond.load()) {
    ModelFileReader::refuse(kCodesSection, joinText("holds a code beyond its codebook's ", boundaryCount + 1,
                                                    " codes (and the top one)"));
  }
  const DistanceCode zero = codebook.code(0.0);
  // Goes through the frames in order, so the message names the lowest frame that fails.
  for (Index t = 0; t < T; ++t) {
    if (codes(t, t) != zero)
      ModelFileReader::refuse(kCodesSection, joinText("gives frame ", t, " a distance to itself (code ",
                                                      int(codes(t, t)), ", not ", int(zero), ")"));
  }
}

// The prepared shapes as an analysis leaves them: every band value in
// (0, 1] (or not-a-number, from a source that holds one), the padding 1.
void checkShapes(const algorithm::RealRowMatrix& shapes, Index bands) {
  for (Index f = 0; f < shapes.rows(); ++f) {
    for (Index b = 0; b < shapes.cols(); ++b) {
      // Zero is refused because the logarithms are taken again from these values and that of 0 is
      // infinite, while the padding 1 has logarithm 0. If 5 bands were padded to 8, bands 0 to 4
      // would need a share and bands 5 to 7 exactly 1.
      const double v = shapes(f, b);
      const bool fits = b < bands ? (std::isnan(v) || (v > 0.0 && v <= 1.0)) : v == 1.0;
      if (!fits)
        ModelFileReader::refuse(kShapesSection, joinText("holds ", v, " for band ", b, " of frame ", f,
                                                         b < bands ? ", not a share in (0, 1]" : ", not the padding 1"));
    }
  }
}

} // namespace

void writeGrainModel(const GraphGrainModel& model, ModelFileWriter& writer) {
  const FrameDistances& distances = model.frameDistances();
  // Null when the distances hold no band shapes, so the test below must come before shapes is
  // dereferenced. It also comes before the header, so a refused model puts nothing into the
  // writer.
  const JensenShannonShapes* shapes = distances.shapes();
  if (!model.analysed() || !shapes || !model.frameSpectra().fromSamples())
    throw ModelFileError("only a model analysed from a source can be written");
  const GrainAnalysisParameters& analysis = model.analysisParameters();

  writer.writeHeader(modelFileHeader(
      kGrainPluginName, kGrainCodeScheme, model.settings(),
      model.frameCount(), model.origin(),
      {{kNumBandsEntry, static_cast<double>(analysis.numBands)},
       {kNClustersEntry, static_cast<double>(analysis.nClusters)},
       {kThresholdEntry, analysis.threshold}}));

  writer.writeArray(kCodebookSection, boundariesOf(distances.codebook()));
  // The big arrays straight from the model's memory.
  const CodeMatrix& codes = distances.codes();
  writer.writeArray(kCodesSection, codes.data(), static_cast<std::uint64_t>(codes.size()));
  // The size includes the padding of each row, and the reader expects exactly that many values.
  writer.writeArray(kShapesSection, shapes->shapes().data(), static_cast<std::uint64_t>(shapes->shapes().size()));
  writer.writeValue(kClusterCountSection, static_cast<std::int64_t>(model.clusterCount()));
  writer.writeArray(kLabelsSection, model.labels());
  writer.writeArray(kBarredSection, model.barredFrames());
  // Barred frames go in as +inf, the value finish() leaves for them, and the reader insists on it.
  writer.writeArray(kNearestSection, model.nearestAllowed());
}

void readGrainModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples,
                    GraphGrainModel& into) {
  if (header.codeScheme != kGrainCodeScheme)
    refuseHeader(joinText("codes its distances as \"", header.codeScheme, "\", not \"", kGrainCodeScheme, "\""));
  // Needed before the parameters, because the bin count of these settings is the upper limit for
  // numBands.
  const SpectralSettings settings = playableSettings(header, samples.size());
  const Index T = header.frames;
  const auto frames = static_cast<std::uint64_t>(T);

  GrainAnalysisParameters parameters;
  parameters.numBands = wholeEntry(header, kNumBandsEntry, 0, settings.binCount());
  parameters.nClusters = wholeEntry(header, kNClustersEntry, 0, kMaxAutomaticClusters);
  parameters.threshold = header.parameter(kThresholdEntry);
  // Negated like the test in wholeEntry, so that not-a-number is refused as well.
  if (!(parameters.threshold >= 0.0 && parameters.threshold <= 1.0))
    refuseHeader(joinText("holds threshold ", parameters.threshold, ", not a value in [0, 1]"));

  const std::vector<double> boundaries =
      reader.readArray<double>(kCodebookSection, DistanceCodebook::kCodes - 1);
  DistanceCodebook codebook;
  // The constructor reports bad boundaries as invalid_argument; turning that into a refusal here
  // lets the message name the codebook section.
  try {
    codebook = DistanceCodebook(boundaries);
  } catch (const std::invalid_argument&) {
    ModelFileReader::refuse(kCodebookSection, "holds boundaries that do not increase");
  }

  // Straight into the matrix the model keeps.
  CodeMatrix codes(T, T);
  // Comes before the read fills the matrix, since the system settles the page size when memory is
  // first touched.
  algorithm::adviseHugePages(codes.data(), static_cast<std::size_t>(codes.size()));
  const std::uint64_t codeCount = reader.beginArray<DistanceCode>(kCodesSection, frames * frames);
  // Has to precede the read, which writes codeCount entries into room for exactly T^2; a shorter
  // section would leave codes unset.
  if (codeCount != frames * frames)
    ModelFileReader::refuse(kCodesSection, joinText("holds ", codeCount, " codes, not T^2 = ", frames * frames));
  reader.readArrayInto(codes.data(), codeCount);
  checkCodes(codes, codebook, boundaries.size());

  // Not stored in the file but worked out from numBands, so shapes written with another padding
  // fail the count below.
  const Index stride = JensenShannonShapes::paddedBands(parameters.numBands);
  algorithm::RealRowMatrix shapes(T, stride);
  const std::uint64_t shapeCount = reader.beginArray<double>(kShapesSection, frames * stride);
  if (shapeCount != frames * static_cast<std::uint64_t>(stride))
    ModelFileReader::refuse(kShapesSection, joinText("holds ", shapeCount, " values, not T x ", stride));
  reader.readArrayInto(shapes.data(), shapeCount);
  checkShapes(shapes, parameters.numBands);

  GraphGrainModel::Analysis analysis;
  analysis.clusterCount = static_cast<Index>(reader.readValue<std::int64_t>(kClusterCountSection));
  const Index clusters = analysis.clusterCount;
  // A request of 4 accepts only 4, while a request of 0 accepts 1 up to the automatic maximum. In
  // both cases there can be no more clusters than frames, so 4 clusters for 3 frames are refused.
  if (clusters < 1 || clusters > kMaxAutomaticClusters || clusters > T ||
      (parameters.nClusters >= 1 && clusters != parameters.nClusters))
    ModelFileReader::refuse(kClusterCountSection,
                            joinText("holds ", clusters, " clusters, not ",
                                     parameters.nClusters >= 1 ? joinText("the ", parameters.nClusters, " asked for")
                                                               : joinText("1 .. ", kMaxAutomaticClusters),
                                     " for ", T, " frames"));

  analysis.labels = reader.readExactArray<std::int64_t>(kLabelsSection, frames);
  for (std::size_t t = 0; t < analysis.labels.size(); ++t) {
    const std::int64_t label = analysis.labels[t];
    if (label < 0 || label >= clusters)
      ModelFileReader::refuse(kLabelsSection,
                              joinText("gives frame ", t, " label ", label, ", not one of 0 .. ", clusters - 1));
  }

  analysis.barred = reader.readExactArray<std::uint8_t>(kBarredSection, frames);
  for (std::size_t t = 0; t < analysis.barred.size(); ++t) {
    if (analysis.barred[t] > 1)
      ModelFileReader::refuse(kBarredSection,
                              joinText("holds ", int(analysis.barred[t]), " for frame ", t, ", not 0 or 1"));
  }

  analysis.nearestAllowed = reader.readExactArray<double>(kNearestSection, frames);
  for (std::size_t t = 0; t < analysis.nearestAllowed.size(); ++t) {
    const double nearest = analysis.nearestAllowed[t];
    // The negated comparison catches negative values and not-a-number. A barred frame must hold
    // +inf, but an unbarred one may hold it too.
    if (!(nearest >= 0.0) || (analysis.barred[t] && nearest != kInfinity))
      ModelFileReader::refuse(kNearestSection,
                              joinText("holds ", nearest, " for frame ", t,
                                       analysis.barred[t] ? ", a barred frame (+inf)" : ", not a distance"));
  }

  try {
    analysis.settings = settings;
    analysis.parameters = parameters;
    analysis.origin = header.origin;
    // The samples and the large matrices are moved, not copied, and this happens only after all
    // sections have passed their checks.
    analysis.spectra = FrameSpectra(std::move(samples), settings);
    analysis.distances = FrameDistances::ofCodes(
        codebook, std::move(codes), JensenShannonShapes::fromShapes(parameters.numBands, std::move(shapes)));
    // Analysis carries no random engine, so the target keeps its own, while its walk starts over
    // at frame 0 with an empty forget memory.
    into.restore(std::move(analysis));
  } catch (const std::invalid_argument& e) {
    // Every count was checked above: this is a settings combination the
    // spectra refuse.
    refuseHeader(e.what());
  }
}

GraphGrainModel readGrainModel(ModelFileReader& reader, const ModelFileHeader& header,
                               algorithm::RealVector samples) {
  GraphGrainModel model;
  readGrainModel(reader, header, std::move(samples), model);
  return model;
}

} // namespace veltra::client::graphgrain
