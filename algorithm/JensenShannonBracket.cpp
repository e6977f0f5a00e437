#include "algorithm/JensenShannonBracket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithm/FloatDistances.hpp"
#include "algorithm/FloatLog.hpp"
#include "algorithm/KernelSets.hpp"

// One body per kernel, instantiated per instruction set as the double
// kernel's are (KernelSets.hpp).

// The bound. Notation: u = 2^-24 (float), v = 2^-53 (double); for one band
// of a pair, p and q are the double kernel's shapes, lp and lq its stored
// logarithms, s = 2^c the centring scale (c = round(log2 bands)).
//
// The divergence sum per band, p (lp - L) + q (lq - L) with L = ln((p + q)/2),
// equals p lp' + q lq' - (p + q) Lambda with lp' = lp + ln s and Lambda =
// ln((p + q) s / 2): the ln s terms cancel. The first two parts summed over
// the bands are a row's own, H_p = sum of p lp' (in double, once per row), so
// per pair the float kernel only sums (p + q) Lambda, eight frames i against
// one frame j, per band:
//   a = fl(p) s/2, b = fl(q) s/2                                (prepared once)
//   x = fl(a + b), lm = logOf(x), t = fl(x lm)
// (s/2 is a power of two: it changes no rounding, and the sums are s/2 times
// those of (p + q) Lambda), t summed in groups of four bands in float,
// ((t0 + t1) + (t2 + t3)), each group widened to double and added up in
// double; the pair's sum is then H_p + H_q - (2/s) times that. Rows are taken
// only when every p lies in [2^-125, 1], every lp is finite and the p add up
// to at most 1 + 2^-30, so all of the above are normal floats. The AVX2
// version fuses multiply-adds: a fused operation rounds once, never more than
// the two it replaces, so every step below keeps its bound; the logarithm's
// error is measured for both versions.
//
// Compare with T = sum over bands of p (lp - L) + q (lq - L), L exact,
// computed from the same stored p, lp, q, lq.
//
// Float kernel, per band, in units of (p + q) s/2 (first order in u; second
// order below):
// - x = (p + q)(s/2)(1 + e), |e| <= 2u: the roundings of a, b and the sum;
//   so |ln x - Lambda| <= 2u;
// - |lm - ln x| <= u (2.05 |ln x| + 2.2) (logOf);
// - t rounds u |Lambda| more, and (1 + e) moves it 2u |Lambda|;
// so |t - (p + q)(s/2) Lambda| <= u (p + q)(s/2)(5.05 |Lambda| + 4.2). The
// group of four rounds at most 2u of the sum of its |t|, the double sums (at
// most bands/4 steps of v) below 2^-35 u of it.
// - R = sum of (p + q)|Lambda| <= 2 (A_p + A_q) + 2 ln 2, with A_p = sum of
//   p |ln(p s)|: where Lambda >= 0, Lambda <= ln(max(p, q) s), so p Lambda
//   <= p |lp'| + q |lq'|; where Lambda < 0, -Lambda <= -ln(p s / 2), so p |Lambda|
//   <= p |lp'| + p ln 2; the same for q. Sum of (p + q) is at most 2 (1 + 2^-30).
// Hence |float sum - T| <= u (7.05 R + 8.4) <= u (14.1 (A_p + A_q) + 14.1 ln 2 + 8.4).
// Centring the logarithms by s (about the band count) keeps |ln(p s)| small
// for the bands that carry the mass, which is what makes A, and the bound,
// small. H_p's own double sum errs by at most (bands + 1) v A_p, below 2^-10
// of 14.1u A_p for any band count up to 2^20, and so do the double additions
// that join H_p, H_q and the float sum.
//
// Double kernel: its logarithm is within 2^-51 (|ln x| + 1) (the tests check
// it); its mixture rounds v, its products and differences 3v of
// |p (lp - lm)| + |q (lq - lm)|, whose sum W is at most 2 sqrt(T) <= 2 sqrt(2
// ln 2) (with m = (p + q)/2 and y = p/m in [0, 2], a band's p |ln(p/m)| +
// q |ln(q/m)| = m (y |ln y| + (2 - y)|ln(2 - y)|) <= 2 sqrt(m) sqrt(tau), tau
// its share of T, and Cauchy-Schwarz over the bands, sum of m = 1), and its
// lanes add at most stride/8 + 3 terms each. So |double sum - T| <=
// 2^-51 (sum (p + q)|L| + 2) + (stride/8 + 8) v 3 W <= (bands + 64) 2^-50
// with sum (p + q)|L| <= 2 ln(bands) + 2 ln 2.
//
// Second-order terms (products of two roundings, the centring constant's and
// the entropies' own double roundings) stay below 2^-36 for any band count
// up to 2^20. The bound used is
//   E = u (14.1 (A_i + A_j) + 18.2) (1 + 2^-10) + 2^-36 + (bands + 64) 2^-50,
// A rounded up when prepared. Then S_lo = (sum - E)(1 - 2^-40), clamped at
// 0, and S_hi = (sum + E)(1 + 2^-40) bracket the double kernel's sum even
// after their own double roundings, and since that kernel returns the
// correctly rounded sqrt(0.5 sum), which is monotone, fl(sqrt(0.5 S_lo)) <= d
// <= fl(sqrt(0.5 S_hi)); rounded outward to floats they are the bracket.
// Near d = 0 the square root widens the bracket (the sum's bound is
// absolute), which is why the sums are bracketed first: a pair of equal
// shapes gets [0, ~1e-3].

