#pragma once
// VELTRA_WIDE_CLONES before a kernel function: the function is cloned for
// x86-64-v3 (AVX2 + FMA) and the baseline, and the loader's ifunc resolver
// picks one per process, so a portable build still runs the wide version
// where the processor has it. Not under ThreadSanitizer, whose runtime is
// not up yet when the resolvers run. Nor when the whole build already
// targets AVX2 + FMA (-march=native on such a machine): there a clone only
// stands in the way of inlining the helpers built for the build's own target
// (roundDownToFloat, measured ~5 %). Elsewhere (clang, MinGW, Arm) nothing:
// the baseline version only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__) && !(defined(__AVX2__) && defined(__FMA__))
#define VELTRA_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELTRA_WIDE_CLONES
#endif
