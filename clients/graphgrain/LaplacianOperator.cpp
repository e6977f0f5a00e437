/*
 * Computes the symmetric matrix product from the stored lower triangle alone, then adds the shift
 * term. The constructor fixes the column chunks and packs their partial vectors into one buffer.
 * Each product then gathers and scatters per chunk, reduces the partials by row, and applies the
 * shift. The partials and dot products are mutable scratch shared by all calls, so two products
 * must not run on one object at once.
 */
#include "clients/graphgrain/LaplacianOperator.hpp"

#include <algorithm>
#include <utility>

namespace veltra::client::graphgrain {

using algorithm::Index;

namespace {
// Chunks of at least this many stored entries (a few tens of microseconds of
// one product), and about kChunks of them in a large matrix.
constexpr Index kLeastEntriesPerChunk = 1 << 15;
constexpr Index kRowsPerReductionChunk = 4096;
} // namespace

LaplacianOperator::LaplacianOperator(const SparseMatrix& lower, std::vector<std::int32_t> componentOf,
                                     algorithm::RealVector values, Index vectors, double shift,
                                     algorithm::ProgressStep* progress)
    : mLower(lower), mComponentOf(std::move(componentOf)), mValues(std::move(values)), mShift(shift),
      mProgress(progress), mDots(algorithm::RealVector::Zero(vectors)) {
  const Index T = lower.cols();
  const std::int32_t* outer = lower.outerIndexPtr();
  const Index perChunk = std::max<Index>(kLeastEntriesPerChunk, lower.nonZeros() / kChunks);
  mChunkColumns.push_back(0);
  // A chunk closes after the column that reaches the quota: 12,800,000 entries give 100,000 per
  // chunk, while 1,000,000 fall back to the floor of 32,768.
  for (Index j = 0; j < T; ++j)
    if (outer[j + 1] - outer[mChunkColumns.back()] >= perChunk) mChunkColumns.push_back(j + 1);
  if (mChunkColumns.back() < T) mChunkColumns.push_back(T);
  Index size = 0;
  for (std::size_t c = 0; c + 1 < mChunkColumns.size(); ++c) {
    mPartialAt.push_back(size);
    // Rows above a chunk's first column are never touched, so bounds 0, 4, 10 need 10 + 6 values.
    size += T - mChunkColumns[c];
  }
  mPartialAt.push_back(size);
  mPartials.assign(static_cast<std::size_t>(size), 0.0);
}

double LaplacianOperator::mostWorkingBytes(Index frames) {
  return static_cast<double>(kMostPartials) * static_cast<double>(frames) * static_cast<double>(sizeof(double));
}

void LaplacianOperator::perform_op(const double* x_in, double* y_out) const {
  const Index T = mLower.cols();
  const std::int32_t* outer = mLower.outerIndexPtr();
  const std::int32_t* rows = mLower.innerIndexPtr();
  const double* values = mLower.valuePtr();
  const Index chunks = static_cast<Index>(mChunkColumns.size()) - 1;

  algorithm::parallelFor(chunks, 1, [&](Index firstChunk, Index lastChunk) {
    for (Index c = firstChunk; c < lastChunk; ++c) {
      const Index begin = mChunkColumns[static_cast<std::size_t>(c)];
      const Index end = mChunkColumns[static_cast<std::size_t>(c) + 1];
      double* partial = mPartials.data() + mPartialAt[static_cast<std::size_t>(c)] - begin;  // indexed by row
      // The buffer still holds the previous product's sums.
      std::fill(partial + begin, partial + T, 0.0);
      for (Index j = begin; j < end; ++j) {
        const double xj = x_in[j];
        double gathered = 0.0;
        for (Index e = outer[j]; e < outer[j + 1]; ++e) {
          const Index i = rows[e];
          gathered += values[e] * x_in[i];
          // The diagonal is already in gathered; mirroring it would count it twice. Writing to
          // y_out[i] here could race with the chunk owning column i.
          if (i != j) partial[i] += values[e] * xj;
        }
        y_out[j] = gathered;
      }
    }
  });
  algorithm::parallelFor(T, kRowsPerReductionChunk, [&](Index first, Index last) {
    for (Index c = 0; c < chunks; ++c) {
      const Index begin = mChunkColumns[static_cast<std::size_t>(c)];
      const double* partial = mPartials.data() + mPartialAt[static_cast<std::size_t>(c)] - begin;
      // Splitting by rows gives each y_out[i] a single writer.
      for (Index i = std::max(first, begin); i < last; ++i) y_out[i] += partial[i];
    }
  });

  if (mDots.size() > 0) {
    mDots.setZero();
    for (Index i = 0; i < T; ++i) {
      const std::int32_t c = mComponentOf[static_cast<std::size_t>(i)];
      if (c >= 0) mDots[c] += mValues[i] * x_in[i];
    }
    // Needs every dot product complete, hence a second loop.
    for (Index i = 0; i < T; ++i) {
      const std::int32_t c = mComponentOf[static_cast<std::size_t>(i)];
      if (c >= 0) y_out[i] += mShift * mValues[i] * mDots[c];
    }
  }
  if (mProgress != nullptr) mProgress->add(1);
}

} // namespace veltra::client::graphgrain
