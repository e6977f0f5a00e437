/*
 * Turns frame distances into a codebook and one-byte codes, and keeps the source of the exact
 * values beside them. The building paths first sample exact distances to choose the codebook, then
 * code the matrix from float brackets plus an exact function for single pairs. `ofCodes` skips
 * both steps and adopts what it is given. The source has to be in place before `exact` is called,
 * so the shapes are moved in before coding, while hand-made matrices are coded first and moved in
 * afterwards.
 */
#include "clients/FrameDistances.hpp"

#include <stdexcept>

#include "algorithm/DistanceCodeTiles.hpp"
#include "algorithm/JensenShannonBracket.hpp"
#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"

namespace veltra::client {

namespace {

template <class Matrix>
void requireSquare(const Matrix& distances) {
  if (distances.rows() != distances.cols()) throw std::invalid_argument("frame distances must be a square matrix");
}

// The codebook from the exact distances of the sample pairs; each pair is
// computed on its own, so the sample is the same for any thread count.
template <class Exact>
algorithm::DistanceCodebook sampledCodebook(algorithm::Index frames, const Exact& exact, algorithm::Index pairCost) {
  const std::vector<std::pair<algorithm::Index, algorithm::Index>> pairs = algorithm::codebookSamplePairs(frames);
  std::vector<double> sample(pairs.size());
  // Dearer pairs make smaller chunks: cost 1 gives 4096 pairs, cost 4 gives 1024, and the outer
  // `max` keeps at least one pair.
  const algorithm::Index chunk = std::max<algorithm::Index>(1, 4096 / std::max<algorithm::Index>(pairCost, 1));
  algorithm::parallelFor(static_cast<algorithm::Index>(pairs.size()), chunk,
                         [&](algorithm::Index begin, algorithm::Index end) {
                           for (algorithm::Index s = begin; s < end; ++s) {
                             const auto& pair = pairs[static_cast<std::size_t>(s)];
                             sample[static_cast<std::size_t>(s)] = exact(pair.first, pair.second);
                           }
                         });
  return algorithm::codebookFromSample(std::move(sample));
}

// Codes straight from exact values that are all at hand: a bracket of width
// zero.
template <class Matrix>
struct ExactBracket {
  const Matrix& exact;
  void column(algorithm::Index j, algorithm::Index first, algorithm::Index last, float* lo, float* hi) const {
    for (algorithm::Index i = first; i < last; ++i) {
      const double d = static_cast<double>(exact(i, j));
      lo[i - first] = algorithm::roundDownToFloat(d);
      // Rounding the negated value down and negating again rounds up, so lo <= d <= hi. For d =
      // 0.1 these are the two floats on either side of it; a value that a float holds exactly
      // gives lo == hi.
      hi[i - first] = -algorithm::roundDownToFloat(-d);
    }
  }
};

// Writes `codebook` before coding with it; the two belong together and must be stored as a pair.
// Cost 1 stands for a plain matrix read.
template <class Matrix>
algorithm::CodeMatrix codesOf(const Matrix& exact, algorithm::DistanceCodebook& codebook) {
  const algorithm::Index frames = exact.rows();
  const auto value = [&](algorithm::Index i, algorithm::Index j) { return static_cast<double>(exact(i, j)); };
  codebook = sampledCodebook(frames, value, 1);
  return algorithm::codeDistanceMatrix(frames, ExactBracket<Matrix>{exact}, value, codebook);
}

// A pair of shapes' work in units of a 64-band pair.
algorithm::Index pairCostOf(const algorithm::JensenShannonShapes& shapes) {
  // Whole division: a stride of 128 costs 2, and a stride of 32 would give 0 and is raised to 1.
  return std::max<algorithm::Index>(1, shapes.stride() / 64);
}

} // namespace

FrameDistances::FrameDistances(algorithm::JensenShannonShapes shapes, algorithm::ProgressStep* progress)
    : FrameDistances(
          std::move(shapes),
          [](const algorithm::JensenShannonShapes& kept) { return algorithm::JensenShannonBracket(kept); },
          progress) {}

// The bracket's type is erased to a pointer and a plain function, so the coding is written once
// here for whatever bracket the constructor template makes. The bracket is a local of that
// constructor, so the pointer must not be kept after this call.
void FrameDistances::buildFromShapes(const void* bracket,
                                     void (*column)(const void*, algorithm::Index, algorithm::Index,
                                                    algorithm::Index, float*, float*),
                                     algorithm::ProgressStep* progress) {
  struct Adapter {
    const void* bracket;
    void (*fill)(const void*, algorithm::Index, algorithm::Index, algorithm::Index, float*, float*);
    void column(algorithm::Index j, algorithm::Index first, algorithm::Index last, float* lo, float* hi) const {
      fill(bracket, j, first, last, lo, hi);
    }
  };
  const algorithm::Index frames = mShapes.frameCount();
  // The pair kernel works in its own stack and never writes the scratch, so
  // every thread may pass the same one.
  const auto exactPair = [this](algorithm::Index i, algorithm::Index j) { return exact(i, j); };
  const algorithm::Index cost = pairCostOf(mShapes);
  mCodebook = sampledCodebook(frames, exactPair, cost);
  mCodes = algorithm::codeDistanceMatrix(frames, Adapter{bracket, column}, exactPair, mCodebook, cost, progress);
}

FrameDistances::FrameDistances(algorithm::RealMatrix exact) : mSource(Source::Doubles) {
  requireSquare(exact);
  // Coded before the move below, which takes the values out of `exact`.
  mCodes = codesOf(exact, mCodebook);
  mExact = std::move(exact);
}

FrameDistances FrameDistances::ofExactFloats(algorithm::FloatMatrix exact) {
  requireSquare(exact);
  // A default object already has `Source::Floats`, so the source needs no setting here.
  FrameDistances distances;
  distances.mCodes = codesOf(exact, distances.mCodebook);
  distances.mFloats = std::move(exact);
  return distances;
}

FrameDistances FrameDistances::ofCodes(algorithm::DistanceCodebook codebook, algorithm::CodeMatrix codes,
                                       algorithm::JensenShannonShapes shapes) {
  // Only the dimensions are checked; that the codes fit the codebook and the shapes is up to the
  // caller.
  if (codes.rows() != shapes.frameCount() || codes.cols() != shapes.frameCount()) {
    throw std::invalid_argument("distance codes must be T x T for the T frames of the shapes");
  }
  FrameDistances distances;
  distances.mSource = Source::Shapes;
  distances.mCodebook = codebook;
  distances.mCodes = std::move(codes);
  distances.mShapes = std::move(shapes);
  // Sized from the member, since the parameter has been moved from by now.
  distances.mScratch.assign(static_cast<std::size_t>(distances.mShapes.scratchSize()), 0.0);
  return distances;
}

FrameDistances::~FrameDistances() {
  // Codes take one byte each, so their count is the byte count. The matrices free their memory
  // after this body, when the members are destroyed.
  algorithm::releasePages(mCodes.data(), static_cast<std::size_t>(mCodes.size()));
  algorithm::releasePages(mFloats.data(), static_cast<std::size_t>(mFloats.size()) * sizeof(float));
}

algorithm::FloatMatrix FrameDistances::roundedMatrix() const {
  const algorithm::Index frames = frameCount();
  algorithm::FloatMatrix rounded(frames, frames);
  // Both triangles are computed, entry by entry, without relying on symmetry.
  for (algorithm::Index j = 0; j < frames; ++j)
    for (algorithm::Index i = 0; i < frames; ++i) rounded(i, j) = algorithm::roundDownToFloat(exact(i, j));
  return rounded;
}

double FrameDistances::bytes() const noexcept {
  const double scratch = static_cast<double>(mScratch.size()) * sizeof(double);
  // Two doubles per frame and stride step: 5168 frames at stride 64 take 5292032 bytes. Sources
  // not in use are empty and add nothing, so `mSource` need not be consulted.
  const double shapes = 2.0 * static_cast<double>(mShapes.frameCount()) * static_cast<double>(mShapes.stride()) *
                        sizeof(double);
  return static_cast<double>(mCodes.size()) + sizeof(mCodebook) + shapes + scratch +
         static_cast<double>(mExact.size()) * sizeof(double) + static_cast<double>(mFloats.size()) * sizeof(float);
}

} // namespace veltra::client
