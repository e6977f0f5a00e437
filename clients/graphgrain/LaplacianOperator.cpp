#include "clients/graphgrain/LaplacianOperator.hpp"

#include <utility>

namespace veltra::client::graphgrain {

LaplacianOperator::LaplacianOperator(const SparseMatrix& lower, std::vector<std::int32_t> componentOf,
                                     algorithm::RealVector values, algorithm::Index vectors, double shift)
    : mLower(lower), mComponentOf(std::move(componentOf)), mValues(std::move(values)), mShift(shift),
      mDots(algorithm::RealVector::Zero(vectors)) {}

void LaplacianOperator::perform_op(const double* x_in, double* y_out) const {
  const algorithm::Index T = mLower.cols();
  Eigen::Map<const algorithm::RealVector> x(x_in, T);
  Eigen::Map<algorithm::RealVector> y(y_out, T);
  y.noalias() = mLower.selfadjointView<Eigen::Lower>() * x;

  mDots.setZero();
  for (algorithm::Index i = 0; i < T; ++i) {
    const std::int32_t c = mComponentOf[static_cast<std::size_t>(i)];
    if (c >= 0) mDots[c] += mValues[i] * x[i];
  }
  for (algorithm::Index i = 0; i < T; ++i) {
    const std::int32_t c = mComponentOf[static_cast<std::size_t>(i)];
    if (c >= 0) y[i] += mShift * mValues[i] * mDots[c];
  }
}

} // namespace veltra::client::graphgrain
