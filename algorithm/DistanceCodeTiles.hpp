#pragma once
// The code matrix of an analysis, tile by tile, from float brackets of the
// distances: where both ends of an entry's bracket fall into one code
// interval the code is known, and only the entries whose bracket straddles a
// boundary take the exact double. So the codes are those of the exact
// doubles for any bracket that keeps lo <= d <= hi, however wide; a tight
// bracket only saves exact recomputations.
//
// No T x T matrix of floats or doubles is held: a tile's brackets and codes
// live on the stack (4.5 KB), the result is the one byte per pair of the
// codes. Tiles are spread over the analysis threads (parallelFor); each
// entry's code is a function of its exact value alone, so the matrix is the
// same bit for bit for any thread count. Non-real-time: allocates the
// result (std::bad_alloc), and throws AnalysisCancelled between chunks of
// tiles when the analysis is cancelled.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "algorithm/DistanceCodes.hpp"
#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

inline constexpr Index kCodeTile = 64;

// The code of a float bracket end without a data-dependent branch: a table
// over the top bits of the non-negative floats below 2 (where distances lie)
// gives the code of each bucket's smallest float, and the boundaries above
// it, rounded up to floats (for a float x, x >= b exactly when x >= the
// smallest float >= b), are counted off with three comparisons, which is
// enough wherever a bucket holds at most three boundaries; the few buckets
// that hold more, and anything outside the table, take the codebook's own
// search. Whether the upper end stays below the code's upper boundary is one
// float comparison too, against that boundary rounded up. Set-up of one
// analysis (128 KB), read-only while the tiles run.
class FloatCodeLookup {
public:
  explicit FloatCodeLookup(const DistanceCodebook& codebook)
      : mCodebook(codebook), mStart(kBuckets), mCrowded(kBuckets) {
    mUpper.fill(std::numeric_limits<float>::infinity());
    for (int c = 0; c < DistanceCodebook::kCodes; ++c) mUpper[static_cast<std::size_t>(c)] = roundUp(codebook.upper(c));
    for (std::uint32_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t bits = b << kShift;
      const std::uint32_t lastBits = bits | ((1u << kShift) - 1);
      float start = 0.0f, last = 0.0f;
      std::memcpy(&start, &bits, sizeof start);
      std::memcpy(&last, &lastBits, sizeof last);
      const DistanceCode first = codebook.code(static_cast<double>(start));
      mStart[b] = first;
      mCrowded[b] = codebook.code(static_cast<double>(last)) > first + kSteps;
    }
  }

  DistanceCode code(float x) const noexcept {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t bucket = bits >> kShift; // negative, >= 2, infinite, NaN: beyond the table
    if (bucket >= kBuckets || mCrowded[bucket]) return mCodebook.code(static_cast<double>(x));
    const int start = mStart[bucket];
    int c = start;
    for (int step = 0; step < kSteps; ++step) c += x >= mUpper[static_cast<std::size_t>(start + step)];
    return static_cast<DistanceCode>(c);
  }

  // Whether a value known to lie in [lo, hi] has the code `code(lo)`: hi
  // below that code's upper boundary (false for a NaN hi).
  bool holds(DistanceCode c, float hi) const noexcept { return hi < mUpper[c]; }

private:
  static constexpr int kShift = 14;
  static constexpr int kSteps = 3;
  static constexpr std::uint32_t kBuckets = 0x40000000u >> kShift; // the floats in [0, 2)

  // The smallest float >= x (+inf above the float range; NaN does not occur).
  static float roundUp(double x) noexcept {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (!(x <= kMax)) return std::numeric_limits<float>::infinity();
    if (x < -kMax) return -std::numeric_limits<float>::max();
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
  }

  const DistanceCodebook& mCodebook;
  std::vector<DistanceCode> mStart;
  std::vector<unsigned char> mCrowded;
  // Code c's upper boundary rounded up, +inf past the last code (so that the
  // steps may read beyond it).
  std::array<float, DistanceCodebook::kCodes + kSteps> mUpper{};
};

