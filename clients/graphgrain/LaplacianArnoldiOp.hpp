#pragma once
// How the eigen-solver's Lanczos steps see a LaplacianOperator: as Spectra's
// own operation for the standard problem, except that V^T f, the
// re-orthogonalisation against the whole T x ncv basis that every step
// makes once or twice, runs on the analysis worker threads, one column's dot
// product per unit of work (so each entry is the same bits for any thread
// count). Include before the solver is instantiated for LaplacianOperator.
#include "algorithm/Parallel.hpp"
#include "clients/graphgrain/LaplacianOperator.hpp"

#include <Spectra/MatOp/internal/ArnoldiOp.h>

namespace Spectra {

template <>
class ArnoldiOp<double, veltra::client::graphgrain::LaplacianOperator, IdentityBOp> {
public:
  using Operation = veltra::client::graphgrain::LaplacianOperator;
  using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1>;

  ArnoldiOp(const Operation& op, const IdentityBOp& /*Bop*/) : m_op(op) {}

  Eigen::Index rows() const { return m_op.rows(); }

  template <typename Arg1, typename Arg2>
  double inner_product(const Arg1& x, const Arg2& y) const {
    return x.dot(y);
  }

  template <typename Arg1, typename Arg2>
  void trans_product(const Arg1& x, const Arg2& y, Eigen::Ref<Vector> res) const {
    veltra::algorithm::parallelFor(x.cols(), kColumnsPerChunk, [&](Eigen::Index first, Eigen::Index last) {
      for (Eigen::Index c = first; c < last; ++c) res[c] = x.col(c).dot(y);
    });
  }

  template <typename Arg>
  double norm(const Arg& x) const {
    return x.norm();
  }

  void perform_op(const double* x_in, double* y_out) const { m_op.perform_op(x_in, y_out); }

private:
  static constexpr Eigen::Index kColumnsPerChunk = 4;
  const Operation& m_op;
};

} // namespace Spectra
