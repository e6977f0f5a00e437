#pragma once
// Sine, cosine, exponential and logarithms that give the same bits on every
// system, processor and compiler the plug-ins are built for.
//
// The C libraries differ in the last bits of sin, cos, exp and log (glibc on
// x86-64 and on Arm, msvcrt), and every table made from them (FFT twiddles,
// windows, mel edges) carries the difference into the models. These functions
// use one fixed sequence of IEEE +, -, *, / and bit operations, each rounded
// once (the build forbids contraction into fused multiply-adds), so their
// results depend on nothing but the argument. Their accuracy is that of the
// classic fdlibm kernels they follow: within about an ulp (the tests measure
// the largest error against long double).
//
// Exact where it matters: the sine and cosine of every multiple of a quarter
// turn are exactly 0 and +-1, and of an odd multiple of an eighth turn the
// double nearest sqrt(1/2); exp(0) = 1 and log(1) = 0, log10(1) = 0.
//
// Pure functions: no state, no allocation, noexcept; fit for any thread.
#include "algorithm/Types.hpp"

namespace veltra::algorithm {

struct SineCosine {
  double sine;
  double cosine;
};

// sin and cos of 2 pi numerator / denominator, that is of numerator /
// denominator turns, with the reduction to the first eighth of a turn made on
// the integers (exact): only the remaining fraction of an eighth is rounded.
// Requires 0 < denominator < 2^59; any numerator, of either sign.
SineCosine sineCosineOfTurns(Index numerator, Index denominator) noexcept;

// e^x: +inf above the largest finite result, 0 below the smallest
// subnormal one, NaN for NaN.
double portableExp(double x) noexcept;

// ln x: -inf for 0, NaN for negatives and NaN, +inf for +inf; subnormals
// are handled.
double portableLog(double x) noexcept;

// log10 x, with the same special values as portableLog.
double portableLog10(double x) noexcept;

} // namespace veltra::algorithm
