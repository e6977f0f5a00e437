#pragma once
// The instruction sets the distance kernels are built for, and the one they
// run.
//
// A kernel is written once, as an always-inline body templated on a set tag
// over the lane operations of FloatLog.hpp and its own file (compiler vector
// extensions), and instantiated once per set: the baseline with the build's
// own target (SSE2 on x86-64, NEON on arm64, where the eight-lane types
// become pairs of 128-bit registers), and on x86-64 also a version for AVX2 +
// FMA (VELTRA_WIDE_TARGET on the instantiation; everything inlined into it is
// compiled for that target too). The set is chosen once per process from
// the processor, before main, by a plain atomic rather than the loader's
// resolvers, which Mach-O and PE lack; every kernel entry point reads it and
// calls its instantiation for that set. So a portable build runs the wide
// version wherever the processor has it, with GCC, clang and MinGW alike.
// Where the build itself already targets AVX2 + FMA (-march=native on such a
// machine), the baseline is that, and no second version is built.
//
// The double kernel forbids contraction, so both of its versions give the
// same bits; the float bracket fuses multiply-adds where it can and its
// versions differ in the last bits of the ends, never in whether they hold
// the double (its bound counts either), and so never in a code.
//
// kernelSet() is one relaxed atomic load: fit for any thread.
namespace veltra::algorithm {

enum class KernelSet : int {
  baseline = 0, // zero, so that a read before the choice (static initialisation) is still safe
  avx2Fma = 1,
};

namespace kernelsets {
struct Baseline {};
struct Avx2Fma {};
} // namespace kernelsets

// The set the kernels run.
KernelSet kernelSet() noexcept;

// Whether this build on this processor has the set.
bool kernelSetAvailable(KernelSet set) noexcept;

// "baseline", "avx2+fma": for logs, test traces and benchmark labels.
const char* kernelSetName(KernelSet set) noexcept;

namespace detail {
// Tests and benchmarks compare the sets: switches every kernel to `set`
// (ignored when it is not available). Not while a kernel runs.
void useKernelSet(KernelSet set) noexcept;
} // namespace detail

} // namespace veltra::algorithm

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !(defined(__AVX2__) && defined(__FMA__))
#define VELTRA_KERNEL_DISPATCH 1
#define VELTRA_WIDE_TARGET __attribute__((target("avx2,fma")))
#else
#define VELTRA_KERNEL_DISPATCH 0
#endif
