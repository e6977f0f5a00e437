#pragma once
// Shared numeric vocabulary of the signal-processing code.
#include <Eigen/Core>
#include <complex>
#include <cstdint>

namespace veltra::algorithm {

using Index = std::int64_t;

using RealVector = Eigen::VectorXd;
// Column-major: column c of a symmetric T x T matrix is contiguous (and equals row c).
using RealMatrix = Eigen::MatrixXd;
// Row-major: one frame per row, contiguous.
using RealRowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ComplexRowMatrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ComplexRowVector = Eigen::Matrix<std::complex<double>, 1, Eigen::Dynamic>;

// A possibly strided read-only view of samples, such as one channel of a buffer.
using ConstRealView = Eigen::Map<const RealVector, 0, Eigen::InnerStride<>>;

// Floor used before logarithms and divisions throughout the numeric code (2^-52).
inline constexpr double kEpsilon = 2.220446049250313e-16;

} // namespace veltra::algorithm
