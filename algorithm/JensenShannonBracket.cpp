#include "algorithm/JensenShannonBracket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithm/FloatDistances.hpp"
#include "algorithm/FloatLog.hpp"

// Cloned for x86-64-v3 (AVX2) and the baseline, the loader's ifunc resolver
// picking one per process, under the same conditions as the double kernel's
// clones (JensenShannon.cpp).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__) && !(defined(__AVX2__) && defined(__FMA__))
#define VELTRA_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELTRA_WIDE_CLONES
#endif

// The bound. Notation: u = 2^-24 (float), v = 2^-53 (double); for one band
// of a pair, p and q are the double kernel's shapes, lp and lq its stored
// logarithms, s = 2^c the centring scale (c = round(log2 bands)).
//
// The float kernel, per band, eight frames i against one frame j:
//   a = fl(p), b = fl(q), la = fl(lp + c ln 2), lb likewise     (prepared once)
//   x = fl(a + b) s/2, lm = logOf(x)
//   pa = fl(a fl(la - lm)), pb = fl(b fl(lb - lm)), t = fl(pa + pb)
// (the shapes are stored times s/2, a power of two, which changes no rounding
// and leaves the sums s/2 times these), t summed in groups of four bands in
// float, ((t0 + t1) + (t2 + t3)), each group widened to double and added up
// in double. Rows are taken only when every p lies in [2^-125, 1] and every
// lp is finite, so all of the above are normal floats. The AVX2 version fuses
// multiply-adds: a fused operation rounds once, never more than the two it
// replaces, so every step below keeps its bound; the logarithm's error is
// measured for both versions.
//
// Compare both kernels with T = sum over bands of p (lp - L) + q (lq - L),
// L = ln((p + q) / 2) exact, computed from the same stored p, lp, q, lq.
//
// Float kernel, per band (first order in u; second order below):
// - ln x = L + ln s + e with |e| <= 2u: the roundings of a, b move the
//   mixture by at most u relatively, the sum once more;
// - |lm - ln x| <= u (|ln x| + 1) (logOf);
// - |la - (lp + ln s)| <= u |lp + ln s|;
// - then pa - p (lp - L) = p [(la - lp - ln s) - (lm - ln x) - e] plus the
//   relative roundings of a, of the difference and of the product, at most 3u
//   of |pa|; likewise pb; the sum t rounds u of |pa| + |pb|.
// So |t - tau| <= 4u (|pa| + |pb|) + u (p |lp'| + q |lq'|) + u (p + q)(|Lambda| + 3)
// with lp' = ln(p s), Lambda = ln((p + q) s / 2). The grouping adds at most
// 2u (|pa| + |pb|) per band, the double sums (at most bands/4 steps of v)
// below 2^-41 in all.
// - Sum of (p + q)|Lambda| <= 2 (A_p + A_q) + 2 ln 2, with A_p = sum of
//   p |ln(p s)|: where Lambda >= 0, Lambda <= ln(max(p, q) s), so p Lambda
//   <= p |lp'| + q |lq'|; where Lambda < 0, -Lambda <= -ln(p s / 2), so p |Lambda|
//   <= p |lp'| + p ln 2; the same for q. Sum of (p + q) is 2.
// - W = sum of |pa| + |pb| <= 2 sqrt(T): with m = (p + q)/2 and y = p/m in
//   [0, 2], a band's p |ln(p/m)| + q |ln(q/m)| = m (y |ln y| + (2 - y)|ln(2 - y)|)
//   <= 2 m sqrt(y ln y + (2 - y) ln(2 - y)) = 2 sqrt(m) sqrt(tau) (the ratio
//   is 2 - (y - 1)^2/2 + ... near y = 1 and below 2 elsewhere), and by
//   Cauchy-Schwarz the sum is at most 2 sqrt(sum of m) sqrt(T), sum of m = 1.
// Hence |float sum - T| <= u (12 sqrt(T) + 3 (A_p + A_q) + 2 ln 2 + 6).
// Centring the logarithms by s (about the band count) keeps |ln(p s)| small
// for the bands that carry the mass, which is what makes A, and the bound,
// small. T is at most 2 ln 2 (the divergence is at most ln 2), and at most
// the float sum plus the bound: the bound is taken once with the first, then
// with the second.
//
// Double kernel: its logarithm is within 2^-51 (|ln x| + 1) (the tests check
// it); its mixture rounds v, its products and differences 3v of
// |p (lp - lm)| + |q (lq - lm)|, whose sum is W, and its lanes add at most
// stride/8 + 3 terms each. So |double sum - T| <= 2^-51 (sum (p + q)|L| + 2)
// + (stride/8 + 8) v 3 W <= (bands + 64) 2^-50 with sum (p + q)|L| <= 2
// ln(bands) + 2 ln 2.
//
// Second-order terms (products of two roundings, the centring constant's and
// the entropies' own double roundings) stay below 2^-36 for any band count
// up to 2^20. The bound used is
//   E = u (12 sqrt(max(sum, 0) + E1) + 3 (A_i + A_j) + 7.4) (1 + 2^-10) + 2^-36 + (bands + 64) 2^-50,
// E1 the same with 12 sqrt(2 ln 2) for the first term, A rounded up when
// prepared. Then S_lo = (sum - E)(1 - 2^-40), clamped at 0, and S_hi = (sum +
// E)(1 + 2^-40) bracket the double kernel's sum even after their own double
// roundings, and since that kernel returns the correctly rounded sqrt(0.5
// sum), which is monotone, fl(sqrt(0.5 S_lo)) <= d <= fl(sqrt(0.5 S_hi));
// rounded outward to floats they are the bracket. Near d = 0 the square root
// widens the bracket (the sum's bound is absolute), which is why the sums are
// bracketed first: a pair of equal shapes gets [0, ~1e-3].

