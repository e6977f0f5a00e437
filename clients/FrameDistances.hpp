#pragma once
// The frame distances of a model in one byte per frame pair.
//
// Every entry is kept as a monotone code rounded down (DistanceCodes.hpp),
// both triangles, column-major, so that column j, the codes of frame j
// against every frame, is contiguous and a scan of one frame's neighbours is
// one linear pass. The codebook is chosen per model from a sample of its
// exact distances. A strict test `d < t` is decided from the code alone
// except for the entries that share t's code; for those, and to order
// entries of one code, `exact` gives the double bit for bit, from one of
// three sources chosen when the model is built:
//   an analysis   the band shapes (JensenShannonShapes): the pair is
//                 recomputed, O(bands) per call, 16 T stride bytes held;
//   doubles       a hand-made matrix of doubles (tests, benchmarks), kept
//                 beside its codes: 9 T^2 bytes in all;
//   floats        hand-made floats that are the exact distances themselves
//                 (large benchmark models), kept beside the codes: 5 T^2.
// The codes take T^2 bytes and the codebook 2 KB in every form.
//
// Real-time: `column`, `code`, `exact`, `threshold` and `below` allocate
// nothing, take no lock and do not throw. `exact` hands the pair function a
// scratch buffer of the object that it never writes
// (JensenShannonShapes::distance), so the const members may run on several
// threads at once (the analysis's set-up). Construction, copies and
// `roundedMatrix` belong to the non-real-time side; moves and swaps are
// constant-time and never throw.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "algorithm/DistanceCodes.hpp"
#include "algorithm/FloatDistances.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {
class ProgressStep;
}

namespace veltra::client {

class FrameDistances {
public:
  FrameDistances() = default; // no frames

  // From an analysis: the codebook from a sample of the exact distances,
  // then the codes tile by tile from the float brackets of the shapes
  // (JensenShannonBracket), the exact double wherever a bracket straddles a
  // boundary. `progress` advances by one unit per tile
  // (algorithm::codeTileCount). No T x T matrix of floats or doubles is held
  // on the way. Throws std::bad_alloc and AnalysisCancelled.
  explicit FrameDistances(algorithm::JensenShannonShapes shapes, algorithm::ProgressStep* progress = nullptr);
  // The same with the bracket that `makeBracket(const JensenShannonShapes&)`
  // returns for the kept shapes: any bracket gives the same codes.
  template <class MakeBracket>
  FrameDistances(algorithm::JensenShannonShapes shapes, MakeBracket&& makeBracket,
                 algorithm::ProgressStep* progress);
  // From exact doubles, square, symmetric and with the diagonal the model
  // uses (callers set it to 0); kept beside their codes. Not square:
  // std::invalid_argument.
  explicit FrameDistances(algorithm::RealMatrix exact);
  // From floats that are the exact distances (square, symmetric, diagonal as
  // the model uses), kept beside their codes. Not square:
  // std::invalid_argument.
  static FrameDistances ofExactFloats(algorithm::FloatMatrix exact);
  // Codes an analysis made from `shapes` with `codebook`, kept as given, the
  // exact values from the shapes (a model read back from its file, which
  // checks the codes). Codes not T x T for the shapes' T:
  // std::invalid_argument.
  static FrameDistances ofCodes(algorithm::DistanceCodebook codebook, algorithm::CodeMatrix codes,
                                algorithm::JensenShannonShapes shapes);

  FrameDistances(const FrameDistances&) = default;
  FrameDistances(FrameDistances&&) = default;
  FrameDistances& operator=(const FrameDistances&) = default;
  FrameDistances& operator=(FrameDistances&&) = default;
  // Non-real-time (models are never freed on the audio thread): the codes'
  // pages go back on the analysis threads first, most of a gigabyte at
  // five minutes.
  ~FrameDistances();

  algorithm::Index frameCount() const noexcept { return mCodes.cols(); }
  const algorithm::DistanceCodebook& codebook() const noexcept { return mCodebook; }
  const algorithm::CodeMatrix& codes() const noexcept { return mCodes; }
  const algorithm::DistanceCode* column(algorithm::Index j) const noexcept { return mCodes.col(j).data(); }
  algorithm::DistanceCode code(algorithm::Index i, algorithm::Index j) const noexcept { return mCodes(i, j); }
  // The band shapes that give the exact values (none unless built from
  // shapes): what a model file keeps besides the codes.
  const algorithm::JensenShannonShapes& shapes() const noexcept { return mShapes; }

  // The exact distance of frames i and j, 0 <= i, j < frameCount(). From
  // shapes (i, i) is exactly 0; the hand-made forms give their diagonal.
  double exact(algorithm::Index i, algorithm::Index j) const noexcept {
    switch (mSource) {
    case Source::Shapes: return mShapes.distance(i, j, mScratch.data());
    case Source::Doubles: return mExact(i, j);
    case Source::Floats: break;
    }
    return static_cast<double>(mFloats(i, j));
  }

