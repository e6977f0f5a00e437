#pragma once
// Radix-2 real FFT in double precision on split-complex data.
//
// Contract
// - Sizes are powers of two N = 2^K with order 1 <= K <= 30.
// - Packed spectrum of a real signal of N samples, in two arrays `real` and
//   `imag`: entry 0 holds DC in `real[0]` and Nyquist (bin N/2, which is real)
//   in `imag[0]`; entries 1 .. N/2-1 hold bins 1 .. N/2-1. Bins above N/2 are
//   the conjugates of the stored ones and are not kept.
// - Forward values are twice the DFT: 2*X[k], X[k] = sum_n x[n] exp(-2 pi i k n / N).
// - The inverse applies no 1/N: y[n] = sum_{k<N} Z[k] exp(+2 pi i k n / N) with
//   Z[N-k] = conj(Z[k]). Forward then inverse returns 2N times the input.
// - Input and output never alias the split arrays; the inverse uses the split
//   arrays as work space and overwrites them.
// - A transform allocates nothing and only reads the tables.
//
// Vector path: taken when every array a pass touches is 32-byte aligned (all
// buffers of this system are, see AlignedBuffer). It uses AVX2 when the
// processor has AVX2 and FMA (checked once at load time) and SSE2 otherwise,
// so a default x86-64 build runs everywhere. The scalar path serves any
// alignment and every other processor. All paths do the same operations in
// the same order, each rounded once (no fused multiply-add), from twiddles
// made by the portable sine and cosine: the bits of a transform are the same
// on every path, processor and system.
#include <cstdint>

#include "algorithm/AlignedBuffer.hpp"
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

inline constexpr int kMaxFFTOrder = 30;

// Which implementation of the passes to run. `Automatic` is what production
// uses; the other two let tests pin a path.
enum class FFTPath {
  Automatic, // widest vector unit of the processor when the data are aligned, else scalar
  Vector128, // the SSE2 kernels when the data are aligned, else scalar
  Scalar,    // plain loops whatever the alignment
};

// Order K of a transform of `size` = 2^K points. Throws std::invalid_argument
// unless size is a power of two >= 2, std::length_error above 2^kMaxFFTOrder.
int fftOrder(Index size);

// True when the processor running this code has AVX2 and FMA.
bool fftHasAvx2();

// Twiddle factors for every order 3 .. maxOrder: table L holds
// exp(-i pi j / 2^(L-1)), j < 2^(L-1), as the cosines followed by the sines,
// 32-byte aligned; and, for the complex orders 2 .. maxOrder-1, the index pairs
// that the bit-reversal permutation exchanges. Built once, read-only afterwards
// (may be shared between threads once built).
class FFTTables {
public:
  FFTTables() = default;
  // Throws std::length_error above kMaxFFTOrder and std::invalid_argument
  // below 0, before allocating anything.
  explicit FFTTables(int maxOrder);

  int maxOrder() const { return mMaxOrder; }
  // Order 3 .. maxOrder(); each array has 2^(order-1) entries.
  const double* cosines(int order) const { return mTables[order].data(); }
  const double* sines(int order) const { return mTables[order].data() + (Index(1) << (order - 1)); }
  // Complex order 2 .. maxOrder()-1: swapCount(order) pairs (i, j), interleaved.
  const std::uint32_t* swaps(int order) const { return mSwaps[order].data(); }
  Index swapCount(int order) const { return mSwaps[order].size() / 2; }

private:
  int mMaxOrder = 0;
  AlignedBuffer<double> mTables[kMaxFFTOrder + 1];
  AlignedBuffer<std::uint32_t> mSwaps[kMaxFFTOrder + 1];
};

// Packed spectrum (times 2) of the first min(length, 2^order) samples of
// `input`, zero-padded at the end to 2^order samples. `real` and `imag` need
// 2^(order-1) entries. Requires 1 <= order <= tables.maxOrder().
void forwardReal(const FFTTables& tables, const double* input, Index length, double* real, double* imag,
                 int order, FFTPath path = FFTPath::Automatic);

// 2^order samples into `output` from the packed spectrum in `real`/`imag`
// (overwritten). Requires 1 <= order <= tables.maxOrder().
void inverseReal(const FFTTables& tables, double* real, double* imag, double* output, int order,
                 FFTPath path = FFTPath::Automatic);

// One transform size with its tables and split work buffer, all allocated at
// construction. Owned by one thread at a time.
class FFT {
public:
  // Throws std::invalid_argument unless size is a power of two >= 2 and
  // std::length_error above 2^kMaxFFTOrder, before allocating anything;
  // std::bad_alloc when memory runs out.
  explicit FFT(Index size);

  Index size() const { return mSize; }
  Index binCount() const { return mBinCount; } // N/2 + 1
  int order() const { return mOrder; }
  const FFTTables& tables() const { return mTables; }

  // Split work buffer, binCount() entries each: the packed spectrum uses the
  // first N/2, the last entry is room for an unpacked Nyquist value.
  double* real() { return mReal.data(); }
  double* imag() { return mImag.data(); }
  const double* real() const { return mReal.data(); }
  const double* imag() const { return mImag.data(); }

  // Forward transform of `input` (length samples, see forwardReal) into the
  // work buffer.
  void forward(const double* input, Index length, FFTPath path = FFTPath::Automatic);
  // Inverse transform of the work buffer (destroyed) into N samples at `output`.
  void inverse(double* output, FFTPath path = FFTPath::Automatic);

private:
  Index mSize = 0;
  Index mBinCount = 0;
  int mOrder = 0;
  FFTTables mTables;
  AlignedBuffer<double> mReal;
  AlignedBuffer<double> mImag;
};

} // namespace veltra::algorithm