// The tiles (a, b), a <= b, of an n-frame code matrix: one progress unit each.
inline Index codeTileCount(Index frames) {
  const Index m = (std::max<Index>(frames, 0) + kCodeTile - 1) / kCodeTile;
  return m * (m + 1) / 2;
}

// The codes of every pair of `frames` frames, both triangles: `bracket`
// has `column(j, first, last, lo, hi)` (lo[i - first] <= d(i, j) <=
// hi[i - first] for i in [first, last)), `exact(i, j)` gives the double d
// and may be called from several threads at once. `pairCost` is the work
// of one pair in units of a 64-band pair, to size the chunks.
template <class Bracket, class Exact>
CodeMatrix codeDistanceMatrix(Index frames, const Bracket& bracket, const Exact& exact,
                              const DistanceCodebook& codebook, Index pairCost = 1,
                              ProgressStep* progress = nullptr) {
  CodeMatrix codes(frames, frames);
  if (frames < 1) return codes;
  adviseHugePages(codes.data(), static_cast<std::size_t>(codes.size()));
  DistanceCode* out = codes.data();
  const FloatCodeLookup lookup(codebook);
  const Index m = (frames + kCodeTile - 1) / kCodeTile;
  const Index tiles = m * (m + 1) / 2;
  const auto rowStart = [m](Index a) { return a * m - a * (a - 1) / 2; };
  // About a millisecond of double-kernel work per chunk.
  const Index chunk = std::max<Index>(1, 4 / std::max<Index>(pairCost, 1));
  parallelFor(tiles, chunk, [&](Index begin, Index end) {
    float lo[kCodeTile];
    float hi[kCodeTile];
    DistanceCode block[kCodeTile][kCodeTile];
    // The row of tile `begin`: the last row that starts at or before it.
    const double half = static_cast<double>(m) + 0.5;
    Index a = static_cast<Index>(half - std::sqrt(half * half - 2.0 * static_cast<double>(begin)));
    a = std::clamp<Index>(a, 0, m - 1);
    while (a > 0 && rowStart(a) > begin) --a;
    while (a + 1 < m && rowStart(a + 1) <= begin) ++a;
    Index b = a + (begin - rowStart(a));
    for (Index k = begin; k < end; ++k) {
      const Index f0 = a * kCodeTile;
      const Index f1 = std::min(frames, f0 + kCodeTile);
      const Index g0 = b * kCodeTile;
      const Index g1 = std::min(frames, g0 + kCodeTile);
      // The tile's codes, column by column, then written out twice: each
      // column of the tile into its matrix column and each row into the
      // mirror column, in runs of contiguous bytes rather than one byte per
      // matrix column.
      for (Index g = g0; g < g1; ++g) {
        // Rows f <= g of column g (all of them off the diagonal tiles).
        const Index last = std::min(f1, g + 1);
        if (last <= f0) continue;
        bracket.column(g, f0, last, lo, hi);
        DistanceCode* codesOfG = block[g - g0];
        for (Index f = f0; f < last; ++f) {
          DistanceCode c = lookup.code(lo[f - f0]);
          // A NaN end never holds a code, so NaN entries and brackets that
          // reach past the last boundary take the exact value.
          if (!lookup.holds(c, hi[f - f0])) c = codebook.code(exact(f, g));
          codesOfG[f - f0] = c;
        }
      }
      for (Index g = g0; g < g1; ++g) {
        const Index last = std::min(f1, g + 1);
        if (last > f0) std::memcpy(out + g * frames + f0, block[g - g0], static_cast<std::size_t>(last - f0));
      }
      for (Index f = f0; f < f1; ++f) {
        // Row f of the tile: columns g >= f of it.
        const Index first = std::max(g0, f);
        if (first >= g1) continue;
        DistanceCode row[kCodeTile];
        for (Index g = first; g < g1; ++g) row[g - first] = block[g - g0][f - f0];
        std::memcpy(out + f * frames + first, row, static_cast<std::size_t>(g1 - first));
      }
      if (++b == m) {
        ++a;
        b = a;
      }
    }
    if (progress != nullptr) progress->add(end - begin);
  });
  return codes;
}

} // namespace veltra::algorithm