  // The threshold t prepared for this model's codes.
  algorithm::CodeThreshold threshold(double t) const noexcept { return algorithm::CodeThreshold(mCodebook, t); }

  // d(i, j) < t, exactly: the code decides, the exact value only where it
  // cannot.
  bool below(algorithm::Index i, algorithm::Index j, const algorithm::CodeThreshold& t) const noexcept {
    return t.below(mCodes(i, j), [&] { return exact(i, j); });
  }
  bool below(algorithm::Index i, algorithm::Index j, double t) const noexcept { return below(i, j, threshold(t)); }

  // The smallest exact distance in column c over the rows i that
  // `include(i)` admits; not-a-number entries never count, and +inf is left
  // when none does. The codes find the smallest code and only the entries
  // sharing it need their exact distance; the search ends as soon as one
  // equals the code's lower end (c itself, whose distance is 0 and the lower
  // end of its code, is tried first). Non-real-time use (model set-up).
  template <class Include>
  double exactMinimum(algorithm::Index c, Include&& include) const noexcept {
    const algorithm::DistanceCode* entries = column(c);
    int smallest = algorithm::DistanceCodebook::kCodes;
    for (algorithm::Index i = 0; i < frameCount(); ++i) {
      if (entries[i] < smallest && include(i)) smallest = entries[i];
    }
    return settleMinimum(c, smallest, include);
  }

  // The same over every row, the smallest code found in vector steps.
  double exactMinimum(algorithm::Index c) const noexcept {
    const algorithm::DistanceCode* entries = column(c);
    algorithm::DistanceCode least = algorithm::DistanceCodebook::kTop;
    for (algorithm::Index i = 0; i < frameCount(); ++i) least = std::min(least, entries[i]);
    const auto every = [](algorithm::Index) { return true; };
    return settleMinimum(c, frameCount() > 0 ? least : algorithm::DistanceCodebook::kCodes, every);
  }

  // Non-real-time, for tests and tools: every exact distance rounded down to
  // a float (roundDownToFloat), T^2 exact values computed: O(T^2 bands).
  algorithm::FloatMatrix roundedMatrix() const;

  // Bytes held for the distances: the codes, the codebook and the source of
  // the exact values.
  double bytes() const noexcept;

  friend void swap(FrameDistances& a, FrameDistances& b) noexcept {
    using std::swap;
    swap(a.mSource, b.mSource);
    swap(a.mCodebook, b.mCodebook);
    a.mCodes.swap(b.mCodes);
    swap(a.mShapes, b.mShapes);
    a.mExact.swap(b.mExact);
    a.mFloats.swap(b.mFloats);
    a.mScratch.swap(b.mScratch);
  }

private:
  template <class Include>
  double settleMinimum(algorithm::Index c, int smallest, Include& include) const noexcept {
    double value = std::numeric_limits<double>::infinity();
    if (smallest >= algorithm::DistanceCodebook::kCodes) return value; // nothing admitted
    const algorithm::DistanceCode* entries = column(c);
    const double floor = mCodebook.lower(smallest);
    const auto settles = [&](algorithm::Index i) {
      const double d = exact(i, c);
      if (d < value) value = d; // NaN never counts
      return value == floor;
    };
    if (entries[c] == smallest && include(c) && settles(c)) return value;
    for (algorithm::Index i = 0; i < frameCount(); ++i) {
      if (i != c && entries[i] == smallest && include(i) && settles(i)) break;
    }
    return value;
  }

  void buildFromShapes(const void* bracket, void (*column)(const void*, algorithm::Index, algorithm::Index,
                                                           algorithm::Index, float*, float*),
                       algorithm::ProgressStep* progress);

  enum class Source : unsigned char { Floats, Doubles, Shapes };

  Source mSource = Source::Floats;
  algorithm::DistanceCodebook mCodebook{};
  algorithm::CodeMatrix mCodes{};
  algorithm::JensenShannonShapes mShapes{}; // Shapes only
  algorithm::RealMatrix mExact{};           // Doubles only
  algorithm::FloatMatrix mFloats{};         // Floats only
  mutable std::vector<double> mScratch{};   // Shapes only
};

template <class MakeBracket>
FrameDistances::FrameDistances(algorithm::JensenShannonShapes shapes, MakeBracket&& makeBracket,
                               algorithm::ProgressStep* progress)
    : mSource(Source::Shapes), mShapes(std::move(shapes)),
      mScratch(static_cast<std::size_t>(mShapes.scratchSize()), 0.0) {
  const auto bracket = makeBracket(static_cast<const algorithm::JensenShannonShapes&>(mShapes));
  using Bracket = std::decay_t<decltype(bracket)>;
  buildFromShapes(
      &bracket,
      [](const void* object, algorithm::Index j, algorithm::Index first, algorithm::Index last, float* lo,
         float* hi) { static_cast<const Bracket*>(object)->column(j, first, last, lo, hi); },
      progress);
}

} // namespace veltra::client
