#include "clients/graphgrain/KMeans.hpp"

#include "clients/graphgrain/StandardRand.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace veltra::client::graphgrain {

namespace {

void checkSizes(Index k, Index maxIterations) {
  if (k < 1) throw std::invalid_argument("KMeans: the number of clusters must be at least 1");
  if (maxIterations < 0) throw std::invalid_argument("KMeans: negative iteration limit");
}

// Cluster of a start draw r: the nearest integer to (k - 1) * r / 32767, with
// the arithmetic in single precision.
std::int32_t startCluster(int r, Index k) {
  const float unit = ((2.0f * static_cast<float>(r) / static_cast<float>(kStandardRandMax)) - 1.0f) * 0.5f + 0.5f;
  const float x = static_cast<float>(k - 1) * unit;
  const long nearest = std::lround(x);
  return static_cast<std::int32_t>(nearest < 0 ? 0 : (nearest > k - 1 ? k - 1 : nearest));
}

} // namespace

void KMeans::reset() {
  mK = 0;
  mDims = 0;
  mMeans.resize(0, 0);
  mEmpty.clear();
  mAssignments.clear();
  mTrained = false;
}

void KMeans::train(const algorithm::DataSet& points, Index k, Index maxIterations) {
  train(points.points(), k, maxIterations);
}

void KMeans::train(const PointsView& points, Index k, Index maxIterations) {
  checkSizes(k, maxIterations);
  std::vector<std::int32_t> start(static_cast<std::size_t>(points.rows()));
  for (std::int32_t& a : start) a = startCluster(standardRand(), k);
  train(points, k, maxIterations, start);
}

void KMeans::train(const PointsView& points, Index k, Index maxIterations,
                   const std::vector<std::int32_t>& startAssignments) {
  checkSizes(k, maxIterations);
  if (static_cast<Index>(startAssignments.size()) != points.rows())
    throw std::invalid_argument("KMeans: one start assignment per point is needed");
  for (std::int32_t a : startAssignments)
    if (a < 0 || a >= k) throw std::invalid_argument("KMeans: start assignment out of range");

  mTrained = false;
  mK = k;
  mDims = points.cols();
  mMeans.setZero(k, mDims);
  mEmpty.assign(static_cast<std::size_t>(k), false);
  mAssignments = startAssignments;
  run(points, maxIterations);
  mTrained = true;
}

void KMeans::run(const PointsView& points, Index maxIterations) {
  const Index n = points.rows();
  const Index d = mDims;
  RealRowMatrix sums(mK, d);
  std::vector<Index> counts(static_cast<std::size_t>(mK));
  RealRowMatrix means(mK, d);  // contiguous copy of mMeans for the assignment step
  std::vector<std::int32_t> next(static_cast<std::size_t>(n));

  for (Index pass = 0; pass < maxIterations; ++pass) {
    // Means. Sums are gathered in point order, as a per-cluster collection would.
    sums.setZero();
    std::fill(counts.begin(), counts.end(), 0);
    for (Index p = 0; p < n; ++p) {
      const auto c = static_cast<std::size_t>(mAssignments[static_cast<std::size_t>(p)]);
      sums.row(static_cast<Index>(c)) += points.row(p);
      ++counts[c];
    }
    for (Index c = 0; c < mK; ++c) {
      const auto cu = static_cast<std::size_t>(c);
      if (mEmpty[cu]) continue;
      if (counts[cu] == 0) {
        std::cout << "Warning: empty cluster" << std::endl;
        mEmpty[cu] = true;
        break;
      }
      mMeans.row(c) = sums.row(c) / static_cast<double>(counts[cu]);
    }

    // Assignment: strictly nearer wins, so ties stay with the lowest index.
    means = mMeans;
    Index change = 0;
    for (Index p = 0; p < n; ++p) {
      std::int32_t best = 0;
      double bestDistance = 0.0;
      for (Index c = 0; c < mK; ++c) {
        const double distance = std::sqrt((points.row(p) - means.row(c)).squaredNorm());
        if (c == 0 || distance < bestDistance) {
          best = static_cast<std::int32_t>(c);
          bestDistance = distance;
        }
      }
      next[static_cast<std::size_t>(p)] = best;
      change += std::abs(best - mAssignments[static_cast<std::size_t>(p)]);
    }
    if (change == 0) break;
    mAssignments.swap(next);
  }
}

} // namespace veltra::client::graphgrain
