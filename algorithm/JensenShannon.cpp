#include "algorithm/JensenShannon.hpp"

#include "algorithm/PageAdvice.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/KernelSets.hpp"
#include "algorithm/LogCoefficients.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

// Each kernel is an always-inline body, instantiated once per instruction
// set (KernelSets.hpp); contraction is off, so the sets agree bit for bit.

namespace veltra::algorithm {

namespace {

using kernelsets::Avx2Fma;
using kernelsets::Baseline;

typedef double Lanes __attribute__((vector_size(32)));
typedef long long LaneBits __attribute__((vector_size(32)));
typedef unsigned long long LaneUnsignedBits __attribute__((vector_size(32)));
constexpr Index kLanes = 4;
constexpr Index kRowAlign = 2 * kLanes; // two accumulators per pass

inline __attribute__((always_inline)) void load(const double* from, Lanes& to) { std::memcpy(&to, from, sizeof to); }

// Natural logarithm of four positive, normal, finite doubles, to within an
// ulp or so (the reduction and polynomial of the classic fdlibm log): x =
// 2^k (1 + f) with sqrt(2)/2 <= 1 + f < sqrt(2), s = f / (2 + f), and
// log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)). log(1) is exactly 0. Other
// inputs (0, subnormals, infinities, NaN, negatives) give garbage: callers
// make sure such values cannot matter.
//
// It comes in two steps so that a loop can take the first step for a whole
// row before the second: the dependency chain of one logarithm (about 75
// cycles) is so long that, taken in one go, the chains of a few values fill
// the processor's window while the arithmetic units idle. Split, each pass
// has short chains and many independent lanes (measured: about 15 % fewer
// cycles per logarithm). The split does not change a single operation.
// First step: x = 2^k (1 + f) and s = f / (2 + f).
inline __attribute__((always_inline)) void reduceForLog(const Lanes& x, Lanes& f, Lanes& s, Lanes& k) {
  constexpr long long mantissaMask = 0x000FFFFFFFFFFFFFLL;
  constexpr long long exponentOfOne = 0x3FF0000000000000LL;
  constexpr long long bitsOfSqrt2 = 0x3FF6A09E667F3BCDLL;
  constexpr long long oneExponentStep = 0x0010000000000000LL;
  // 2^52 as bits; or-ing a small integer into its mantissa gives 2^52 + n.
  constexpr long long bitsOfTwoTo52 = 0x4330000000000000LL;
  constexpr double twoTo52PlusBias = 4503599627370496.0 + 1023.0;

  LaneBits bits;
  std::memcpy(&bits, &x, sizeof bits);
  // The sign bit is clear, so a logical shift (one instruction) suffices.
  LaneBits biasedExponent = (LaneBits)((LaneUnsignedBits)bits >> 52);
  LaneBits mantissa = (bits & mantissaMask) | exponentOfOne;
  const LaneBits halve = mantissa > bitsOfSqrt2; // all ones where 1 + f would reach sqrt(2)
  mantissa -= halve & oneExponentStep;
  biasedExponent -= halve;
  Lanes m;
  std::memcpy(&m, &mantissa, sizeof m);
  const LaneBits exponentBits = biasedExponent | bitsOfTwoTo52;
  std::memcpy(&k, &exponentBits, sizeof k);
  k -= twoTo52PlusBias;

  f = m - 1.0;
  s = f / (2.0 + f);
}

// The second step: log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)), plus k ln 2.
// Unlike fdlibm, k ln2Lo - f^2/2 is formed on its own, off the critical path
// (one rounding of two small terms: no loss of accuracy measurable against
// std::log; about 5 % faster overall).
inline __attribute__((always_inline)) void finishLog(const Lanes& f, const Lanes& s, const Lanes& k, Lanes& result) {
  using namespace logcoefficients;
  const Lanes z = s * s;
  const Lanes w = z * z;
  const Lanes t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const Lanes t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const Lanes r = t2 + t1;
  const Lanes hfsq = 0.5 * f * f;
  const Lanes e = k * kLn2Lo - hfsq;
  result = ((s * (hfsq + r) + e) + f) + k * kLn2Hi;
}

constexpr Index kChunk = 64; // values per round of the two steps; a multiple of kRowAlign

// lm[i] = ln((p[i] + q[i]) / 2) for `count` (a multiple of kLanes) values; lm
// may be p or q. Every logarithm of the kernels comes from here: the rows'
// own (q = p, for which the mixture is p exactly) as well as the mixtures'.
// It is out of line so that both run the very same instructions: under FMA
// contraction the same expression could otherwise round differently in
// different callers, and two equal rows would then no longer give exactly 0.
// Each lane is computed on its own, so a value's logarithm does not depend
// on its neighbours or on `count`. Runs the two steps of the logarithm in
// rounds of kChunk values (see reduceForLog), their intermediate values in
// a small buffer on the stack.
inline __attribute__((always_inline)) void mixtureLogsBody(const double* p, const double* q, double* lm,
                                                           Index count) noexcept {
  alignas(32) double fs[kChunk];
  alignas(32) double ss[kChunk];
  alignas(32) double ks[kChunk];
  for (Index c0 = 0; c0 < count; c0 += kChunk) {
    const Index n = std::min(kChunk, count - c0);
    for (Index i = 0; i < n; i += kLanes) {
      Lanes a, b, f, s, k;
      load(p + c0 + i, a);
      load(q + c0 + i, b);
      reduceForLog(0.5 * (a + b), f, s, k);
      std::memcpy(fs + i, &f, sizeof f);
      std::memcpy(ss + i, &s, sizeof s);
      std::memcpy(ks + i, &k, sizeof k);
    }
    for (Index i = 0; i < n; i += kLanes) {
      Lanes f, s, k, result;
      load(fs + i, f);
      load(ss + i, s);
      load(ks + i, k);
      finishLog(f, s, k, result);
      std::memcpy(lm + c0 + i, &result, sizeof result);
    }
  }
}

template <class Set> void mixtureLogsOf(const double* p, const double* q, double* lm, Index count) noexcept;
template <> [[gnu::noinline]] void mixtureLogsOf<Baseline>(const double* p, const double* q, double* lm, Index count) noexcept {
  mixtureLogsBody(p, q, lm, count);
}
#if VELTRA_KERNEL_DISPATCH
template <>
[[gnu::noinline]] VELTRA_WIDE_TARGET void mixtureLogsOf<Avx2Fma>(const double* p, const double* q, double* lm,
                                                                 Index count) noexcept {
  mixtureLogsBody(p, q, lm, count);
}
#endif

// Rounding can leave the divergence of nearly equal shapes a hair below 0;
// that is 0, while a NaN (from non-finite input) stays NaN.
inline double distanceOfDivergenceSum(double sum) { return std::sqrt(sum < 0.0 ? 0.0 : 0.5 * sum); }

// The distance of one pair from the shapes p, q and their logarithms lp, lq,
// `stride` values each: per round of kChunk values, ln m of the mixture m =
// (p + q) / 2, then the sum of p (ln p - ln m) + q (ln q - ln m). Kept in
// separate passes rather than fused into one (everything in registers,
// measured some 20 % slower) for the reason given at reduceForLog. About
// 2 KB of stack, no other memory. The one
// place where a pair is computed: the matrix kernels and the single pair
// both call this very function (out of line, so that no caller's context
// can change its code, contractions included), which is what makes them
// agree bit for bit.
template <class Set>
inline __attribute__((always_inline)) double distanceOfRowsBody(const double* p, const double* lp, const double* q,
                                                                const double* lq, Index stride) noexcept {
  alignas(32) double lms[kChunk];
  Lanes acc0 = {0.0, 0.0, 0.0, 0.0};
  Lanes acc1 = {0.0, 0.0, 0.0, 0.0};
  for (Index c0 = 0; c0 < stride; c0 += kChunk) {
    const Index count = std::min(kChunk, stride - c0);
    mixtureLogsOf<Set>(p + c0, q + c0, lms, count);
    for (Index i = 0; i < count; i += kRowAlign) {
      Lanes lm0, lm1, a0, a1, b0, b1, la0, la1, lb0, lb1;
      load(lms + i, lm0);
      load(lms + i + kLanes, lm1);
      load(p + c0 + i, a0);
      load(p + c0 + i + kLanes, a1);
      load(q + c0 + i, b0);
      load(q + c0 + i + kLanes, b1);
      load(lp + c0 + i, la0);
      load(lp + c0 + i + kLanes, la1);
      load(lq + c0 + i, lb0);
      load(lq + c0 + i + kLanes, lb1);
      acc0 += a0 * (la0 - lm0) + b0 * (lb0 - lm0);
      acc1 += a1 * (la1 - lm1) + b1 * (lb1 - lm1);
    }
  }
  const Lanes acc = acc0 + acc1;
  return distanceOfDivergenceSum((acc[0] + acc[1]) + (acc[2] + acc[3]));
}

template <class Set>
double distanceOfRows(const double* p, const double* lp, const double* q, const double* lq, Index stride) noexcept;
template <>
[[gnu::noinline]] double distanceOfRows<Baseline>(const double* p, const double* lp, const double* q, const double* lq,
                                                  Index stride) noexcept {
  return distanceOfRowsBody<Baseline>(p, lp, q, lq, stride);
}
#if VELTRA_KERNEL_DISPATCH
template <>
[[gnu::noinline]] VELTRA_WIDE_TARGET double distanceOfRows<Avx2Fma>(const double* p, const double* lp, const double* q,
                                                                    const double* lq, Index stride) noexcept {
  return distanceOfRowsBody<Avx2Fma>(p, lp, q, lq, stride);
}
#endif

// Pairs are taken in square tiles so that both rows of a pair come from
// cache: tile (a, b), a <= b, holds the pairs f <= g with f in rows
// [a tile, (a + 1) tile) and g in [b tile, (b + 1) tile).
constexpr Index kTile = 32;

// Distances of every pair f <= g in tile (a, b) of the n prepared rows, each
// unordered pair computed once and written to both (f, g) and (g, f) of a
// column-major matrix with leading dimension ld: into D when it is not null,
// else rounded down into Df. Tiles write disjoint entries, so any number
// may be computed at once.
template <class Set>
inline __attribute__((always_inline)) void distancesOfTileBody(const double* shapes, const double* logs, Index n,
                                                               Index stride, double* D, float* Df, Index ld, Index a,
                                                               Index b) noexcept {
  const Index f0 = a * kTile;
  const Index f1 = std::min(n, f0 + kTile);
  const Index g0 = b * kTile;
  const Index g1 = std::min(n, g0 + kTile);
  for (Index f = f0; f < f1; ++f) {
    const double* pf = shapes + f * stride;
    const double* lf = logs + f * stride;
    for (Index g = std::max(g0, f); g < g1; ++g) {
      const double value = distanceOfRows<Set>(pf, lf, shapes + g * stride, logs + g * stride, stride);
      if (D != nullptr) {
        D[f * ld + g] = value;
        D[g * ld + f] = value;
      } else {
        const float rounded = g == f ? 0.0f : roundDownToFloat(value);
        Df[f * ld + g] = rounded;
        Df[g * ld + f] = rounded;
      }
    }
  }
}

template <class Set>
void distancesOfTile(const double* shapes, const double* logs, Index n, Index stride, double* D, float* Df, Index ld,
                     Index a, Index b) noexcept;
template <>
void distancesOfTile<Baseline>(const double* shapes, const double* logs, Index n, Index stride, double* D, float* Df,
                               Index ld, Index a, Index b) noexcept {
  distancesOfTileBody<Baseline>(shapes, logs, n, stride, D, Df, ld, a, b);
}
#if VELTRA_KERNEL_DISPATCH
template <>
VELTRA_WIDE_TARGET void distancesOfTile<Avx2Fma>(const double* shapes, const double* logs, Index n, Index stride,
                                                 double* D, float* Df, Index ld, Index a, Index b) noexcept {
  distancesOfTileBody<Avx2Fma>(shapes, logs, n, stride, D, Df, ld, a, b);
}
#endif

// The entry points' choice of instantiation (KernelSets.hpp).
void mixtureLogs(const double* p, const double* q, double* lm, Index count) noexcept {
#if VELTRA_KERNEL_DISPATCH
  if (kernelSet() == KernelSet::avx2Fma) return mixtureLogsOf<Avx2Fma>(p, q, lm, count);
#endif
  mixtureLogsOf<Baseline>(p, q, lm, count);
}

double distanceOfPair(const double* p, const double* lp, const double* q, const double* lq, Index stride) noexcept {
#if VELTRA_KERNEL_DISPATCH
  if (kernelSet() == KernelSet::avx2Fma) return distanceOfRows<Avx2Fma>(p, lp, q, lq, stride);
#endif
  return distanceOfRows<Baseline>(p, lp, q, lq, stride);
}

using TileKernel = void (*)(const double*, const double*, Index, Index, double*, float*, Index, Index, Index) noexcept;
TileKernel tileKernel() noexcept {
#if VELTRA_KERNEL_DISPATCH
  if (kernelSet() == KernelSet::avx2Fma) return &distancesOfTile<Avx2Fma>;
#endif
  return &distancesOfTile<Baseline>;
}

// Every tile (a, b), a <= b < m, numbered row by row: row a starts at
// a m - a (a - 1) / 2. Chunks of the numbering are spread over the worker
// threads; each pair is computed once, wherever it runs, so the matrix is
// the same bit for bit for any thread count.
void distancesOfAllPairs(const JensenShannonShapes& prepared, double* D, float* Df, ProgressStep* progress) {
  const Index n = prepared.frameCount();
  if (n < 1) return;
  const double* shapes = prepared.shape(0);
  const double* logs = prepared.logShape(0);
  const Index stride = prepared.stride();
  const Index m = (n + kTile - 1) / kTile;
  const Index tiles = m * (m + 1) / 2;
  const auto rowStart = [m](Index a) { return a * m - a * (a - 1) / 2; };
  // About 1 ms of work per chunk at 64 bands (a full tile is some 1000
  // pairs of 0.1 us each), so that a cancel is seen soon.
  const Index chunk = std::max<Index>(1, 8 * 64 / std::max<Index>(stride, 8));
  const TileKernel distancesOfTile = tileKernel();
  parallelFor(tiles, chunk, [&](Index begin, Index end) {
    // The row of tile `begin`: the last row that starts at or before it.
    Index a = static_cast<Index>(static_cast<double>(m) + 0.5 -
                                 std::sqrt((static_cast<double>(m) + 0.5) * (static_cast<double>(m) + 0.5) -
                                           2.0 * static_cast<double>(begin)));
    a = std::clamp<Index>(a, 0, m - 1);
    while (a > 0 && rowStart(a) > begin) --a;
    while (a + 1 < m && rowStart(a + 1) <= begin) ++a;
    Index b = a + (begin - rowStart(a));
    for (Index k = begin; k < end; ++k) {
      distancesOfTile(shapes, logs, n, stride, D, Df, n, a, b);
      if (++b == m) {
        ++a;
        b = a;
      }
    }
    if (progress != nullptr) progress->add(end - begin);
  });
}

// Floors to kEpsilon and divides by the sum: the band shape compared.
[[gnu::noinline]] void floorAndNormalise(RealVector& v) {
  v = v.cwiseMax(kEpsilon);
  v /= v.sum();
}

} // namespace

JensenShannonShapes::JensenShannonShapes(const RealRowMatrix& X) : mBands(X.cols()) {
  const Index n = X.rows();
  const Index d = X.cols();
  const Index stride = (d + kRowAlign - 1) / kRowAlign * kRowAlign;
  // A shape value is NaN (non-finite input) or lies in [eps / sum, 1]. Only
  // subnormal ones, which need a sum above 2^970, leave the domain of the
  // vector logarithm; their terms stay below 1e-300 and cannot show in a
  // distance, and a NaN still reaches the result through the products.
  mShapes = RealRowMatrix::Ones(n, stride);
  RealVector row(d);
  for (Index f = 0; f < n; ++f) {
    row = X.row(f).transpose();
    floorAndNormalise(row);
    mShapes.row(f).head(d) = row.transpose();
  }
  mLogs.resize(n, stride);
  mixtureLogs(mShapes.data(), mShapes.data(), mLogs.data(), n * stride);
}

Index JensenShannonShapes::paddedBands(Index bands) noexcept {
  return (std::max<Index>(bands, 0) + kRowAlign - 1) / kRowAlign * kRowAlign;
}

JensenShannonShapes JensenShannonShapes::fromShapes(Index bands, RealRowMatrix shapes) {
  if (bands < 0 || shapes.cols() != paddedBands(bands))
    throw std::invalid_argument("prepared shapes must have the padded width of their bands");
  JensenShannonShapes prepared;
  prepared.mBands = bands;
  prepared.mShapes = std::move(shapes);
  prepared.mLogs.resize(prepared.mShapes.rows(), prepared.mShapes.cols());
  mixtureLogs(prepared.mShapes.data(), prepared.mShapes.data(), prepared.mLogs.data(), prepared.mShapes.size());
  return prepared;
}

double JensenShannonShapes::distance(Index f, Index g, double* scratch) const noexcept {
  if (f == g) return 0.0;
  // The matrix kernels take each pair with the lower index first; the sum is
  // symmetric anyway, the order only rules out any doubt.
  const Index lo = std::min(f, g);
  const Index hi = std::max(f, g);
  // The pair needs no more than a few hundred bytes of stack; `scratch` is
  // part of the interface for kernels that need more.
  static_cast<void>(scratch);
  return distanceOfPair(shape(lo), logShape(lo), shape(hi), logShape(hi), stride());
}

Index jensenShannonTileCount(Index frames) {
  const Index m = (std::max<Index>(frames, 0) + kTile - 1) / kTile;
  return m * (m + 1) / 2;
}

RealMatrix jensenShannonDistances(const JensenShannonShapes& shapes, ProgressStep* progress) {
  const Index n = shapes.frameCount();
  RealMatrix D(n, n);
  adviseHugePages(D.data(), static_cast<std::size_t>(D.size()) * sizeof(double));
  distancesOfAllPairs(shapes, D.data(), nullptr, progress);
  return D;
}

FloatMatrix jensenShannonFloatDistances(const JensenShannonShapes& shapes, ProgressStep* progress) {
  const Index n = shapes.frameCount();
  FloatMatrix D(n, n);
  adviseHugePages(D.data(), static_cast<std::size_t>(D.size()) * sizeof(float));
  distancesOfAllPairs(shapes, nullptr, D.data(), progress);
  return D;
}

} // namespace veltra::algorithm
