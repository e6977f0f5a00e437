/*
 * Writes an analysed model as a header and three arrays, and rebuilds a model from them. Both
 * directions go through the sections in one order: header, codebook, shapes, codes. Reading checks
 * each section as it arrives, because later ones depend on earlier ones: the band count sizes the
 * shapes, and the codebook's boundary count limits the codes. Only when all have passed are the
 * source's samples and the arrays moved into the model, and any refusal leaves by exception.
 */
#include "clients/graphplay/PlayModelFile.hpp"

#include "algorithm/PageAdvice.hpp"

#include "clients/ModelStorage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/DistanceCodes.hpp"
#include "algorithm/OverlapAddStream.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/STFT.hpp"
#include "clients/AnalysisSupport.hpp"
#include "parameters/PowerOfTwo.hpp"

namespace veltra::client::graphplay {

namespace {

using algorithm::CodeMatrix;
using algorithm::DistanceCode;
using algorithm::DistanceCodebook;

// kHeader only labels refusals; the other three also name the arrays, shared by writer and reader
// so that both sides agree.
constexpr const char* kHeader = "header";
constexpr const char* kCodebook = "codebook";
constexpr const char* kShapes = "shapes";
constexpr const char* kCodes = "codes";

// Every codebook begins with these two boundaries, so that the code of an
// exact 0 (a frame against itself) has an interval of its own and nothing
// real lies below it.
constexpr double kFirstBoundary = 0.0;
// For a floating type, min() is the smallest positive normal value, not the most negative one, so
// the interval of 0 is [0, min).
const double kSecondBoundary = std::numeric_limits<double>::min();
constexpr DistanceCode kCodeOfZero = 1;

// Recovers the finite boundaries from the codes' lower ends. Code 0 lies below the first boundary,
// so the walk starts at 1: three boundaries come back as lower(1), lower(2) and lower(3), and the
// list's length is also the highest code of a real distance.
std::vector<double> boundariesOf(const DistanceCodebook& codebook) {
  std::vector<double> boundaries;
  for (int k = 1; k < DistanceCodebook::kCodes && std::isfinite(codebook.lower(k)); ++k) {
    boundaries.push_back(codebook.lower(k));
  }
  return boundaries;
}

// Turns the header's doubles into typed analysis values. Each test is written as a negated
// acceptance, so that NaN, which fails every comparison, is refused too.
PlayAnalysis checkedAnalysis(const ModelFileHeader& header, const SpectralSettings& settings) {
  PlayAnalysis analysis;
  const double rate = header.origin.sampleRate;
  // The range test must come before the cast, since converting a double that does not fit an int
  // is undefined. A rate of 44100.7 passes and becomes 44100.
  if (!(std::isfinite(rate) && std::fabs(rate) < std::numeric_limits<int>::max())) {
    ModelFileReader::refuse(kHeader, joinText("holds an unusable sample rate (", rate, ")"));
  }
  analysis.sampleRate = static_cast<int>(rate); // truncated, as the analysis reads it
  analysis.origin = header.origin;

  const double bands = header.parameter("numBands");
  const double bins = static_cast<double>(settings.binCount());
  // The floor comparison admits whole numbers only: 40 passes, 40.5 does not. Zero bands are
  // accepted.
  if (!(bands >= 0.0 && bands <= bins && bands == std::floor(bands))) {
    ModelFileReader::refuse(kHeader, joinText("holds numBands ", bands, ", not a count from 0 to the FFT's ",
                                              settings.binCount(), " bins"));
  }
  analysis.numBands = static_cast<Index>(bands);

  const double threshold = header.parameter("threshold");
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    ModelFileReader::refuse(kHeader, joinText("holds threshold ", threshold, ", not a value from 0 to 1"));
  }
  analysis.threshold = threshold;
  return analysis;
}

DistanceCodebook readCodebook(ModelFileReader& reader) {
  const std::vector<double> boundaries = reader.readArray<double>(kCodebook, DistanceCodebook::kCodes - 1);
  // The size test comes first, so that the two elements exist when they are read.
  if (boundaries.size() < 2 || !(boundaries[0] == kFirstBoundary) || !(boundaries[1] == kSecondBoundary)) {
    ModelFileReader::refuse(kCodebook, "does not begin with the boundaries 0 and the smallest normal double");
  }
  // An infinite last boundary could still be in increasing order, but boundariesOf stops at the
  // first value that is not finite, so the count given to checkCodes would come out short.
  if (!std::all_of(boundaries.begin(), boundaries.end(), [](double b) { return std::isfinite(b); })) {
    ModelFileReader::refuse(kCodebook, "holds a boundary that is not finite");
  }
  try {
    return DistanceCodebook(boundaries);
  } catch (const std::invalid_argument&) {
    ModelFileReader::refuse(kCodebook, "holds boundaries that do not increase");
  }
}

// The shapes' rows: each band's share of its frame (NaN for a frame of
// non-finite samples), so within (0, 1], where the distance kernel's
// logarithm is at home, and the padding lanes 1, which add exactly nothing.
algorithm::JensenShannonShapes readShapes(ModelFileReader& reader, Index frames, Index bands) {
  // 40 bands stay 40, 41 become 48, and 0 stay 0.
  const Index stride = (bands + 7) / 8 * 8; // rows padded to a multiple of 8
  const auto values = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(stride);
  const std::uint64_t count = reader.beginArray<double>(kShapes, values);
  // Compared before the matrix is made, so a section of the wrong length costs no allocation.
  if (count != values) {
    ModelFileReader::refuse(kShapes, joinText("holds ", count, " values, not ", frames, " x ", stride));
  }
  algorithm::RealRowMatrix shapes(frames, stride);
  reader.readArrayInto(shapes.data(), count);
  for (Index f = 0; f < frames; ++f) {
    const double* row = shapes.row(f).data();
    for (Index b = 0; b < bands; ++b) {
      if (!(std::isnan(row[b]) || (row[b] > 0.0 && row[b] <= 1.0))) {
        ModelFileReader::refuse(kShapes, joinText("holds ", row[b], " for band ", b, " of frame ", f,
                                                  ", not a share of the frame"));
      }
    }
    // With 41 bands this looks at lanes 41 to 47; with a multiple of 8 there are none.
    for (Index b = bands; b < stride; ++b) {
      if (row[b] != 1.0) ModelFileReader::refuse(kShapes, joinText("holds padding other than 1 at frame ", f));
    }
  }
  return algorithm::JensenShannonShapes::fromShapes(bands, std::move(shapes));
}

// One pass over the codes: every code is the code of some distance the
// codebook knows (1 .. its boundary count, or the top code of not-a-number),
// and the diagonal holds the code of 0. The columns are scanned apart and
// the first faulty one reported, the same one for any thread count.
void checkCodes(const CodeMatrix& codes, Index boundaries) {
  const Index frames = codes.cols();
  // Per column: its smallest code, and its largest below the top code (the
  // top code wraps to 0 when one is added), plus one.
  std::vector<DistanceCode> lowest(static_cast<std::size_t>(frames));
  std::vector<DistanceCode> highestPlusOne(static_cast<std::size_t>(frames));
  // About 2^20 codes per chunk: 1000 frames give 1048 columns, and more than 2^20 frames give one.
  // The inner max avoids dividing by zero when there are no frames.
  const Index columnsPerChunk = std::max<Index>(1, (Index{1} << 20) / std::max<Index>(frames, 1));
  // Each chunk writes only its own columns' slots, so no lock is needed. Nothing is refused in
  // here; the serial loop afterwards does that.
  algorithm::parallelFor(frames, columnsPerChunk, [&](Index begin, Index end) {
    for (Index c = begin; c < end; ++c) {
      const DistanceCode* column = codes.col(c).data();
      DistanceCode low = DistanceCodebook::kTop;
      DistanceCode high = 0;
      for (Index i = 0; i < frames; ++i) {
        low = std::min(low, column[i]);
        // The sum is an int, and the cast back makes the top code wrap. Codes 3, 200 and 255 give
        // 4, 201 and 0, so the maximum is 201 and the largest ordinary code 200.
        high = std::max(high, static_cast<DistanceCode>(column[i] + 1));
      }
      lowest[static_cast<std::size_t>(c)] = low;
      highestPlusOne[static_cast<std::size_t>(c)] = high;
    }
  });
  for (Index c = 0; c < frames; ++c) {
    // A column of nothing but top codes gives -1 here and passes this test, but its diagonal entry
    // is then refused.
    const int high = highestPlusOne[static_cast<std::size_t>(c)] - 1;
    if (high > boundaries) {
      ModelFileReader::refuse(kCodes, joinText("holds code ", high, " in column ", c, ", beyond the codebook's ",
                                               boundaries, " boundaries"));
    }
    if (lowest[static_cast<std::size_t>(c)] < kCodeOfZero) {
      ModelFileReader::refuse(kCodes, joinText("holds a code below that of 0 in column ", c));
    }
    if (codes(c, c) != kCodeOfZero) {
      ModelFileReader::refuse(kCodes, joinText("holds code ", int{codes(c, c)}, " on the diagonal at frame ", c,
                                               ", not the code of 0"));
    }
  }
}

} // namespace

