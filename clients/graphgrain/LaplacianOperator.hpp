#pragma once
// The product y = (L + shift * U U^T) x that the eigen-solver asks for, with
// L symmetric sparse (lower triangle stored, column-major) and U a set of
// orthonormal vectors with disjoint supports (one per connected component
// of L's graph, each nonzero only on its component). With the shift beyond
// L's largest eigenvalue the vectors of U leave the bottom of the spectrum,
// and the smallest eigenpairs of the operator are those of L orthogonal to U.
//
// The product runs on the analysis worker threads in column chunks of about
// equal entry counts, fixed by the matrix alone. Each stored entry serves
// twice: column j's entries give y[j] (gathered within the chunk) and add
// to the rows below (scattered into the chunk's own partial vector); the
// partials are then added to y in chunk order. So y is the same bits for
// any thread count. Between chunks a cancelled analysis is seen
// (AnalysisCancelled); each product advances the progress step it is given.
//
// Cost per product: O(stored entries + chunks x T / 2). Holds one partial
// vector per chunk (at most T doubles each). Not real-time.
#include "algorithm/Parallel.hpp"
#include "algorithm/Types.hpp"

#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

class LaplacianOperator {
public:
  using Scalar = double;  // for the eigen-solver
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>;

  // Column chunks of a large matrix; every chunk but the last holds at least
  // 1 / kChunks of the entries, so there are never more than kMostPartials
  // partial vectors.
  static constexpr algorithm::Index kChunks = 128;
  static constexpr algorithm::Index kMostPartials = kChunks + 2;
  // The most the partials take for a matrix of `frames` columns.
  static double mostWorkingBytes(algorithm::Index frames);

  // `lower` (compressed) must outlive the operator. `componentOf[i]` is the
  // vector of U that frame i belongs to (0 .. vectors-1), or -1 for none;
  // `values[i]` is that vector's entry at frame i. `progress`, if given,
  // gets one unit per product.
  LaplacianOperator(const SparseMatrix& lower, std::vector<std::int32_t> componentOf, algorithm::RealVector values,
                    algorithm::Index vectors, double shift, algorithm::ProgressStep* progress = nullptr);

  algorithm::Index rows() const { return mLower.rows(); }
  algorithm::Index cols() const { return mLower.cols(); }
  // y_out = (L + shift U U^T) x_in; both hold T values and must not overlap.
  void perform_op(const double* x_in, double* y_out) const;

private:
  const SparseMatrix& mLower;
  std::vector<std::int32_t> mComponentOf;
  algorithm::RealVector mValues;
  double mShift = 0.0;
  algorithm::ProgressStep* mProgress = nullptr;
  std::vector<algorithm::Index> mChunkColumns;  // chunk c: columns [c], [c + 1]
  std::vector<algorithm::Index> mPartialAt;     // chunk c's partial: rows from its first column
  mutable std::vector<double> mPartials;
  mutable algorithm::RealVector mDots;          // U^T x, one per vector
};

} // namespace veltra::client::graphgrain
