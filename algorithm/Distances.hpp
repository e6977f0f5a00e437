#pragma once
// Distance measures between two vectors of equal length, and the matrix of
// distances between every two rows of a matrix.
//
// Kinds (eps = kEpsilon):
//   0 Manhattan          sum |a - b|
//   1 Euclidean          sqrt(sum (a - b)^2)
//   2 squared Euclidean  sum (a - b)^2
//   3 maximum            max |a - b|            (non-empty vectors only)
//   4 minimum            min |a - b|            (non-empty vectors only)
//   5 symmetric Kullback-Leibler
//                        sum a (ln a' - ln b') + sum b (ln b' - ln a'), where x' = max(x, eps)
//                        inside the logarithms only; a and b are not normalised
//   6 cosine             1 - a.b / (|a| |b|)    (not a number for a zero vector)
//   7 Jensen-Shannon     a and b floored to eps and divided by their sums,
//                        m = (a + b) / 2, sqrt((KL(a||m) + KL(b||m)) / 2) with
//                        natural logarithms: 0 for equal shapes (level does
//                        not matter), at most sqrt(ln 2) for disjoint ones.
//                        Rounding can leave the divergence of nearly equal
//                        shapes a hair below 0; it is taken as 0 (a NaN in
//                        the input still gives NaN).
// Kinds 0, 1, 2, 5 and 7 give 0 for empty vectors. Every kind is symmetric
// in its arguments, bit for bit.
//
// The kinds live in a table built once under the static-initialisation guard
// and read-only afterwards; everything here may run on several threads at
// once. Nothing here is meant for the audio thread (allocation, O(n^2 d)).
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

inline constexpr int kSquaredEuclideanDistance = 2;
inline constexpr int kJensenShannonDistance = 7;
inline constexpr int kDistanceKindCount = 8;

// Looks `kind` up in the table and applies it to copies of a and b. Throws
// std::invalid_argument for an unknown kind, vectors of different lengths,
// and empty vectors with kinds 3 and 4.
double distance(int kind, const RealVector& a, const RealVector& b);

// The n x n matrix of distances between rows f and g of X (n x d), symmetric.
// Equal to pairwiseDistancesLiteral entry for entry: bit for bit for kinds
// 0 to 6; for kind 7 to within rounding (a vectorised logarithm, another
// summation order): typically 1e-16 apart, a few 1e-14 at worst in the
// tests, more only for shapes so alike that the square root magnifies the
// rounding of a divergence near 0 (where the literal form is no more
// accurate). Two equal rows give exactly 0. Each row is floored, normalised
// and has its logarithms taken once, each unordered pair is computed once,
// and on x86-64 the kernel runs in an AVX2/FMA version, chosen at load time,
// when the processor has one: about 20 to 30 times faster than the literal
// form at 64 bands. Kind 7 is jensenShannonDistances(JensenShannonShapes(X))
// (JensenShannon.hpp, which also gives single pairs and a float matrix with
// the same bits). Runs on the calling thread only; 8 n^2 bytes for the
// result. Throws like `distance`; allocation failure: std::bad_alloc.
RealMatrix pairwiseDistances(const RealRowMatrix& X, int kind);

// The plain form, kept as the reference for tests and benchmarks: every
// ordered pair (f, g), the diagonal included, copies rows g and f into fresh
// vectors and calls `distance`.
RealMatrix pairwiseDistancesLiteral(const RealRowMatrix& X, int kind);

} // namespace veltra::algorithm
