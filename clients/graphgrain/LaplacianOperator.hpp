#pragma once
// The product y = (L + shift * U U^T) x that the eigen-solver asks for, with
// L symmetric sparse (lower triangle stored) and U a set of orthonormal
// vectors with disjoint supports (one per connected component of L's
// graph, each nonzero only on its component). With the shift beyond L's
// largest eigenvalue the vectors of U leave the bottom of the spectrum, and
// the smallest eigenpairs of the operator are those of L orthogonal to U.
//
// Cost per product: O(stored entries + T). Not real-time.
#include "algorithm/Types.hpp"

#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

class LaplacianOperator {
public:
  using Scalar = double;  // for the eigen-solver
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>;

  // `lower` must outlive the operator. `componentOf[i]` is the vector of U
  // that frame i belongs to (0 .. vectors-1), or -1 for none; `values[i]` is
  // that vector's entry at frame i.
  LaplacianOperator(const SparseMatrix& lower, std::vector<std::int32_t> componentOf, algorithm::RealVector values,
                    algorithm::Index vectors, double shift);

  algorithm::Index rows() const { return mLower.rows(); }
  algorithm::Index cols() const { return mLower.cols(); }
  // y_out = (L + shift U U^T) x_in; both hold T values and must not overlap.
  void perform_op(const double* x_in, double* y_out) const;

private:
  const SparseMatrix& mLower;
  std::vector<std::int32_t> mComponentOf;
  algorithm::RealVector mValues;
  double mShift = 0.0;
  mutable algorithm::RealVector mDots;  // U^T x, one per vector
};

} // namespace veltra::client::graphgrain
