#pragma once
// The Jensen-Shannon distance between band rows in its fast form: rows
// prepared once, then every pair (the matrix kernels) or one pair on demand
// (`JensenShannonShapes::distance`), all three giving the same bits.
//
// Preparation of a row x of d bands: floored to kEpsilon, divided by its sum
// (its shape p), padded with 1.0 to `stride` values (a multiple of 8; a
// padding lane adds exactly 0), and ln p taken with the kernel's own vector
// logarithm. Per pair only ln m, m = (p + q) / 2, is taken, and the distance
// is sqrt(max(0, (sum p (ln p - ln m) + q (ln q - ln m)) / 2)), summed in a
// fixed order (two groups of four lanes, then the lanes pairwise). Equal rows
// give exactly 0; the result is symmetric bit for bit; a NaN in a row gives
// NaN against every other row. How it compares with the plainly written
// form: see pairwiseDistances in Distances.hpp.
//
// On x86-64 the kernels run in an AVX2/FMA version, chosen once at load
// time, when the processor has one; the choice is the same for every call in
// a process, so the matrix and the single pair agree wherever they run. The
// two versions may differ in the last bits: GCC contracts a * b + c into a
// fused multiply-add in C++ even under -std=c++17 (its default for C++ is
// -ffp-contract=fast), so the AVX2/FMA version rounds some steps of the
// logarithm and of the sum once instead of twice. Each version is
// consistent in itself, since every pair is computed by one out-of-line
// function whatever the caller, and every logarithm (the rows' own and the
// mixtures') by another. A build that targets AVX2 + FMA throughout
// (-march=native on such a machine) has just the one version.
#include "algorithm/FloatDistances.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

// Prepared rows of a band matrix. Built on the non-real-time side (allocates
// 2 T stride doubles: 5.3 MB at T = 5168 and 64 bands); afterwards read-only,
// so one object may serve several threads at once, each with its own scratch.
class JensenShannonShapes {
public:
  JensenShannonShapes() = default; // no frames
  // X: T frames x d bands, one band row per frame. Allocation failure:
  // std::bad_alloc.
  explicit JensenShannonShapes(const RealRowMatrix& X);
  // Shapes made before (a model file): `shapes` holds T rows of stride()
  // values for `bands` bands, as shape() gives them; the logarithms are
  // taken again as the constructor above takes them, so the pairs give the
  // same bits. The caller checks the values (NaN or in (0, 1], padding 1).
  // A width other than the stride of `bands`: std::invalid_argument.
  static JensenShannonShapes fromShapes(Index bands, RealRowMatrix shapes);

  Index frameCount() const noexcept { return mShapes.rows(); }
  Index bandCount() const noexcept { return mBands; }
  Index stride() const noexcept { return mShapes.cols(); }
  // Doubles of scratch that `distance` takes (0 with 0 bands).
  Index scratchSize() const noexcept { return mShapes.cols(); }

  // Distance between frames f and g, 0 <= f, g < frameCount(): bit for bit
  // the entry (f, g) of pairwiseDistances(X, kJensenShannonDistance) and of
  // jensenShannonDistances(*this), except that (f, f) is always exactly 0
  // (the matrix holds NaN there for a row with NaN in it). `scratch` holds
  // scratchSize() doubles; the kernel works in about 2 KB of its own stack
  // and never writes it, so several threads may pass the same one.
  // Real-time safe: no allocation, no lock, no throw; O(d).
  double distance(Index f, Index g, double* scratch) const noexcept;

  // Row f's shape and its logarithms, stride() values each (bands first).
  const double* shape(Index f) const noexcept { return mShapes.data() + f * mShapes.cols(); }
  const double* logShape(Index f) const noexcept { return mLogs.data() + f * mLogs.cols(); }

private:
  Index mBands = 0;
  RealRowMatrix mShapes; // T x stride
  RealRowMatrix mLogs;   // T x stride
};

class ProgressStep;

// The matrix kernels below spread their pairs over the analysis threads
// (parallelFor) in tiles of 32 x 32 frames, each pair computed once by the
// one pair function: the same bits for any thread count. A cancel of the
// calling analysis is seen within a millisecond or so (AnalysisCancelled).
// `progress`, when given, is advanced by one unit per tile,
// jensenShannonTileCount(T) in all.
Index jensenShannonTileCount(Index frames);

// The T x T matrix of distances of every two prepared rows, both triangles,
// diagonal as the kernel gives it (0, NaN for a row with NaN). 8 T^2 bytes.
RealMatrix jensenShannonDistances(const JensenShannonShapes& shapes, ProgressStep* progress = nullptr);

// The same matrix with each entry rounded toward -inf to a float
// (roundDownToFloat): f <= d < nextafter(f, +inf) for the exact double d.
// The diagonal is exactly 0, also for a row with NaN; NaN entries stay NaN.
// No T x T double is held on the way: 4 T^2 bytes for the result (107 MB at
// T = 5168) and about 2 KB of stack per thread; about the time of
// jensenShannonDistances. Allocation failure: std::bad_alloc.
FloatMatrix jensenShannonFloatDistances(const JensenShannonShapes& shapes, ProgressStep* progress = nullptr);

} // namespace veltra::algorithm