// Both state checks come before the header, so a model failing either writes nothing.
void writePlayModel(const GraphPlayModel& model, ModelFileWriter& writer) {
  if (!model.analysed()) throw ModelFileError("the model has not been analysed");
  if (!model.fromSource()) throw ModelFileError("the model was not analysed from a source");
  const PlayAnalysis& analysis = model.analysis();
  // checkedAnalysis looks these two parameters up by the same names, so a renamed one must change
  // in both places.
  writer.writeHeader(modelFileHeader(kPlayPluginName, kPlayCodeScheme, model.settings(), model.frameCount(),
                                     analysis.origin,
                                     {{"numBands", static_cast<double>(analysis.numBands)},
                                      {"threshold", analysis.threshold}}));

  const FrameDistances& distances = model.frameDistances();
  writer.writeArray(kCodebook, boundariesOf(distances.codebook()));
  const Index frames = model.frameCount();
  if (distances.shapes() == nullptr) throw ModelFileError("the model keeps no band shapes");
  const algorithm::JensenShannonShapes& shapes = *distances.shapes();
  // Whole rows go out from the first one, padding lanes included, which is why readShapes expects
  // frames x stride values. The factors are widened before multiplying so that the product is
  // formed in 64 bits.
  writer.writeArray(kShapes, shapes.shape(0),
                    static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(shapes.stride()));
  writer.writeArray(kCodes, distances.codes().data(),
                    static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(frames));
}

