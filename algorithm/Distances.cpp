#include "algorithm/Distances.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithm/JensenShannon.hpp"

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

} // namespace

double distance(int kind, const RealVector& a, const RealVector& b) {
  const DistanceFunction measure = lookUp(kind);
  if (a.size() != b.size()) throw std::invalid_argument("distance between vectors of different lengths");
  return measure(a, b); // copies both
}

RealMatrix pairwiseDistances(const RealRowMatrix& X, int kind) {
  if (kind == kJensenShannonDistance) return jensenShannonDistances(JensenShannonShapes(X));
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
