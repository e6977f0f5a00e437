#pragma once
// The normalised Laplacian of the affinity graph of a source's frames.
//
//   affinity   W(i, j) = 1 - D(i, j) where D(i, j) < kAffinityRadius, absent
//              otherwise; every diagonal entry present and 1, so every
//              degree (row sum of W) is at least 1
//   Laplacian  L = I - Q W Q, Q = diag(1 / sqrt(degree)); eigenvalues in
//              [0, 2], one 0 per connected component
//
// Only the lower triangle of L is stored (column-major, 32-bit indices,
// diagonal first in each column); nothing dense T x T is allocated. From a
// model's FrameDistances the codes find the linked pairs (the entries that
// share the radius's code take their exact double to decide) and only those
// pairs get their exact double for the weight. Every degree is summed in the order of its row of the dense W
// (increasing column), so both entry points give the same Laplacian bit for
// bit for the same symmetric distances, whatever the thread count.
//
// Work: the lower triangle of the distances is read twice (count, then
// fill), in column chunks fixed by T alone, on the analysis worker threads;
// each chunk checks for a cancel after every column. Not real-time.
#include "algorithm/Parallel.hpp"
#include "algorithm/Types.hpp"
#include "clients/FrameDistances.hpp"

#include <Eigen/SparseCore>

#include <cstdint>

namespace veltra::client::graphgrain {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>;

inline constexpr double kAffinityRadius = 0.25;  // frames closer than this are linked

struct NormalisedLaplacian {
  SparseMatrix lower;             // lower triangle of L, diagonal included
  algorithm::RealVector degrees;  // row sums of the affinity W, each >= 1
};

// Bytes of a Laplacian of `frames` frames with `entries` stored entries
// (the diagonal included), which the builders reserve once they have counted
// the linked pairs. The matrix type has no move: hold a built one where it
// is returned (initialise from the call), or it is copied whole.
double laplacianBytes(algorithm::Index frames, algorithm::Index entries);

// Units of progress the builders below add to the step they are given.
inline algorithm::Index laplacianProgressUnits(algorithm::Index frames) { return 3 * frames; }

// From symmetric distances with a zero diagonal (only the lower triangle is
// read). Not square: std::invalid_argument.
NormalisedLaplacian normalisedLaplacian(const algorithm::RealMatrix& distances,
                                        algorithm::ProgressStep* progress = nullptr);
// The same from a model's distances. FrameDistances::exact is called from
// several threads at once: it only reads (its kernel leaves the scratch
// alone).
NormalisedLaplacian normalisedLaplacian(const FrameDistances& distances, algorithm::ProgressStep* progress = nullptr);

} // namespace veltra::client::graphgrain