GraphPlayModel readPlayModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples) {
  return readPlayModel(reader, header, std::move(samples), GraphPlayModel());
}

// The model is held by value and changed only by restore at the end, so a refusal on the way hands
// back no half-filled model.
GraphPlayModel readPlayModel(ModelFileReader& reader, const ModelFileHeader& header, algorithm::RealVector samples,
                             GraphPlayModel model) {
  if (header.codeScheme != kPlayCodeScheme) {
    ModelFileReader::refuse(kHeader, joinText("keeps its distances as ", header.codeScheme, ", not as ",
                                              kPlayCodeScheme));
  }
  // Settings come first because checkedAnalysis needs their bin count, and samples must still be
  // whole here, as restore later moves them away.
  const SpectralSettings settings = playableSettings(header, samples.size());
  const PlayAnalysis analysis = checkedAnalysis(header, settings);
  const Index frames = header.frames;

  const DistanceCodebook codebook = readCodebook(reader);
  algorithm::JensenShannonShapes shapes = readShapes(reader, frames, analysis.numBands);
  // Codes of real distances count from 1, so this count is also the largest one allowed.
  const auto boundaries = static_cast<Index>(boundariesOf(codebook).size());
  const auto pairs = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(frames);
  const std::uint64_t count = reader.beginArray<DistanceCode>(kCodes, pairs);
  if (count != pairs) {
    ModelFileReader::refuse(kCodes, joinText("holds ", count, " codes, not ", frames, " x ", frames));
  }
  // Straight into the matrix the model keeps: no second copy of T^2 bytes.
  CodeMatrix codes(frames, frames);
  algorithm::adviseHugePages(codes.data(), static_cast<std::size_t>(codes.size())); // as the analysis's
  reader.readArrayInto(codes.data(), count);
  // Has to precede restore, which takes the matrix over.
  checkCodes(codes, boundaries);

  // The sections have passed their own checks by now, so what restore still rejects is reported
  // against the header. Other exceptions pass through unchanged.
  try {
    model.restore(std::move(samples), settings, analysis, codebook, std::move(codes), std::move(shapes));
  } catch (const std::invalid_argument& e) {
    ModelFileReader::refuse(kHeader, joinText("describes a model that cannot be made (", e.what(), ")"));
  }
  return model;
}

} // namespace veltra::client::graphplay
