#pragma once
// The k-d tree in its literal form, the reference for KDTree: labelled
// points of any dimension in a DataSet under string identifiers, a tree of
// shared nodes built by sorting each list of rows on its split coordinate,
// and the visiting rules of the query written out plainly, answering with a
// DataSet of dimension 1 (identifier, distance) in ascending order.
//
// Rows with equal split coordinates are ordered by their other coordinates in
// turn and then by row, as KDTree orders them, so the two trees have the same
// shape on any set, and even among equally near points they answer alike.
#include "algorithm/DataSet.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace veltra::test {

class LiteralKDTree {
public:
  explicit LiteralKDTree(const algorithm::DataSet& set) : mDims(set.dims()) {
    if (set.size() == 0 || mDims == 0) return;
    std::vector<algorithm::Index> rows(static_cast<std::size_t>(set.size()));
    std::iota(rows.begin(), rows.end(), algorithm::Index(0));
    mRoot = build(set, rows, 0);
  }

  algorithm::DataSet nearest(const std::vector<double>& q, std::size_t k, double radius) const {
    Heap heap;
    visit(mRoot.get(), 0, q, k, radius, heap);
    std::vector<std::pair<double, const Node*>> ascending(heap.size());
    for (std::size_t i = heap.size(); i-- > 0;) {
      ascending[i] = heap.top();
      heap.pop();
    }
    algorithm::DataSet result(1);
    for (const auto& [distance, node] : ascending) result.add(node->id, &distance);
    return result;
  }

private:
  struct Node {
    std::string id;
    std::vector<double> point;
    std::shared_ptr<Node> left, right;
  };
  using Heap = std::priority_queue<std::pair<double, const Node*>>;

  std::shared_ptr<Node> build(const algorithm::DataSet& set, std::vector<algorithm::Index> rows,
                              algorithm::Index depth) const {
    if (rows.empty()) return nullptr;
    auto node = std::make_shared<Node>();
    const algorithm::Index axis = depth % mDims;
    std::sort(rows.begin(), rows.end(), [&](algorithm::Index a, algorithm::Index b) {
      for (algorithm::Index c = 0; c < mDims; ++c) {
        const algorithm::Index on = (axis + c) % mDims;
        const double u = set.row(a)(on), v = set.row(b)(on);
        if (u != v) return u < v;
      }
      return a < b;
    });
    const std::size_t m = rows.size() / 2;
    node->id = set.id(rows[m]);
    const auto row = set.row(rows[m]);
    node->point.assign(row.data(), row.data() + mDims);
    if (rows.size() > 1) {
      node->left = build(set, std::vector<algorithm::Index>(rows.begin(), rows.begin() + m), depth + 1);
      node->right = build(set, std::vector<algorithm::Index>(rows.begin() + m + 1, rows.end()), depth + 1);
    }
    return node;
  }

  void visit(const Node* node, algorithm::Index depth, const std::vector<double>& q, std::size_t k, double radius,
             Heap& heap) const {
    if (node == nullptr) return;
    double sum = 0.0;
    for (algorithm::Index c = 0; c < mDims; ++c) sum += (node->point[c] - q[c]) * (node->point[c] - q[c]);
    const double d = std::sqrt(sum);
    if (radius <= 0.0 || d < radius) {
      if (k == 0 || heap.size() < k) {
        heap.push({d, node});
      } else if (d < heap.top().first) {
        heap.pop();
        heap.push({d, node});
      }
    }
    const algorithm::Index s = depth % mDims;
    const double delta = node->point[s] - q[s];
    const Node* nearChild = delta <= 0.0 ? node->right.get() : node->left.get();
    const Node* farChild = delta <= 0.0 ? node->left.get() : node->right.get();
    visit(nearChild, depth + 1, q, k, radius, heap);
    if (k != 0 && heap.size() >= k && std::abs(delta) >= heap.top().first) return;
    visit(farChild, depth + 1, q, k, radius, heap);
  }

  algorithm::Index mDims = 0;
  std::shared_ptr<Node> mRoot;
};

} // namespace veltra::test