namespace veltra::algorithm {

namespace {

using namespace floatlanes;

constexpr Index kGroup = 4;                       // bands summed in float before they join the double sums
constexpr double kUnit = 1.0 / 16777216.0;        // u = 2^-24
constexpr float kSmallestShape = 0x1p-125f; // times s/2 >= 1/2, still a normal float

float roundUpToFloat(double x) noexcept { return -roundDownToFloat(-x); }

struct Constants {
  double sumScale; // 2/s: from the kernel's sums to the divergence's
  double slack;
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

// Bands per round of the kernel's passes (a multiple of kGroup): their
// intermediate values, 3 x 8 floats per band, stay in the first-level cache.
constexpr Index kRound = 64;

// The divergence sums of eight frames (a, la: their block) against the
// column's (b, lb: read from its lane, every kLanes floats), times s/2, as
// two halves of four lanes. Per band: a (ln a' - ln x) + b (ln b' - ln x), x =
// a + b. The shapes are kept multiplied by s/2, so that their sum is the
// mixture times s. In three passes per round of bands, each with short
// dependency chains: the logarithm's reduction, its polynomial, the terms.
inline __attribute__((always_inline)) void sumsOfBlock(const float* a, const float* la, const float* b,
                                                       const float* lb, Index bands, Doubles& sumLow,
                                                       Doubles& sumHigh) {
  alignas(32) float fs[kRound * kLanes];
  alignas(32) float ks[kRound * kLanes];
  alignas(32) float lms[kRound * kLanes];
  sumLow = Doubles{0.0, 0.0, 0.0, 0.0};
  sumHigh = Doubles{0.0, 0.0, 0.0, 0.0};
  for (Index k0 = 0; k0 < bands; k0 += kRound) {
    const Index count = std::min(kRound, bands - k0);
    for (Index k = 0; k < count; ++k) {
      Floats pa, pb, f, e;
      load(a + (k0 + k) * kLanes, pa);
      broadcast(b[(k0 + k) * kLanes], pb);
      reduceForLog(pa + pb, f, e);
      std::memcpy(fs + k * kLanes, &f, sizeof f);
      std::memcpy(ks + k * kLanes, &e, sizeof e);
    }
    for (Index k = 0; k < count; ++k) {
      Floats f, e, lm;
      load(fs + k * kLanes, f);
      load(ks + k * kLanes, e);
      finishLog(f, e, lm);
      std::memcpy(lms + k * kLanes, &lm, sizeof lm);
    }
    for (Index k = 0; k < count; k += kGroup) {
      Floats t[kGroup];
      for (Index g = 0; g < kGroup; ++g) {
        const Index band = k0 + k + g;
        Floats pa, lpa, pb, lpb, lm;
        load(a + band * kLanes, pa);
        load(la + band * kLanes, lpa);
        broadcast(b[band * kLanes], pb);
        broadcast(lb[band * kLanes], lpb);
        load(lms + (k + g) * kLanes, lm);
        t[g] = pa * (lpa - lm) + pb * (lpb - lm);
      }
      Doubles low, high;
      widen((t[0] + t[1]) + (t[2] + t[3]), low, high);
      sumLow += low;
      sumHigh += high;
    }
  }
}

// Brackets of the pairs (i, j), i in [first, last), for the blocks of eight
// frames [block0, block1). The column's shape is read from its block's lane.
VELTRA_WIDE_CLONES
void bracketBlocks(const float* shapeLanes, const float* logLanes, const double* entropies, Index bands,
                   Constants constants, Index j, Index block0, Index block1, Index first, Index last, float* lo,
                   float* hi) noexcept {
  const float* b = shapeLanes + (j / kLanes) * bands * kLanes + j % kLanes;
  const float* lb = logLanes + (j / kLanes) * bands * kLanes + j % kLanes;
  const double entropyOfJ = entropies[j];
  for (Index block = block0; block < block1; ++block) {
    Doubles sumLow, sumHigh;
    sumsOfBlock(shapeLanes + block * bands * kLanes, logLanes + block * bands * kLanes, b, lb, bands, sumLow,
                sumHigh);
    // The bound and the square roots, four lanes at a time.
    const Index i0 = block * kLanes;
    alignas(32) float ends[2 * kLanes]; // lo of the eight lanes, then hi
    for (int half = 0; half < 2; ++half) {
      const Doubles sum = (half == 0 ? sumLow : sumHigh) * constants.sumScale;
      Doubles entropy;
      std::memcpy(&entropy, entropies + i0 + half * 4, sizeof entropy);
      const Doubles fixed = kUnit * (3.0 * (entropy + entropyOfJ) + 7.4);
      const Doubles zero = {0.0, 0.0, 0.0, 0.0};
      const Doubles positive = sum > zero ? sum : zero;
      // W <= 2 sqrt(T), T <= sum + E: E first with T's ceiling 2 ln 2, then again.
      Doubles root = positive + ((fixed + kUnit * 12.0 * 1.178) * (1.0 + 0x1p-10) + constants.slack);
      squareRoots(root);
      const Doubles bound = (fixed + kUnit * 12.0 * root) * (1.0 + 0x1p-10) + constants.slack;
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

} // namespace

namespace detail {
VELTRA_WIDE_CLONES
void bracketLogarithms(const float* x, float* y, Index count) noexcept {
  for (Index i = 0; i + kLanes <= count; i += kLanes) {
    Floats v, r;
    load(x + i, v);
    logOf(v, r);
    std::memcpy(y + i, &r, sizeof r);
  }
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
  mSlack = 0x1p-36 + static_cast<double>(bands + 64) * 0x1p-50;

  const Index blocks = (mFrames + kLanes - 1) / kLanes;
  mShapeLanes.resize(blocks * mBands * kLanes);
  mLogLanes.resize(blocks * mBands * kLanes);
  mCentredEntropy.resize(blocks * kLanes);
  mBlockHasDoubleRow.assign(static_cast<std::size_t>(blocks), 0);
  std::fill(mShapeLanes.data(), mShapeLanes.data() + mShapeLanes.size(), padShape);
  std::fill(mLogLanes.data(), mLogLanes.data() + mLogLanes.size(), 0.0f);
  std::fill(mCentredEntropy.data(), mCentredEntropy.data() + mCentredEntropy.size(), 0.0);
  for (Index f = 0; f < mFrames; ++f) {
    const double* p = shapes.shape(f);
    const double* lp = shapes.logShape(f);
    float* a = mShapeLanes.data() + (f / kLanes) * mBands * kLanes + f % kLanes;
    float* la = mLogLanes.data() + (f / kLanes) * mBands * kLanes + f % kLanes;
    bool fits = floatsFit;
    double entropy = 0.0;
    for (Index k = 0; k < bands; ++k) {
      fits = fits && p[k] >= static_cast<double>(kSmallestShape) && p[k] <= 1.0 && std::isfinite(lp[k]);
      if (!fits) break;
      const double centred = lp[k] + centring;
      a[k * kLanes] = static_cast<float>(p[k]) * halfScale;
      la[k * kLanes] = static_cast<float>(centred);
      entropy += p[k] * std::fabs(centred);
    }
    if (fits) {
      mCentredEntropy.data()[f] = entropy * (1.0 + 0x1p-30);
    } else {
      // Lanes back to padding, so that the kernel meets only normal floats.
      for (Index k = 0; k < bands; ++k) {
        a[k * kLanes] = padShape;
        la[k * kLanes] = 0.0f;
      }
      mCentredEntropy.data()[f] = std::numeric_limits<double>::quiet_NaN();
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
  if (std::isnan(mCentredEntropy.data()[j])) {
    for (Index i = first; i < last; ++i) fromDouble(i);
  } else {
    bracketBlocks(mShapeLanes.data(), mLogLanes.data(), mCentredEntropy.data(), mBands, Constants{mSumScale, mSlack}, j,
                  block0, block1, first, last, lo, hi);
    for (Index block = block0; block < block1; ++block) {
      if (!mBlockHasDoubleRow[static_cast<std::size_t>(block)]) continue;
      for (Index i = std::max(first, block * kLanes); i < std::min(last, (block + 1) * kLanes); ++i) {
        if (std::isnan(mCentredEntropy.data()[i])) fromDouble(i);
      }
    }
  }
  if (j >= first && j < last) {
    lo[j - first] = 0.0f;
    hi[j - first] = 0.0f;
  }
}

} // namespace veltra::algorithm
