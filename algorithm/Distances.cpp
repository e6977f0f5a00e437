#include "algorithm/Distances.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// The Jensen-Shannon kernel is cloned for x86-64-v3 (AVX2 + FMA) and the
// baseline; the loader's ifunc resolver picks one per process, so a portable
// build still runs the wide version where the processor has it. Not under
// ThreadSanitizer, whose runtime is not up yet when the resolvers run.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define VELTRA_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELTRA_WIDE_CLONES
#endif

namespace veltra::algorithm {

namespace {

using DistanceFunction = double (*)(RealVector, RealVector);

// The measures proper work on const references, so that the production form
// can run them on rows copied once. They are kept out of line so that the
// literal form (through the table) and the production form run the very same
// machine code and agree bit for bit.
[[gnu::noinline]] double manhattanOf(const RealVector& a, const RealVector& b) {
  return (a - b).cwiseAbs().sum();
}
[[gnu::noinline]] double euclideanOf(const RealVector& a, const RealVector& b) {
  return std::sqrt((a - b).squaredNorm());
}
[[gnu::noinline]] double squaredEuclideanOf(const RealVector& a, const RealVector& b) {
  return (a - b).squaredNorm();
}
[[gnu::noinline]] double maximumOf(const RealVector& a, const RealVector& b) {
  if (a.size() == 0) throw std::invalid_argument("the maximum distance needs non-empty vectors");
  return (a - b).cwiseAbs().maxCoeff();
}
[[gnu::noinline]] double minimumOf(const RealVector& a, const RealVector& b) {
  if (a.size() == 0) throw std::invalid_argument("the minimum distance needs non-empty vectors");
  return (a - b).cwiseAbs().minCoeff();
}
[[gnu::noinline]] double symmetricKullbackLeiblerOf(const RealVector& a, const RealVector& b) {
  const Eigen::ArrayXd logA = a.array().max(kEpsilon).log();
  const Eigen::ArrayXd logB = b.array().max(kEpsilon).log();
  return (a.array() * (logA - logB)).sum() + (b.array() * (logB - logA)).sum();
}
[[gnu::noinline]] double cosineOf(const RealVector& a, const RealVector& b) {
  return 1.0 - a.dot(b) / (a.norm() * b.norm());
}

// Floors to kEpsilon and divides by the sum: the band shape that the
// Jensen-Shannon distance compares.
[[gnu::noinline]] void floorAndNormalise(RealVector& v) {
  v = v.cwiseMax(kEpsilon);
  v /= v.sum();
}

// Rounding can leave the divergence of nearly equal shapes a hair below 0;
// that is 0, while a NaN (from non-finite input) stays NaN.
inline double jensenShannonOfDivergenceSum(double sum) { return std::sqrt(sum < 0.0 ? 0.0 : 0.5 * sum); }

double jensenShannon(RealVector a, RealVector b) {
  floorAndNormalise(a);
  floorAndNormalise(b);
  const Eigen::ArrayXd logM = (0.5 * (a.array() + b.array())).log();
  const double klA = (a.array() * (a.array().log() - logM)).sum();
  const double klB = (b.array() * (b.array().log() - logM)).sum();
  return jensenShannonOfDivergenceSum(klA + klB);
}

template <double (*Measure)(const RealVector&, const RealVector&)>
double byValue(RealVector a, RealVector b) {
  return Measure(a, b);
}

const std::unordered_map<int, DistanceFunction>& distanceTable() {
  static const std::unordered_map<int, DistanceFunction> table{
      {0, &byValue<manhattanOf>},
      {1, &byValue<euclideanOf>},
      {2, &byValue<squaredEuclideanOf>},
      {3, &byValue<maximumOf>},
      {4, &byValue<minimumOf>},
      {5, &byValue<symmetricKullbackLeiblerOf>},
      {6, &byValue<cosineOf>},
      {7, &jensenShannon},
  };
  return table;
}

DistanceFunction lookUp(int kind) {
  const auto& table = distanceTable();
  const auto found = table.find(kind);
  if (found == table.end()) throw std::invalid_argument("unknown distance kind " + std::to_string(kind));
  return found->second;
}

using CRefMeasure = double (*)(const RealVector&, const RealVector&);

CRefMeasure measureOf(int kind) {
  switch (kind) {
  case 0: return &manhattanOf;
  case 1: return &euclideanOf;
  case 2: return &squaredEuclideanOf;
  case 3: return &maximumOf;
  case 4: return &minimumOf;
  case 5: return &symmetricKullbackLeiblerOf;
  case 6: return &cosineOf;
  default: return nullptr;
  }
}

// ---- Jensen-Shannon kernel -------------------------------------------------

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
// logarithm of the kernel below comes from here, so equal inputs give equal
// logarithms bit for bit, wherever they come from.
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

// Jensen-Shannon distances of every pair of n prepared rows. `shapes` holds
// the floored, normalised rows, `stride` (a multiple of kRowAlign) values
// apart, padded with 1.0 (a padding lane adds exactly 0). D is column-major
// with leading dimension ldD; every entry of its n x n top-left block is
// written. Per band and pair the only logarithm taken is that of the mixture
// m = (p + q) / 2; the rows' own logarithms are taken once. Pairs are taken
// in square tiles so that both rows of a pair come from cache: for each row
// f of a tile, the mixtures with the tile's rows g are formed and their
// logarithms taken in one stream, then summed as
//   sum p (ln p - ln m) + q (ln q - ln m).
// A row's distance to itself, or to an equal row, is exactly 0: m is then p.
VELTRA_WIDE_CLONES
void jensenShannonPairs(const double* shapes, Index n, Index stride, double* D, Index ldD) {
  constexpr Index tile = 32;
  std::vector<double> ownLogs(static_cast<std::size_t>(n * stride));
  logsOf(shapes, ownLogs.data(), n * stride);
  std::vector<double> mixtureLogs(static_cast<std::size_t>(tile * stride));

  for (Index f0 = 0; f0 < n; f0 += tile) {
    const Index f1 = std::min(n, f0 + tile);
    for (Index g0 = f0; g0 < n; g0 += tile) {
      const Index g1 = std::min(n, g0 + tile);
      for (Index f = f0; f < f1; ++f) {
        const double* pf = shapes + f * stride;
        const double* lf = ownLogs.data() + f * stride;
        const Index gFirst = std::max(g0, f);
        for (Index g = gFirst; g < g1; ++g) {
          const double* pg = shapes + g * stride;
          double* mixture = mixtureLogs.data() + (g - gFirst) * stride;
          for (Index i = 0; i < stride; i += kLanes) {
            Lanes a, b;
            load(pf + i, a);
            load(pg + i, b);
            const Lanes m = 0.5 * (a + b);
            std::memcpy(mixture + i, &m, sizeof m);
          }
        }
        logsOf(mixtureLogs.data(), mixtureLogs.data(), (g1 - gFirst) * stride);
        for (Index g = gFirst; g < g1; ++g) {
          const double* pg = shapes + g * stride;
          const double* lg = ownLogs.data() + g * stride;
          const double* lm = mixtureLogs.data() + (g - gFirst) * stride;
          Lanes acc0 = {0.0, 0.0, 0.0, 0.0};
          Lanes acc1 = {0.0, 0.0, 0.0, 0.0};
          for (Index i = 0; i < stride; i += kRowAlign) {
            Lanes a0, a1, b0, b1, la0, la1, lb0, lb1, lm0, lm1;
            load(pf + i, a0);
            load(pf + i + kLanes, a1);
            load(pg + i, b0);
            load(pg + i + kLanes, b1);
            load(lf + i, la0);
            load(lf + i + kLanes, la1);
            load(lg + i, lb0);
            load(lg + i + kLanes, lb1);
            load(lm + i, lm0);
            load(lm + i + kLanes, lm1);
            acc0 += a0 * (la0 - lm0) + b0 * (lb0 - lm0);
            acc1 += a1 * (la1 - lm1) + b1 * (lb1 - lm1);
          }
          const Lanes acc = acc0 + acc1;
          const double value = jensenShannonOfDivergenceSum((acc[0] + acc[1]) + (acc[2] + acc[3]));
          D[f * ldD + g] = value;
          D[g * ldD + f] = value;
        }
      }
    }
  }
}

RealMatrix jensenShannonMatrix(const RealRowMatrix& X) {
  const Index n = X.rows();
  const Index d = X.cols();
  const Index stride = (d + kRowAlign - 1) / kRowAlign * kRowAlign;
  // A shape value is NaN (non-finite input) or lies in [eps / sum, 1]. Only
  // subnormal ones, which need a sum above 2^970, leave the domain of the
  // vector logarithm; their terms stay below 1e-300 and cannot show in a
  // distance, and a NaN still reaches the result through the products.
  RealRowMatrix shapes = RealRowMatrix::Ones(n, stride);
  RealVector row(d);
  for (Index f = 0; f < n; ++f) {
    row = X.row(f).transpose();
    floorAndNormalise(row);
    shapes.row(f).head(d) = row.transpose();
  }
  RealMatrix D(n, n);
  jensenShannonPairs(shapes.data(), n, stride, D.data(), D.rows());
  return D;
}

} // namespace

double distance(int kind, const RealVector& a, const RealVector& b) {
  const DistanceFunction measure = lookUp(kind);
  if (a.size() != b.size()) throw std::invalid_argument("distance between vectors of different lengths");
  return measure(a, b); // copies both
}

RealMatrix pairwiseDistances(const RealRowMatrix& X, int kind) {
  if (kind == kJensenShannonDistance) return jensenShannonMatrix(X);
  const CRefMeasure measure = measureOf(kind);
  if (measure == nullptr) lookUp(kind); // throws for the unknown kind
  const Index n = X.rows();
  std::vector<RealVector> rows(static_cast<std::size_t>(n));
  for (Index f = 0; f < n; ++f) rows[static_cast<std::size_t>(f)] = X.row(f).transpose();
  RealMatrix D(n, n);
  for (Index f = 0; f < n; ++f) {
    for (Index g = f; g < n; ++g) {
      D(g, f) = D(f, g) = measure(rows[static_cast<std::size_t>(f)], rows[static_cast<std::size_t>(g)]);
    }
  }
  return D;
}

RealMatrix pairwiseDistancesLiteral(const RealRowMatrix& X, int kind) {
  const Index n = X.rows();
  RealMatrix D = RealMatrix::Zero(n, n);
  for (Index f = 0; f < n; ++f) {
    for (Index g = 0; g < n; ++g) {
      // The fresh copies become the function's by-value arguments.
      D(f, g) = lookUp(kind)(RealVector(X.row(f).transpose()), RealVector(X.row(g).transpose()));
    }
  }
  return D;
}

} // namespace veltra::algorithm
