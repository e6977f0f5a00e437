#include "algorithm/FFT.hpp"

#include "algorithm/PortableMath.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__SSE2__)
#define VELTRA_FFT_X86 1
#include <immintrin.h>
#else
#define VELTRA_FFT_X86 0
#endif

namespace veltra::algorithm {
namespace {

// ---------------------------------------------------------------------------
// Path selection

enum class Kernel { Scalar, Sse2, Avx2 };

bool detectAvx2() {
#if VELTRA_FFT_X86 && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init(); // required when called during static initialisation
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Decided once at load time so that the audio thread never meets a guard.
const bool kHasAvx2 = detectAvx2();

Kernel chooseKernel(FFTPath path, bool aligned) {
#if VELTRA_FFT_X86
  if (!aligned || path == FFTPath::Scalar) return Kernel::Scalar;
  if (path == FFTPath::Vector128 || !kHasAvx2) return Kernel::Sse2;
  return Kernel::Avx2;
#else
  (void)path;
  (void)aligned;
  return Kernel::Scalar;
#endif
}

// ---------------------------------------------------------------------------
// Scalar kernels

void unzipScalar(const double* x, Index pairs, double* re, double* im) {
  for (Index i = 0; i < pairs; ++i) {
    re[i] = x[2 * i];
    im[i] = x[2 * i + 1];
  }
}

void zipScalar(const double* re, const double* im, Index pairs, double* y) {
  for (Index i = 0; i < pairs; ++i) {
    y[2 * i] = re[i];
    y[2 * i + 1] = im[i];
  }
}

// One decimation-in-time stage: combines blocks of 2*half points with the
// twiddles w[k] = cos[k] + i sin[k], k < half.
void stageScalar(double* re, double* im, Index n, Index half, const double* cs, const double* sn) {
  for (Index j = 0; j < n; j += 2 * half) {
    double* ar = re + j;
    double* ai = im + j;
    double* br = ar + half;
    double* bi = ai + half;
    for (Index k = 0; k < half; ++k) {
      const double tr = br[k] * cs[k] - bi[k] * sn[k];
      const double ti = br[k] * sn[k] + bi[k] * cs[k];
      br[k] = ar[k] - tr;
      bi[k] = ai[k] - ti;
      ar[k] += tr;
      ai[k] += ti;
    }
  }
}

// The first two radix-2 stages, done before the bit-reversal permutation: for
// every m < n/4 the 4-point DFT of (x[m], x[m + n/4], x[m + n/2], x[m + 3n/4]),
// output k stored at m + rev2(k) n/4, so that the permutation then leaves each
// group of four in the order the later stages expect.
inline void radix4Point(double* r0, double* i0, double* r1, double* i1, double* r2, double* i2, double* r3,
                        double* i3) {
  const double ar = *r0 + *r2, ai = *i0 + *i2; // a + c
  const double br = *r0 - *r2, bi = *i0 - *i2; // a - c
  const double cr = *r1 + *r3, ci = *i1 + *i3; // b + d
  const double dr = *r1 - *r3, di = *i1 - *i3; // b - d
  *r0 = ar + cr; // y0
  *i0 = ai + ci;
  *r1 = ar - cr; // y2 -> m + n/4
  *i1 = ai - ci;
  *r2 = br + di; // y1 = (a - c) - i (b - d) -> m + n/2
  *i2 = bi - dr;
  *r3 = br - di; // y3 = (a - c) + i (b - d) -> m + 3n/4
  *i3 = bi + dr;
}

void firstStagesScalar(double* re, double* im, Index n) {
  const Index q = n / 4;
  for (Index m = 0; m < q; ++m) {
    radix4Point(re + m, im + m, re + m + q, im + m + q, re + m + 2 * q, im + m + 2 * q, re + m + 3 * q,
                im + m + 3 * q);
  }
}

// ---------------------------------------------------------------------------
// Vector kernels (x86 only). Every pointer is 32-byte aligned and every count
// a multiple of the vector width, which the callers guarantee.

#if VELTRA_FFT_X86

void unzipSse2(const double* x, Index pairs, double* re, double* im) {
  Index i = 0;
  for (; i + 2 <= pairs; i += 2) {
    const __m128d a = _mm_load_pd(x + 2 * i);
    const __m128d b = _mm_load_pd(x + 2 * i + 2);
    _mm_store_pd(re + i, _mm_unpacklo_pd(a, b));
    _mm_store_pd(im + i, _mm_unpackhi_pd(a, b));
  }
  unzipScalar(x + 2 * i, pairs - i, re + i, im + i);
}

void zipSse2(const double* re, const double* im, Index pairs, double* y) {
  Index i = 0;
  for (; i + 2 <= pairs; i += 2) {
    const __m128d r = _mm_load_pd(re + i);
    const __m128d m = _mm_load_pd(im + i);
    _mm_store_pd(y + 2 * i, _mm_unpacklo_pd(r, m));
    _mm_store_pd(y + 2 * i + 2, _mm_unpackhi_pd(r, m));
  }
  zipScalar(re + i, im + i, pairs - i, y + 2 * i);
}

void stageSse2(double* re, double* im, Index n, Index half, const double* cs, const double* sn) {
  for (Index j = 0; j < n; j += 2 * half) {
    double* ar = re + j;
    double* ai = im + j;
    double* br = ar + half;
    double* bi = ai + half;
    for (Index k = 0; k < half; k += 2) {
      const __m128d wr = _mm_load_pd(cs + k);
      const __m128d wi = _mm_load_pd(sn + k);
      const __m128d xr = _mm_load_pd(br + k);
      const __m128d xi = _mm_load_pd(bi + k);
      const __m128d tr = _mm_sub_pd(_mm_mul_pd(xr, wr), _mm_mul_pd(xi, wi));
      const __m128d ti = _mm_add_pd(_mm_mul_pd(xr, wi), _mm_mul_pd(xi, wr));
      const __m128d yr = _mm_load_pd(ar + k);
      const __m128d yi = _mm_load_pd(ai + k);
      _mm_store_pd(br + k, _mm_sub_pd(yr, tr));
      _mm_store_pd(bi + k, _mm_sub_pd(yi, ti));
      _mm_store_pd(ar + k, _mm_add_pd(yr, tr));
      _mm_store_pd(ai + k, _mm_add_pd(yi, ti));
    }
  }
}

void firstStagesSse2(double* re, double* im, Index n) {
  const Index q = n / 4;
  double* r0 = re;
  double* r1 = re + q;
  double* r2 = re + 2 * q;
  double* r3 = re + 3 * q;
  double* i0 = im;
  double* i1 = im + q;
  double* i2 = im + 2 * q;
  double* i3 = im + 3 * q;
  for (Index m = 0; m < q; m += 2) {
    const __m128d x0r = _mm_load_pd(r0 + m), x0i = _mm_load_pd(i0 + m);
    const __m128d x1r = _mm_load_pd(r1 + m), x1i = _mm_load_pd(i1 + m);
    const __m128d x2r = _mm_load_pd(r2 + m), x2i = _mm_load_pd(i2 + m);
    const __m128d x3r = _mm_load_pd(r3 + m), x3i = _mm_load_pd(i3 + m);
    const __m128d ar = _mm_add_pd(x0r, x2r), ai = _mm_add_pd(x0i, x2i);
    const __m128d br = _mm_sub_pd(x0r, x2r), bi = _mm_sub_pd(x0i, x2i);
    const __m128d cr = _mm_add_pd(x1r, x3r), ci = _mm_add_pd(x1i, x3i);
    const __m128d dr = _mm_sub_pd(x1r, x3r), di = _mm_sub_pd(x1i, x3i);
    _mm_store_pd(r0 + m, _mm_add_pd(ar, cr));
    _mm_store_pd(i0 + m, _mm_add_pd(ai, ci));
    _mm_store_pd(r1 + m, _mm_sub_pd(ar, cr));
    _mm_store_pd(i1 + m, _mm_sub_pd(ai, ci));
    _mm_store_pd(r2 + m, _mm_add_pd(br, di));
    _mm_store_pd(i2 + m, _mm_sub_pd(bi, dr));
    _mm_store_pd(r3 + m, _mm_sub_pd(br, di));
    _mm_store_pd(i3 + m, _mm_add_pd(bi, dr));
  }
}

__attribute__((target("avx2,fma"))) void unzipAvx2(const double* x, Index pairs, double* re, double* im) {
  Index i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m256d a = _mm256_load_pd(x + 2 * i);     // x0 x1 x2 x3
    const __m256d b = _mm256_load_pd(x + 2 * i + 4); // x4 x5 x6 x7
    // (x0 x4 x2 x6) and (x1 x5 x3 x7), then lanes reordered to 0 2 1 3.
    _mm256_store_pd(re + i, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
    _mm256_store_pd(im + i, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
  }
  unzipScalar(x + 2 * i, pairs - i, re + i, im + i);
}

__attribute__((target("avx2,fma"))) void zipAvx2(const double* re, const double* im, Index pairs, double* y) {
  Index i = 0;
  for (; i + 4 <= pairs; i += 4) {
    const __m256d r = _mm256_permute4x64_pd(_mm256_load_pd(re + i), 0xD8); // r0 r2 r1 r3
    const __m256d m = _mm256_permute4x64_pd(_mm256_load_pd(im + i), 0xD8); // i0 i2 i1 i3
    _mm256_store_pd(y + 2 * i, _mm256_unpacklo_pd(r, m));                  // r0 i0 r1 i1
    _mm256_store_pd(y + 2 * i + 4, _mm256_unpackhi_pd(r, m));              // r2 i2 r3 i3
  }
  zipScalar(re + i, im + i, pairs - i, y + 2 * i);
}

__attribute__((target("avx2,fma"))) void stageAvx2(double* re, double* im, Index n, Index half, const double* cs,
                                                   const double* sn) {
  for (Index j = 0; j < n; j += 2 * half) {
    double* ar = re + j;
    double* ai = im + j;
    double* br = ar + half;
    double* bi = ai + half;
    for (Index k = 0; k < half; k += 4) {
      const __m256d wr = _mm256_load_pd(cs + k);
      const __m256d wi = _mm256_load_pd(sn + k);
      const __m256d xr = _mm256_load_pd(br + k);
      const __m256d xi = _mm256_load_pd(bi + k);
      // Products and sums rounded one by one, as the SSE2 and scalar stages
      // round them: a fused multiply-add here would give other last bits.
      const __m256d tr = _mm256_sub_pd(_mm256_mul_pd(xr, wr), _mm256_mul_pd(xi, wi));
      const __m256d ti = _mm256_add_pd(_mm256_mul_pd(xr, wi), _mm256_mul_pd(xi, wr));
      const __m256d yr = _mm256_load_pd(ar + k);
      const __m256d yi = _mm256_load_pd(ai + k);
      _mm256_store_pd(br + k, _mm256_sub_pd(yr, tr));
      _mm256_store_pd(bi + k, _mm256_sub_pd(yi, ti));
      _mm256_store_pd(ar + k, _mm256_add_pd(yr, tr));
      _mm256_store_pd(ai + k, _mm256_add_pd(yi, ti));
    }
  }
}

__attribute__((target("avx2,fma"))) void firstStagesAvx2(double* re, double* im, Index n) {
  const Index q = n / 4;
  double* r0 = re;
  double* r1 = re + q;
  double* r2 = re + 2 * q;
  double* r3 = re + 3 * q;
  double* i0 = im;
  double* i1 = im + q;
  double* i2 = im + 2 * q;
  double* i3 = im + 3 * q;
  for (Index m = 0; m < q; m += 4) {
    const __m256d x0r = _mm256_load_pd(r0 + m), x0i = _mm256_load_pd(i0 + m);
    const __m256d x1r = _mm256_load_pd(r1 + m), x1i = _mm256_load_pd(i1 + m);
    const __m256d x2r = _mm256_load_pd(r2 + m), x2i = _mm256_load_pd(i2 + m);
    const __m256d x3r = _mm256_load_pd(r3 + m), x3i = _mm256_load_pd(i3 + m);
    const __m256d ar = _mm256_add_pd(x0r, x2r), ai = _mm256_add_pd(x0i, x2i);
    const __m256d br = _mm256_sub_pd(x0r, x2r), bi = _mm256_sub_pd(x0i, x2i);
    const __m256d cr = _mm256_add_pd(x1r, x3r), ci = _mm256_add_pd(x1i, x3i);
    const __m256d dr = _mm256_sub_pd(x1r, x3r), di = _mm256_sub_pd(x1i, x3i);
    _mm256_store_pd(r0 + m, _mm256_add_pd(ar, cr));
    _mm256_store_pd(i0 + m, _mm256_add_pd(ai, ci));
    _mm256_store_pd(r1 + m, _mm256_sub_pd(ar, cr));
    _mm256_store_pd(i1 + m, _mm256_sub_pd(ai, ci));
    _mm256_store_pd(r2 + m, _mm256_add_pd(br, di));
    _mm256_store_pd(i2 + m, _mm256_sub_pd(bi, dr));
    _mm256_store_pd(r3 + m, _mm256_sub_pd(br, di));
    _mm256_store_pd(i3 + m, _mm256_add_pd(bi, dr));
  }
}

#endif // VELTRA_FFT_X86

void unzip(Kernel kernel, const double* x, Index pairs, double* re, double* im) {
  switch (kernel) {
#if VELTRA_FFT_X86
  case Kernel::Avx2: unzipAvx2(x, pairs, re, im); return;
  case Kernel::Sse2: unzipSse2(x, pairs, re, im); return;
#endif
  default: unzipScalar(x, pairs, re, im); return;
  }
}

void zip(Kernel kernel, const double* re, const double* im, Index pairs, double* y) {
  switch (kernel) {
#if VELTRA_FFT_X86
  case Kernel::Avx2: zipAvx2(re, im, pairs, y); return;
  case Kernel::Sse2: zipSse2(re, im, pairs, y); return;
#endif
  default: zipScalar(re, im, pairs, y); return;
  }
}

// ---------------------------------------------------------------------------
// Complex transform of 2^order points, in place, natural order in and out.

// Bit-reversal permutation from the table of index pairs (i < j) to exchange.
void bitReverse(double* re, double* im, const std::uint32_t* swaps, Index pairs) {
  for (Index p = 0; p < pairs; ++p) {
    const std::uint32_t i = swaps[2 * p];
    const std::uint32_t j = swaps[2 * p + 1];
    std::swap(re[i], re[j]);
    std::swap(im[i], im[j]);
  }
}

// Radix-2 decimation in time: the first two stages as one radix-4 pass before
// the permutation, then one pass per stage, the stage that combines blocks of
// 2^s points using the order-s table.
void complexForward(const FFTTables& tables, double* re, double* im, int order, Kernel kernel) {
  const Index n = Index(1) << order;
  if (order == 0) return;
  if (order == 1) {
    const double r = re[1], i = im[1];
    re[1] = re[0] - r;
    im[1] = im[0] - i;
    re[0] += r;
    im[0] += i;
    return;
  }
  // The vector passes need at least one full vector per stream.
  switch (order >= 4 ? kernel : Kernel::Scalar) {
#if VELTRA_FFT_X86
  case Kernel::Avx2: firstStagesAvx2(re, im, n); break;
  case Kernel::Sse2: firstStagesSse2(re, im, n); break;
#endif
  default: firstStagesScalar(re, im, n); break;
  }
  bitReverse(re, im, tables.swaps(order), tables.swapCount(order));
  for (int s = 3; s <= order; ++s) {
    const Index half = Index(1) << (s - 1);
    const double* cs = tables.cosines(s);
    const double* sn = tables.sines(s);
    switch (kernel) {
#if VELTRA_FFT_X86
    case Kernel::Avx2: stageAvx2(re, im, n, half, cs, sn); break;
    case Kernel::Sse2: stageSse2(re, im, n, half, cs, sn); break;
#endif
    default: stageScalar(re, im, n, half, cs, sn); break;
    }
  }
}

// ---------------------------------------------------------------------------
// Real <-> half-size complex

// Turns the M-point transform Z of z[n] = x[2n] + i x[2n+1] into the packed
// spectrum 2X of x (N = 2M). With a = Z[k], b = conj(Z[M-k]), S = a + b,
// D = a - b, w = exp(-2 pi i k / N):
//   2X[k] = S - i w D,   2X[M-k] = conj(S + i w D).
void realPostPass(double* re, double* im, Index m, const double* cs, const double* sn) {
  const double z0r = re[0], z0i = im[0];
  re[0] = 2.0 * (z0r + z0i);
  im[0] = 2.0 * (z0r - z0i);
  for (Index k = 1, j = m - 1; k <= j; ++k, --j) {
    const double sr = re[k] + re[j], si = im[k] - im[j];
    const double dr = re[k] - re[j], di = im[k] + im[j];
    const double tr = cs[k] * dr - sn[k] * di;
    const double ti = cs[k] * di + sn[k] * dr;
    re[k] = sr + ti;
    im[k] = si - tr;
    re[j] = sr - ti;
    im[j] = -(si + tr);
  }
}

// Exact inverse of realPostPass up to the factor 2M: from the packed Z builds
// C[k] = S + i conj(w) D, C[M-k] = conj(S - i conj(w) D), C[0] = (d + q) + i (d - q),
// whose inverse M-point transform interleaves into y.
void realPrePass(double* re, double* im, Index m, const double* cs, const double* sn) {
  const double d = re[0], q = im[0];
  re[0] = d + q;
  im[0] = d - q;
  for (Index k = 1, j = m - 1; k <= j; ++k, --j) {
    const double sr = re[k] + re[j], si = im[k] - im[j];
    const double dr = re[k] - re[j], di = im[k] + im[j];
    const double ur = cs[k] * dr + sn[k] * di;
    const double ui = cs[k] * di - sn[k] * dr;
    re[k] = sr - ui;
    im[k] = si + ur;
    re[j] = sr + ui;
    im[j] = ur - si;
  }
}

} // namespace

bool fftHasAvx2() { return kHasAvx2; }

// ---------------------------------------------------------------------------

FFTTables::FFTTables(int maxOrder) {
  if (maxOrder > kMaxFFTOrder) {
    throw std::length_error("FFT order " + std::to_string(maxOrder) + " above the maximum " +
                            std::to_string(kMaxFFTOrder));
  }
  if (maxOrder < 0) throw std::invalid_argument("negative FFT order");
  // Exchanges of the bit-reversal permutation of every complex order the real
  // transforms up to maxOrder use (Gold-Rader counter, pairs with i < j).
  for (int order = 2; order < maxOrder; ++order) {
    const Index n = Index(1) << order;
    AlignedBuffer<std::uint32_t>& swaps = mSwaps[order];
    swaps.resize(n); // fewer than n/2 pairs
    Index pairs = 0;
    Index j = 0;
    for (Index i = 0; i < n - 1; ++i) {
      if (i < j) {
        swaps[2 * pairs] = static_cast<std::uint32_t>(i);
        swaps[2 * pairs + 1] = static_cast<std::uint32_t>(j);
        ++pairs;
      }
      Index bit = n >> 1;
      while (j & bit) {
        j ^= bit;
        bit >>= 1;
      }
      j |= bit;
    }
    swaps.resize(2 * pairs);
  }
  for (int order = 3; order <= maxOrder; ++order) {
    const Index count = Index(1) << (order - 1);
    AlignedBuffer<double>& table = mTables[order];
    table.resize(2 * count);
    // exp(-i pi j / count) is -j / (2 count) of a turn; the portable form
    // gives every system the same factors, hence the same spectra.
    for (Index j = 0; j < count; ++j) {
      const SineCosine w = sineCosineOfTurns(-j, 2 * count);
      table[j] = w.cosine;
      table[count + j] = w.sine;
    }
  }
  mMaxOrder = maxOrder;
}

void forwardReal(const FFTTables& tables, const double* input, Index length, double* real, double* imag, int order,
                 FFTPath path) {
  const Index n = Index(1) << order;
  const Index m = n / 2;
  const Index used = length < 0 ? 0 : (length > n ? n : length);
  const Index pairs = used / 2;

  const bool copyAligned = isAligned32(input) && isAligned32(real) && isAligned32(imag);
  unzip(chooseKernel(path, copyAligned), input, pairs, real, imag);
  if (used < n) {
    real[pairs] = (used % 2 == 1) ? input[used - 1] : 0.0;
    imag[pairs] = 0.0;
    for (Index i = pairs + 1; i < m; ++i) {
      real[i] = 0.0;
      imag[i] = 0.0;
    }
  }

  if (order == 1) {
    const double x0 = real[0], x1 = imag[0];
    real[0] = 2.0 * (x0 + x1);
    imag[0] = 2.0 * (x0 - x1);
    return;
  }
  if (order == 2) {
    const double x0 = real[0], x2 = real[1], x1 = imag[0], x3 = imag[1];
    real[0] = 2.0 * (x0 + x1 + x2 + x3);
    real[1] = 2.0 * (x0 - x2);
    imag[1] = 2.0 * (x3 - x1);
    imag[0] = 2.0 * (x0 + x2 - x1 - x3);
    return;
  }
  const Kernel kernel = chooseKernel(path, isAligned32(real) && isAligned32(imag));
  complexForward(tables, real, imag, order - 1, kernel);
  realPostPass(real, imag, m, tables.cosines(order), tables.sines(order));
}

void inverseReal(const FFTTables& tables, double* real, double* imag, double* output, int order, FFTPath path) {
  const Index n = Index(1) << order;
  const Index m = n / 2;
  if (order == 1) {
    const double d = real[0], q = imag[0];
    output[0] = d + q;
    output[1] = d - q;
    return;
  }
  if (order == 2) {
    const double sum = real[0] + imag[0], diff = real[0] - imag[0];
    const double d = 2.0 * real[1], a = 2.0 * imag[1];
    output[0] = sum + d;
    output[2] = sum - d;
    output[1] = diff - a;
    output[3] = diff + a;
    return;
  }
  realPrePass(real, imag, m, tables.cosines(order), tables.sines(order));
  // The inverse complex transform is the forward one with the parts exchanged.
  complexForward(tables, imag, real, order - 1, chooseKernel(path, isAligned32(real) && isAligned32(imag)));
  const bool copyAligned = isAligned32(output) && isAligned32(real) && isAligned32(imag);
  zip(chooseKernel(path, copyAligned), real, imag, m, output);
}

// ---------------------------------------------------------------------------

int fftOrder(Index size) {
  if (size < 2 || (size & (size - 1)) != 0) {
    throw std::invalid_argument("FFT size " + std::to_string(size) + " is not a power of two of at least 2");
  }
  int order = 0;
  while ((Index(1) << order) < size) ++order;
  if (order > kMaxFFTOrder) {
    throw std::length_error("FFT size " + std::to_string(size) + " above the maximum 2^" +
                            std::to_string(kMaxFFTOrder));
  }
  return order;
}

FFT::FFT(Index size) : mOrder(fftOrder(size)), mTables(mOrder) {
  mSize = size;
  mBinCount = size / 2 + 1;
  mReal.resize(mBinCount);
  mImag.resize(mBinCount);
}

void FFT::forward(const double* input, Index length, FFTPath path) {
  forwardReal(mTables, input, length, mReal.data(), mImag.data(), mOrder, path);
}

void FFT::inverse(double* output, FFTPath path) {
  inverseReal(mTables, mReal.data(), mImag.data(), output, mOrder, path);
}

} // namespace veltra::algorithm
