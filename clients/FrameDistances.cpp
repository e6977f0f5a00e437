/*
 * Builds, and at the end tears down, the float matrix of distances together with whatever settles
 * its exact values. The source that mSource names has to match the members a constructor fills,
 * because `exact` picks the member to read by it. Both hand-made forms reject a matrix that is not
 * square before storing anything.
 */
#include "clients/FrameDistances.hpp"

#include <stdexcept>

#include "algorithm/PageAdvice.hpp"

namespace veltra::client {

namespace {

template <class Matrix>
void requireSquare(const Matrix& distances) {
  if (distances.rows() != distances.cols()) throw std::invalid_argument("frame distances must be a square matrix");
}

} // namespace

// mShapes is declared before mScratch, so it is already filled when the scratch size is asked of
// it.
FrameDistances::FrameDistances(algorithm::FloatMatrix rounded, algorithm::JensenShannonShapes shapes)
    : mSource(Source::Shapes), mRounded(std::move(rounded)), mShapes(std::move(shapes)),
      mScratch(static_cast<std::size_t>(mShapes.scratchSize()), 0.0) {}

FrameDistances::FrameDistances(algorithm::RealMatrix exact) : mSource(Source::Doubles) {
  requireSquare(exact);
  mRounded.resize(exact.rows(), exact.cols());
  const algorithm::Index count = exact.size();
  for (algorithm::Index k = 0; k < count; ++k) mRounded.data()[k] = algorithm::roundDownToFloat(exact.data()[k]);
  // Moved last, because the loop above still reads `exact`.
  mExact = std::move(exact);
}

FrameDistances::~FrameDistances() {
  algorithm::releasePages(mRounded.data(), static_cast<std::size_t>(mRounded.size()) * sizeof(float));
}

FrameDistances FrameDistances::ofExactFloats(algorithm::FloatMatrix exact) {
  requireSquare(exact);
  FrameDistances distances;
  distances.mRounded = std::move(exact);
  return distances;
}

} // namespace veltra::client