namespace veltra::algorithm {

namespace {

using namespace floatlanes;
using kernelsets::Avx2Fma;
using kernelsets::Baseline;

constexpr Index kGroup = 4;                       // bands summed in float before they join the double sums
constexpr double kUnit = 1.0 / 16777216.0;        // u = 2^-24
constexpr float kSmallestShape = 0x1p-125f; // times s/2 >= 1/2, still a normal float
// The bound's factors in u: the one of (A_i + A_j) and the part that does
// not grow with A, from the logarithm's error (see above).
constexpr double kSumFactor = 5.0 + kLogRelativeError; // of R
constexpr double kEntropyPart = 14.1;
constexpr double kFixedPart = 18.2;
static_assert(2.0 * kSumFactor <= kEntropyPart, "the bound must cover the logarithm's relative error");
static_assert(kSumFactor * 2.0 * 0.6931471805599453 + 2.0 * (2.0 + kLogAbsoluteError) <= kFixedPart,
              "the bound must cover the logarithm's absolute error");

float roundUpToFloat(double x) noexcept { return -roundDownToFloat(-x); }

struct Constants {
  double sumScale; // 2/s: from the kernel's sums to the divergence's
  double fixed;    // the part of the bound that is the same for every pair
};

// Correctly rounded square roots of four non-negative doubles; the compiler
// makes one vector instruction of the loop (no errno in this file).
inline __attribute__((always_inline)) void squareRoots(Doubles& x) {
  for (int l = 0; l < 4; ++l) x[l] = std::sqrt(x[l]);
}

// The largest floats <= low and the smallest >= high, four non-negative
// finite doubles each: the nearest float, then one step down (up) where it
// lies above (below).
inline __attribute__((always_inline)) void roundOutward(const Doubles& low, const Doubles& high, HalfFloats& lowEnd,
                                                        HalfFloats& highEnd) {
  typedef int HalfInts __attribute__((vector_size(16)));
  lowEnd = __builtin_convertvector(low, HalfFloats);
  highEnd = __builtin_convertvector(high, HalfFloats);
  const HalfInts over = __builtin_convertvector(__builtin_convertvector(lowEnd, Doubles) > low, HalfInts);
  const HalfInts under = __builtin_convertvector(__builtin_convertvector(highEnd, Doubles) < high, HalfInts);
  HalfInts bits;
  std::memcpy(&bits, &lowEnd, sizeof bits);
  bits += over; // -1 where over
  std::memcpy(&lowEnd, &bits, sizeof bits);
  std::memcpy(&bits, &highEnd, sizeof bits);
  bits -= under;
  std::memcpy(&highEnd, &bits, sizeof bits);
}

// Bands per round: the column's shapes, spread over the eight lanes, for so
// many bands (8 KB) stay in the first-level cache while the blocks of a
// chunk (kChunk blocks, 8 KB each per round) pass over them.
constexpr Index kRound = 256;
constexpr Index kChunk = 8;

// Adds to sumLow / sumHigh the float kernel's sums of (p + q) Lambda, times
// s/2, of eight frames (a: their block's shapes) against the column's (b:
// spread over the lanes), for `count` bands (a multiple of kGroup, at most
// kRound). Per band one logarithm and one product; the bands are
// independent, so the chains of neighbouring bands overlap. The groups'
// float sums are kept, then widened and added up in a second loop, so that
// the first carries no dependency from one group to the next.
inline __attribute__((always_inline)) void addSumsOfBlock(const float* a, const float* b, Index count,
                                                          Doubles& sumLow, Doubles& sumHigh) {
  alignas(32) float groups[kRound / kGroup * kLanes];
  for (Index k = 0; k < count; k += kGroup) {
    Floats t[kGroup];
    for (Index g = 0; g < kGroup; ++g) {
      Floats pa, pb, lm;
      load(a + (k + g) * kLanes, pa);
      load(b + (k + g) * kLanes, pb);
      const Floats x = pa + pb;
      logOf(x, lm);
      t[g] = x * lm;
    }
    const Floats group = (t[0] + t[1]) + (t[2] + t[3]);
    std::memcpy(groups + k / kGroup * kLanes, &group, sizeof group);
  }
  Doubles low = sumLow, high = sumHigh; // locals, so that they stay in registers
  for (Index k = 0; k < count; k += kGroup) {
    Floats group;
    load(groups + k / kGroup * kLanes, group);
    Doubles groupLow, groupHigh;
    widen(group, groupLow, groupHigh);
    low += groupLow;
    high += groupHigh;
  }
  sumLow = low;
  sumHigh = high;
}

// Brackets of the pairs (i, j), i in [first, last), for the blocks of eight
// frames [block0, block1). The column's shape is read from its block's lane.
inline __attribute__((always_inline)) void bracketBlocksBody(const float* shapeLanes, const double* ownSums,
                                                             const double* boundParts, Index bands,
                                                             Constants constants, Index j, Index block0, Index block1,
                                                             Index first, Index last, float* lo, float* hi) noexcept {
  const float* b = shapeLanes + (j / kLanes) * bands * kLanes + j % kLanes;
  const double ownSumOfJ = ownSums[j];
  const double boundOfJ = boundParts[j] + constants.fixed;
  alignas(32) float column[kRound * kLanes];
  for (Index chunk0 = block0; chunk0 < block1; chunk0 += kChunk) {
    const Index chunk1 = std::min(block1, chunk0 + kChunk);
    Doubles sums[kChunk][2];
    for (Index c = 0; c < chunk1 - chunk0; ++c) sums[c][0] = sums[c][1] = Doubles{0.0, 0.0, 0.0, 0.0};
    for (Index k0 = 0; k0 < bands; k0 += kRound) {
      const Index count = std::min(kRound, bands - k0);
      for (Index k = 0; k < count; ++k) {
        const float value = b[(k0 + k) * kLanes];
        for (int l = 0; l < kLanes; ++l) column[k * kLanes + l] = value;
      }
      for (Index block = chunk0; block < chunk1; ++block) {
        addSumsOfBlock(shapeLanes + (block * bands + k0) * kLanes, column, count, sums[block - chunk0][0],
                       sums[block - chunk0][1]);
      }
    }
    for (Index block = chunk0; block < chunk1; ++block) {
      // The bound and the square roots, four lanes at a time.
      const Index i0 = block * kLanes;
      alignas(32) float ends[2 * kLanes]; // lo of the eight lanes, then hi
      for (int half = 0; half < 2; ++half) {
        Doubles own, boundOfI;
        const Doubles floatSum = sums[block - chunk0][half];
        std::memcpy(&own, ownSums + i0 + half * 4, sizeof own);
        std::memcpy(&boundOfI, boundParts + i0 + half * 4, sizeof boundOfI);
        const Doubles sum = (own + ownSumOfJ) - floatSum * constants.sumScale;
        const Doubles bound = boundOfI + boundOfJ;
        const Doubles zero = {0.0, 0.0, 0.0, 0.0};
        const Doubles below = sum - bound;
        Doubles low = 0.5 * (below > zero ? below * (1.0 - 0x1p-40) : zero);
        Doubles high = 0.5 * ((sum + bound) * (1.0 + 0x1p-40));
        squareRoots(low);
        squareRoots(high);
        HalfFloats lowEnd, highEnd;
        roundOutward(low, high, lowEnd, highEnd);
        std::memcpy(ends + half * 4, &lowEnd, sizeof lowEnd);
        std::memcpy(ends + kLanes + half * 4, &highEnd, sizeof highEnd);
      }
      for (Index l = std::max<Index>(0, first - i0); l < std::min<Index>(kLanes, last - i0); ++l) {
        lo[i0 + l - first] = ends[l];
        hi[i0 + l - first] = ends[kLanes + l];
      }
    }
  }
}

inline __attribute__((always_inline)) void logarithmsBody(const float* x, float* y, Index count) noexcept {
  for (Index i = 0; i + kLanes <= count; i += kLanes) {
    Floats v, r;
    load(x + i, v);
    logOf(v, r);
    std::memcpy(y + i, &r, sizeof r);
  }
}

template <class Set>
void bracketBlocks(const float* shapeLanes, const double* ownSums, const double* boundParts, Index bands,
                   Constants constants, Index j, Index block0, Index block1, Index first, Index last, float* lo,
                   float* hi) noexcept;
template <>
void bracketBlocks<Baseline>(const float* shapeLanes, const double* ownSums, const double* boundParts, Index bands,
                             Constants constants, Index j, Index block0, Index block1, Index first, Index last,
                             float* lo, float* hi) noexcept {
  bracketBlocksBody(shapeLanes, ownSums, boundParts, bands, constants, j, block0, block1, first, last, lo, hi);
}
template <class Set> void logarithms(const float* x, float* y, Index count) noexcept;
template <> void logarithms<Baseline>(const float* x, float* y, Index count) noexcept {
  logarithmsBody(x, y, count);
}
#if VELTRA_KERNEL_DISPATCH
template <>
VELTRA_WIDE_TARGET void bracketBlocks<Avx2Fma>(const float* shapeLanes, const double* ownSums,
                                               const double* boundParts, Index bands, Constants constants, Index j,
                                               Index block0, Index block1, Index first, Index last, float* lo,
                                               float* hi) noexcept {
  bracketBlocksBody(shapeLanes, ownSums, boundParts, bands, constants, j, block0, block1, first, last, lo, hi);
}
template <> VELTRA_WIDE_TARGET void logarithms<Avx2Fma>(const float* x, float* y, Index count) noexcept {
  logarithmsBody(x, y, count);
}
#endif

using BlocksKernel = void (*)(const float*, const double*, const double*, Index, Constants, Index, Index, Index, Index,
                              Index, float*, float*) noexcept;
BlocksKernel blocksKernel() noexcept {
#if VELTRA_KERNEL_DISPATCH
  if (kernelSet() == KernelSet::avx2Fma) return &bracketBlocks<Avx2Fma>;
#endif
  return &bracketBlocks<Baseline>;
}

} // namespace

namespace detail {
void bracketLogarithms(const float* x, float* y, Index count) noexcept {
#if VELTRA_KERNEL_DISPATCH
  if (kernelSet() == KernelSet::avx2Fma) return logarithms<Avx2Fma>(x, y, count);
#endif
  logarithms<Baseline>(x, y, count);
}
} // namespace detail

JensenShannonBracket::JensenShannonBracket(const JensenShannonShapes& shapes)
    : mShapes(&shapes), mFrames(shapes.frameCount()) {
  const Index bands = shapes.bandCount();
  if (mFrames == 0 || bands == 0) return;
  mBands = (bands + kGroup - 1) / kGroup * kGroup;
  const int c = static_cast<int>(std::lround(std::log2(static_cast<double>(bands))));
  const double centring = c * std::log(2.0);
  const float halfScale = std::ldexp(1.0f, c - 1); // s/2
  const float padShape = 0.5f; // 1/s times s/2: a padding band's mixture is exactly 1, its terms exactly 0
  mSumScale = std::ldexp(1.0, 1 - c);
  const bool floatsFit = bands <= (Index{1} << 20); // the second-order terms' reach
  mFixedBound = kUnit * kFixedPart * (1.0 + 0x1p-10) + 0x1p-36 + static_cast<double>(bands + 64) * 0x1p-50;

  const Index blocks = (mFrames + kLanes - 1) / kLanes;
  mShapeLanes.resize(blocks * mBands * kLanes);
  mOwnSums.resize(blocks * kLanes);
  mBoundParts.resize(blocks * kLanes);
  mBlockHasDoubleRow.assign(static_cast<std::size_t>(blocks), 0);
  std::fill(mShapeLanes.data(), mShapeLanes.data() + mShapeLanes.size(), padShape);
  std::fill(mOwnSums.data(), mOwnSums.data() + mOwnSums.size(), 0.0);
  std::fill(mBoundParts.data(), mBoundParts.data() + mBoundParts.size(), 0.0);
  for (Index f = 0; f < mFrames; ++f) {
    const double* p = shapes.shape(f);
    const double* lp = shapes.logShape(f);
    float* a = mShapeLanes.data() + (f / kLanes) * mBands * kLanes + f % kLanes;
    bool fits = floatsFit;
    double own = 0.0, entropy = 0.0, mass = 0.0;
    for (Index k = 0; k < bands; ++k) {
      fits = fits && p[k] >= static_cast<double>(kSmallestShape) && p[k] <= 1.0 && std::isfinite(lp[k]);
      if (!fits) break;
      const double centred = lp[k] + centring;
      a[k * kLanes] = static_cast<float>(p[k]) * halfScale;
      own += p[k] * centred;
      entropy += p[k] * std::fabs(centred);
      mass += p[k];
    }
    fits = fits && mass <= 1.0 + 0x1p-30;
    if (fits) {
      mOwnSums.data()[f] = own;
      mBoundParts.data()[f] = kEntropyPart * kUnit * (1.0 + 0x1p-10) * (entropy * (1.0 + 0x1p-30));
    } else {
      // Lanes back to padding, so that the kernel meets only normal floats.
      for (Index k = 0; k < bands; ++k) a[k * kLanes] = padShape;
      mOwnSums.data()[f] = std::numeric_limits<double>::quiet_NaN();
      mBoundParts.data()[f] = std::numeric_limits<double>::quiet_NaN();
      mBlockHasDoubleRow[static_cast<std::size_t>(f / kLanes)] = 1;
    }
  }
}

Index JensenShannonBracket::frameCount() const noexcept { return mFrames; }

void JensenShannonBracket::column(Index j, Index first, Index last, float* lo, float* hi) const noexcept {
  if (first >= last) return;
  const auto fromDouble = [&](Index i) {
    double unused = 0.0;
    const double d = mShapes->distance(i, j, &unused);
    lo[i - first] = roundDownToFloat(d);
    hi[i - first] = roundUpToFloat(d);
  };
  if (mBands == 0) { // no bands: every distance is 0
    std::fill(lo, lo + (last - first), 0.0f);
    std::fill(hi, hi + (last - first), 0.0f);
    return;
  }
  const Index block0 = first / kLanes;
  const Index block1 = (last + kLanes - 1) / kLanes;
  if (std::isnan(mBoundParts.data()[j])) {
    for (Index i = first; i < last; ++i) fromDouble(i);
  } else {
    blocksKernel()(mShapeLanes.data(), mOwnSums.data(), mBoundParts.data(), mBands, Constants{mSumScale, mFixedBound},
                  j, block0, block1, first, last, lo, hi);
    for (Index block = block0; block < block1; ++block) {
      if (!mBlockHasDoubleRow[static_cast<std::size_t>(block)]) continue;
      for (Index i = std::max(first, block * kLanes); i < std::min(last, (block + 1) * kLanes); ++i) {
        if (std::isnan(mBoundParts.data()[i])) fromDouble(i);
      }
    }
  }
  if (j >= first && j < last) {
    lo[j - first] = 0.0f;
    hi[j - first] = 0.0f;
  }
}

} // namespace veltra::algorithm
