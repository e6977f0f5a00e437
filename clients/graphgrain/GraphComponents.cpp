/*
 * Splits the frames of a graph into connected components with a union-find forest held in one
 * parent array, then numbers them in a second pass over the frames. Only the positions of the
 * stored matrix entries count, not their values, so a stored zero joins two frames as well.
 * `largestFirst` lists the component numbers by size and leaves the numbering itself alone.
 */
#include "clients/graphgrain/GraphComponents.hpp"

#include <algorithm>
#include <numeric>

namespace veltra::client::graphgrain {

namespace {

// Union by lower root, with path halving: the root of a set is always its
// lowest member, which gives the numbering by lowest frame for free.
std::int32_t findRoot(std::vector<std::int32_t>& parent, std::int32_t v) {
  while (parent[static_cast<std::size_t>(v)] != v) {
    // With 3 under 2, 2 under 1 and 1 under 0, a search from 3 steps to 1 and then to 0, and
    // leaves 3 directly under 1.
    const std::int32_t grand = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(v)])];
    parent[static_cast<std::size_t>(v)] = grand;
    v = grand;
  }
  return v;
}

} // namespace

std::vector<std::int32_t> GraphComponents::largestFirst() const {
  std::vector<std::int32_t> order(sizes.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable, so components of equal size stay in order of their lowest frame: sizes 1 3
  // 1 give the order 1 0 2.
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return sizes[static_cast<std::size_t>(a)] > sizes[static_cast<std::size_t>(b)];
  });
  return order;
}

GraphComponents connectedComponents(const Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>& lower) {
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int32_t>;
  const auto T = static_cast<std::int32_t>(lower.cols());
  std::vector<std::int32_t> parent(static_cast<std::size_t>(T));
  std::iota(parent.begin(), parent.end(), 0);
  // With T = 5 and entries (3, 1) and (4, 3), frames 3 and 4 both end up under root 1, so
  // componentOf becomes 0 1 2 1 1 and sizes 1 3 1.
  for (std::int32_t j = 0; j < T; ++j)
    for (SparseMatrix::InnerIterator it(lower, j); it; ++it) {
      const std::int32_t a = findRoot(parent, static_cast<std::int32_t>(it.row()));
      const std::int32_t b = findRoot(parent, j);
      if (a == b) continue;
      parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }

  GraphComponents components;
  components.componentOf.assign(static_cast<std::size_t>(T), -1);
  for (std::int32_t v = 0; v < T; ++v) {
    const std::int32_t root = findRoot(parent, v);
    // The slot of the root doubles as the store of the component's number for its later members.
    std::int32_t& number = components.componentOf[static_cast<std::size_t>(root)];
    if (number < 0) {  // the root is the lowest member, so it is met first
      number = static_cast<std::int32_t>(components.sizes.size());
      components.sizes.push_back(0);
    }
    components.componentOf[static_cast<std::size_t>(v)] = number;
    ++components.sizes[static_cast<std::size_t>(number)];
  }
  return components;
}

} // namespace veltra::client::graphgrain
