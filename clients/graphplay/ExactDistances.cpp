/*
 * Sets up the two forms that carry data of their own and estimates the memory of the shapes form.
 */
#include "clients/graphplay/ExactDistances.hpp"

#include <utility>

namespace veltra::client::graphplay {

ExactDistances::ExactDistances(algorithm::RealMatrix matrix) : mForm(Form::Matrix), mMatrix(std::move(matrix)) {}

// The scratch size is read from mShapes, which is declared before mScratch and so is already
// filled; `shapes` has been moved from by then.
ExactDistances::ExactDistances(algorithm::JensenShannonShapes shapes)
    : mForm(Form::Shapes), mShapes(std::move(shapes)),
      mScratch(static_cast<std::size_t>(mShapes.scratchSize()), 0.0) {}

double ExactDistances::shapesBytes(algorithm::Index frames, algorithm::Index bands) {
  // Bands round up to a multiple of 8: 40 stays 40, 41 becomes 48.
  const double stride = static_cast<double>((bands + 7) / 8 * 8);
  return 2.0 * static_cast<double>(frames) * stride * sizeof(double);
}

} // namespace veltra::client::graphplay
