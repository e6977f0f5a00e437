#include "algorithm/JensenShannon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// The kernels are cloned for x86-64-v3 (AVX2 + FMA) and the baseline; the
// loader's ifunc resolver picks one per process, so a portable build still
// runs the wide version where the processor has it. Not under
// ThreadSanitizer, whose runtime is not up yet when the resolvers run.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define VELTRA_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELTRA_WIDE_CLONES
#endif

namespace veltra::algorithm {

namespace {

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
inline __attribute__((always_inline)) void logOfNormal(const Lanes& x, Lanes& result) {
  constexpr double ln2Hi = 6.93147180369123816490e-01;
  constexpr double ln2Lo = 1.90821492927058770002e-10;
  constexpr double lg1 = 6.666666666666735130e-01;
  constexpr double lg2 = 3.999999999940941908e-01;
  constexpr double lg3 = 2.857142874366239149e-01;
  constexpr double lg4 = 2.222219843214978396e-01;
  constexpr double lg5 = 1.818357216161805012e-01;
  constexpr double lg6 = 1.531383769920937332e-01;
  constexpr double lg7 = 1.479819860511658591e-01;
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
  Lanes k;
  std::memcpy(&k, &exponentBits, sizeof k);
  k -= twoTo52PlusBias;

  const Lanes f = m - 1.0;
  const Lanes s = f / (2.0 + f);
  const Lanes z = s * s;
  const Lanes w = z * z;
  const Lanes t1 = w * (lg2 + w * (lg4 + w * lg6));
  const Lanes t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
  const Lanes r = t2 + t1;
  const Lanes hfsq = 0.5 * f * f;
  result = s * (hfsq + r) + k * ln2Lo - hfsq + f + k * ln2Hi;
}

// y[i] = ln x[i] for `count` (a multiple of kLanes) values; y may be x. Every
// logarithm of the kernels comes from here, and each lane is computed on its
// own, so equal inputs give equal logarithms bit for bit, however many
// values a call takes.
VELTRA_WIDE_CLONES [[gnu::noinline]]
void logsOf(const double* x, double* y, Index count) {
  for (Index i = 0; i < count; i += kLanes) {
    Lanes in;
    load(x + i, in);
    Lanes out;
    logOfNormal(in, out);
    std::memcpy(y + i, &out, sizeof out);
  }
}

// m[i] = (p[i] + q[i]) / 2 for `stride` values: rounded once per operation,
// the same bits in any vector width.
inline __attribute__((always_inline)) void mixtureOf(const double* p, const double* q, double* m, Index stride) {
  for (Index i = 0; i < stride; i += kLanes) {
    Lanes a, b;
    load(p + i, a);
    load(q + i, b);
    const Lanes mixture = 0.5 * (a + b);
    std::memcpy(m + i, &mixture, sizeof mixture);
  }
}

// Rounding can leave the divergence of nearly equal shapes a hair below 0;
// that is 0, while a NaN (from non-finite input) stays NaN.
inline double distanceOfDivergenceSum(double sum) { return std::sqrt(sum < 0.0 ? 0.0 : 0.5 * sum); }

// The distance of one pair from the shapes p, q, their logarithms lp, lq and
// the logarithms lm of their mixture, `stride` values each. The one place
// where a pair is summed: the matrix kernels and the single pair both call
// this very function (out of line, so that no caller's context can change
// its code), which is what makes them agree bit for bit.
VELTRA_WIDE_CLONES [[gnu::noinline]]
double distanceOfPrepared(const double* p, const double* lp, const double* q, const double* lq, const double* lm,
                          Index stride) noexcept {
  Lanes acc0 = {0.0, 0.0, 0.0, 0.0};
  Lanes acc1 = {0.0, 0.0, 0.0, 0.0};
  for (Index i = 0; i < stride; i += kRowAlign) {
    Lanes a0, a1, b0, b1, la0, la1, lb0, lb1, lm0, lm1;
    load(p + i, a0);
    load(p + i + kLanes, a1);
    load(q + i, b0);
    load(q + i + kLanes, b1);
    load(lp + i, la0);
    load(lp + i + kLanes, la1);
    load(lq + i, lb0);
    load(lq + i + kLanes, lb1);
    load(lm + i, lm0);
    load(lm + i + kLanes, lm1);
    acc0 += a0 * (la0 - lm0) + b0 * (lb0 - lm0);
    acc1 += a1 * (la1 - lm1) + b1 * (lb1 - lm1);
  }
  const Lanes acc = acc0 + acc1;
  return distanceOfDivergenceSum((acc[0] + acc[1]) + (acc[2] + acc[3]));
}

// One pair on demand; `scratch` takes the mixture and then its logarithms.
VELTRA_WIDE_CLONES
double distanceOfRows(const double* p, const double* lp, const double* q, const double* lq, double* scratch,
                      Index stride) noexcept {
  mixtureOf(p, q, scratch, stride);
  logsOf(scratch, scratch, stride);
  return distanceOfPrepared(p, lp, q, lq, scratch, stride);
}

// Distances of every pair f <= g of the n prepared rows, each unordered pair
// computed once and written to both (f, g) and (g, f) of a column-major
// matrix with leading dimension ld: into D when it is not null, else rounded
// down into Df. Pairs are taken in square tiles so that both rows of a pair
// come from cache: for each row f of a tile the mixtures with the tile's
// rows g are formed and their logarithms taken in one stream, then summed.
VELTRA_WIDE_CLONES
void distancesOfAllPairs(const double* shapes, const double* logs, Index n, Index stride, double* D, float* Df,
                         Index ld) {
  constexpr Index tile = 32;
  std::vector<double> mixtureLogs(static_cast<std::size_t>(tile * stride));

  for (Index f0 = 0; f0 < n; f0 += tile) {
    const Index f1 = std::min(n, f0 + tile);
    for (Index g0 = f0; g0 < n; g0 += tile) {
      const Index g1 = std::min(n, g0 + tile);
      for (Index f = f0; f < f1; ++f) {
        const double* pf = shapes + f * stride;
        const double* lf = logs + f * stride;
        const Index gFirst = std::max(g0, f);
        for (Index g = gFirst; g < g1; ++g) {
          mixtureOf(pf, shapes + g * stride, mixtureLogs.data() + (g - gFirst) * stride, stride);
        }
        logsOf(mixtureLogs.data(), mixtureLogs.data(), (g1 - gFirst) * stride);
        for (Index g = gFirst; g < g1; ++g) {
          const double value = distanceOfPrepared(pf, lf, shapes + g * stride, logs + g * stride,
                                                  mixtureLogs.data() + (g - gFirst) * stride, stride);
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
  }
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
  logsOf(mShapes.data(), mLogs.data(), n * stride);
}

double JensenShannonShapes::distance(Index f, Index g, double* scratch) const noexcept {
  if (f == g) return 0.0;
  // The matrix kernels take each pair with the lower index first; the sum is
  // symmetric anyway, the order only rules out any doubt.
  const Index lo = std::min(f, g);
  const Index hi = std::max(f, g);
  return distanceOfRows(shape(lo), logShape(lo), shape(hi), logShape(hi), scratch, stride());
}

RealMatrix jensenShannonDistances(const JensenShannonShapes& shapes) {
  const Index n = shapes.frameCount();
  RealMatrix D(n, n);
  if (n > 0) distancesOfAllPairs(shapes.shape(0), shapes.logShape(0), n, shapes.stride(), D.data(), nullptr, n);
  return D;
}

FloatMatrix jensenShannonFloatDistances(const JensenShannonShapes& shapes) {
  const Index n = shapes.frameCount();
  FloatMatrix D(n, n);
  if (n > 0) distancesOfAllPairs(shapes.shape(0), shapes.logShape(0), n, shapes.stride(), nullptr, D.data(), n);
  return D;
}

} // namespace veltra::algorithm
