#include "clients/graphgrain/KMeans.hpp"

#include "algorithm/Parallel.hpp"
#include "clients/graphgrain/StandardRand.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <iostream>
#include <stdexcept>

namespace veltra::client::graphgrain {

namespace {

// Points per chunk of a pass on the analysis worker threads (fixed, so the
// sums do not depend on the thread count).
constexpr Index kPointsPerChunk = 2048;

void checkSizes(Index k, Index maxIterations) {
  if (k < 1) throw std::invalid_argument("KMeans: the number of clusters must be at least 1");
  if (maxIterations < 0) throw std::invalid_argument("KMeans: negative iteration limit");
}

// A uniform draw on [0, 1) from two values of the rand sequence (30 bits).
double uniformDraw() {
  const double high = standardRand(), low = standardRand();
  return (high * (kStandardRandMax + 1.0) + low) / ((kStandardRandMax + 1.0) * (kStandardRandMax + 1.0));
}

// Nearest of the first `count` rows of `centres` to `point` (squared
// Euclidean); strictly nearer wins, so ties go to the lowest index.
template <class Point>
std::int32_t nearestRow(const Point& point, const RealRowMatrix& centres, Index count) {
  std::int32_t best = 0;
  double bestDistance = 0.0;
  for (Index c = 0; c < count; ++c) {
    const double distance = (point - centres.row(c)).squaredNorm();
    if (c == 0 || distance < bestDistance) {
      best = static_cast<std::int32_t>(c);
      bestDistance = distance;
    }
  }
  return best;
}

} // namespace

std::vector<std::int32_t> seededStart(const KMeans::PointsView& points, Index k) {
  const Index n = points.rows();
  std::vector<std::int32_t> start(static_cast<std::size_t>(n), 0);
  if (n == 0) return start;
  RealRowMatrix seeds(k, points.cols());
  algorithm::RealVector nearest = algorithm::RealVector::Constant(n, std::numeric_limits<double>::infinity());
  Index chosen = static_cast<Index>(uniformDraw() * static_cast<double>(n));
  for (Index c = 0; c < k; ++c) {
    seeds.row(c) = points.row(chosen);
    double total = 0.0;
    for (Index p = 0; p < n; ++p) {
      nearest[p] = std::min(nearest[p], (points.row(p) - seeds.row(c)).squaredNorm());
      total += nearest[p];
    }
    if (c + 1 == k) break;
    // The next seed: point p with probability nearest[p] / total, found by
    // the running sum in point order; uniform when every point sits on a seed.
    const double u = uniformDraw();
    chosen = static_cast<Index>(u * static_cast<double>(n));
    if (total > 0.0) {
      const double target = u * total;
      double sum = 0.0;
      for (Index p = 0; p < n; ++p) {
        sum += nearest[p];
        if (nearest[p] > 0.0) chosen = p;  // the last point that can be drawn, should rounding overshoot
        if (sum > target && nearest[p] > 0.0) break;
      }
    }
  }
  for (Index p = 0; p < n; ++p) start[static_cast<std::size_t>(p)] = nearestRow(points.row(p), seeds, k);
  return start;
}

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
  train(points, k, maxIterations, seededStart(points, k));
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
  const Index chunks = (n + kPointsPerChunk - 1) / kPointsPerChunk;
  // Per chunk: the sums and counts of its points, then added in chunk order,
  // so the means are the same bits for any thread count.
  std::vector<RealRowMatrix> chunkSums(static_cast<std::size_t>(chunks), RealRowMatrix(mK, d));
  std::vector<std::vector<Index>> chunkCounts(static_cast<std::size_t>(chunks),
                                              std::vector<Index>(static_cast<std::size_t>(mK)));
  std::vector<Index> chunkChange(static_cast<std::size_t>(chunks));
  RealRowMatrix sums(mK, d);
  std::vector<Index> counts(static_cast<std::size_t>(mK));
  RealRowMatrix means(mK, d);  // contiguous copy of mMeans for the assignment step
  std::vector<std::int32_t> next(static_cast<std::size_t>(n));

  for (Index pass = 0; pass < maxIterations; ++pass) {
    // Means. Within a chunk the sums are gathered in point order.
    algorithm::parallelFor(n, kPointsPerChunk, [&](Index first, Index last) {
      const auto chunk = static_cast<std::size_t>(first / kPointsPerChunk);
      RealRowMatrix& chunkSum = chunkSums[chunk];
      std::vector<Index>& chunkCount = chunkCounts[chunk];
      chunkSum.setZero();
      std::fill(chunkCount.begin(), chunkCount.end(), 0);
      for (Index p = first; p < last; ++p) {
        const auto c = static_cast<std::size_t>(mAssignments[static_cast<std::size_t>(p)]);
        chunkSum.row(static_cast<Index>(c)) += points.row(p);
        ++chunkCount[c];
      }
    });
    sums.setZero();
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t chunk = 0; chunk < chunkSums.size(); ++chunk) {
      sums += chunkSums[chunk];
      for (std::size_t c = 0; c < counts.size(); ++c) counts[c] += chunkCounts[chunk][c];
    }
    for (Index c = 0; c < mK; ++c) {
      const auto cu = static_cast<std::size_t>(c);
      if (mEmpty[cu]) continue;
      if (counts[cu] == 0) {
        std::cout << "Warning: empty cluster" << std::endl;
        mEmpty[cu] = true;
        continue;
      }
      mMeans.row(c) = sums.row(c) / static_cast<double>(counts[cu]);
    }

    // Assignment: strictly nearer wins, so ties stay with the lowest index.
    means = mMeans;
    algorithm::parallelFor(n, kPointsPerChunk, [&](Index first, Index last) {
      Index change = 0;
      for (Index p = first; p < last; ++p) {
        const std::int32_t best = nearestRow(points.row(p), means, mK);
        next[static_cast<std::size_t>(p)] = best;
        change += std::abs(best - mAssignments[static_cast<std::size_t>(p)]);
      }
      chunkChange[static_cast<std::size_t>(first / kPointsPerChunk)] = change;
    });
    Index change = 0;
    for (Index c : chunkChange) change += c;
    if (change == 0) break;
    mAssignments.swap(next);
  }
}

} // namespace veltra::client::graphgrain
