#include "clients/graphgrain/NormalisedLaplacian.hpp"

#include "algorithm/Parallel.hpp"
#include "clients/MemoryReservation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace veltra::client::graphgrain {

using algorithm::Index;

namespace {

// Entries of the lower triangle per column chunk: about a millisecond of work.
constexpr double kTriangleEntriesPerChunk = 1 << 18;
constexpr Index kRowsPerDegreeChunk = 512;

// Column boundaries of chunks of about equal lower-triangle area; they depend
// on T alone.
std::vector<Index> triangleChunks(Index T) {
  const double area = 0.5 * static_cast<double>(T) * static_cast<double>(T + 1);
  const Index chunks = std::clamp<Index>(static_cast<Index>(std::ceil(area / kTriangleEntriesPerChunk)), 1,
                                         std::max<Index>(T, 1));
  std::vector<Index> bounds = {0};
  Index j = 0;
  double done = 0.0;
  for (Index c = 1; c < chunks; ++c) {
    const double target = area * static_cast<double>(c) / static_cast<double>(chunks);
    while (j < T && done < target) done += static_cast<double>(T - j++);
    if (j > bounds.back()) bounds.push_back(j);
  }
  if (bounds.back() < T) bounds.push_back(T);
  return bounds;
}

// Runs body(j) for every column j, chunk by chunk on the worker threads;
// one unit of progress per column.
template <class Body>
void forEachColumn(const std::vector<Index>& bounds, algorithm::ProgressStep* progress, Body&& body) {
  algorithm::parallelFor(static_cast<Index>(bounds.size()) - 1, 1, [&](Index first, Index last) {
    for (Index c = first; c < last; ++c) {
      const Index begin = bounds[static_cast<std::size_t>(c)], end = bounds[static_cast<std::size_t>(c) + 1];
      for (Index j = begin; j < end; ++j) {
        algorithm::throwIfCancelled();
        body(j);
      }
      if (progress != nullptr) progress->add(end - begin);
    }
  });
}

// The Laplacian from `links`, which gives for column j the rows i > j that
// are linked and their weights W(i, j) != 0, in increasing row order:
// links.count(j) and links.fill(j, rows, weights).
template <class Links>
NormalisedLaplacian build(Index T, const Links& links, algorithm::ProgressStep* progress) {
  const std::vector<Index> bounds = triangleChunks(T);

  // Pass 1: entries per column (the diagonal and the linked rows below).
  std::vector<Index> entries(static_cast<std::size_t>(T));
  forEachColumn(bounds, progress, [&](Index j) { entries[static_cast<std::size_t>(j)] = 1 + links.count(j); });
  Index total = 0;
  for (Index e : entries) total += e;
  if (total > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("too many alike frame pairs for the clustering: " + std::to_string(total));
  // How many pairs are linked shows only now: the analysis reserves the
  // matrix (a row index and a double per entry, a column start per frame)
  // before it is allocated. It is the one copy: the clustering builds it in
  // place and the solver reads it where it lies.
  reserveMoreMemory(laplacianBytes(T, total));

  NormalisedLaplacian result;
  SparseMatrix& lower = result.lower;
  lower.resize(T, T);
  lower.resizeNonZeros(total);
  std::int32_t* outer = lower.outerIndexPtr();
  std::int32_t* rows = lower.innerIndexPtr();
  double* values = lower.valuePtr();
  outer[0] = 0;
  for (Index j = 0; j < T; ++j)
    outer[j + 1] = outer[j] + static_cast<std::int32_t>(entries[static_cast<std::size_t>(j)]);

  // Pass 2: the weights of W, diagonal first.
  forEachColumn(bounds, progress, [&](Index j) {
    rows[outer[j]] = static_cast<std::int32_t>(j);
    values[outer[j]] = 1.0;
    links.fill(j, rows + outer[j] + 1, values + outer[j] + 1);
  });

  // Degrees in the order of a row of the dense W: the entries left of the
  // diagonal (rows of earlier columns, found by bisection), the diagonal,
  // then the column below it.
  const auto rowBegin = [&](Index j, Index row) {
    return std::lower_bound(rows + outer[j] + 1, rows + outer[j + 1], static_cast<std::int32_t>(row)) - rows;
  };
  result.degrees.resize(T);
  algorithm::parallelFor(T, kRowsPerDegreeChunk, [&](Index first, Index last) {
    algorithm::throwIfCancelled();
    std::vector<double> left(static_cast<std::size_t>(last - first), 0.0);
    for (Index j = 0; j < last; ++j)
      for (Index e = rowBegin(j, std::max(first, j + 1)); e < outer[j + 1] && rows[e] < last; ++e)
        left[static_cast<std::size_t>(rows[e] - first)] += values[e];
    for (Index i = first; i < last; ++i) {
      double degree = left[static_cast<std::size_t>(i - first)];
      for (Index e = outer[i]; e < outer[i + 1]; ++e) degree += values[e];
      result.degrees[i] = degree;
    }
  });

  // L = I - Q W Q in place.
  const algorithm::RealVector scale = result.degrees.cwiseSqrt().cwiseInverse();
  forEachColumn(bounds, progress, [&](Index j) {
    for (Index e = outer[j]; e < outer[j + 1]; ++e) {
      const Index i = rows[e];
      values[e] = (i == j ? 1.0 : 0.0) - scale[i] * values[e] * scale[j];
    }
  });
  return result;
}

// Linked pairs of dense doubles: d < radius.
struct DenseLinks {
  const algorithm::RealMatrix& distances;

  Index count(Index j) const {
    const double* column = distances.col(j).data();
    Index n = 0;
    for (Index i = j + 1; i < distances.rows(); ++i) n += column[i] < kAffinityRadius;
    return n;
  }
  void fill(Index j, std::int32_t* rows, double* weights) const {
    const double* column = distances.col(j).data();
    for (Index i = j + 1; i < distances.rows(); ++i)
      if (column[i] < kAffinityRadius) {
        *rows++ = static_cast<std::int32_t>(i);
        *weights++ = 1.0 - column[i];
      }
  }
};

// Linked pairs of a model's distances: the codes decide, the exact double
// where they cannot, and the weight comes from the exact double.
struct ModelLinks {
  const FrameDistances& distances;
  algorithm::CodeThreshold radius = distances.threshold(kAffinityRadius);

  Index count(Index j) const {
    const algorithm::DistanceCode* column = distances.column(j);
    Index n = 0;
    for (Index i = j + 1; i < distances.frameCount(); ++i)
      n += radius.below(column[i], [&] { return distances.exact(i, j); });
    return n;
  }
  // Each linked pair's exact distance is computed once: the one that
  // decided an entry of the radius's own code is also its weight's.
  void fill(Index j, std::int32_t* rows, double* weights) const {
    const algorithm::DistanceCode* column = distances.column(j);
    for (Index i = j + 1; i < distances.frameCount(); ++i) {
      double d = 0.0;
      bool known = false;
      const auto decide = [&] {
        known = true;
        return d = distances.exact(i, j);
      };
      if (radius.below(column[i], decide)) {
        *rows++ = static_cast<std::int32_t>(i);
        *weights++ = 1.0 - (known ? d : distances.exact(i, j));
      }
    }
  }
};

} // namespace

double laplacianBytes(Index frames, Index entries) {
  return static_cast<double>(entries) * static_cast<double>(sizeof(std::int32_t) + sizeof(double)) +
         static_cast<double>(frames + 1) * static_cast<double>(sizeof(std::int32_t));
}

NormalisedLaplacian normalisedLaplacian(const algorithm::RealMatrix& distances, algorithm::ProgressStep* progress) {
  if (distances.cols() != distances.rows())
    throw std::invalid_argument("spectral clustering: the distance matrix is not square");
  return build(distances.rows(), DenseLinks{distances}, progress);
}

NormalisedLaplacian normalisedLaplacian(const FrameDistances& distances, algorithm::ProgressStep* progress) {
  return build(distances.frameCount(), ModelLinks{distances}, progress);
}

} // namespace veltra::client::graphgrain
