#pragma once
// The connected components of a graph given by the pattern of a symmetric
// sparse matrix of which only the lower triangle is stored (diagonal
// included or not). Union-find over the stored entries: O(entries + frames),
// a few bytes per frame.
//
// Components are numbered 0, 1, ... in the order of their lowest frame, so
// the numbering depends on the pattern alone.
//
// Not real-time (allocates).
#include "algorithm/Types.hpp"

#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace veltra::client::graphgrain {

struct GraphComponents {
  std::vector<std::int32_t> componentOf;  // per frame
  std::vector<algorithm::Index> sizes;    // frames per component

  algorithm::Index count() const { return static_cast<algorithm::Index>(sizes.size()); }
  // Component numbers from the largest to the smallest; equal sizes keep the
  // order of their lowest frame.
  std::vector<std::int32_t> largestFirst() const;
};

GraphComponents connectedComponents(const Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>& lower);

} // namespace veltra::client::graphgrain
