/*
 * Switches the calling thread between flushing and keeping subnormals through one readMode and
 * writeMode pair per CPU family, so the functions after them only test, clear or set kFlushBits.
 */
#include "platform/FloatMode.hpp"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(__SSE2__)
#include <xmmintrin.h>
#define VELTRA_FLOAT_MODE_X86 1
#elif defined(__aarch64__)
#define VELTRA_FLOAT_MODE_ARM64 1
#endif

namespace veltra::platform {
namespace {

#if VELTRA_FLOAT_MODE_X86
constexpr unsigned long long kFlushBits = 0x8040u; // FTZ (bit 15) and DAZ (bit 6)
unsigned long long readMode() noexcept { return _mm_getcsr(); }
void writeMode(unsigned long long mode) noexcept { _mm_setcsr(static_cast<unsigned int>(mode)); }
#elif VELTRA_FLOAT_MODE_ARM64
constexpr unsigned long long kFlushBits = (1ull << 24) | (1ull << 19); // FZ, FZ16
unsigned long long readMode() noexcept {
  unsigned long long mode = 0;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(mode));
  return mode;
}
void writeMode(unsigned long long mode) noexcept { __asm__ __volatile__("msr fpcr, %0" : : "r"(mode)); }
#else
// Another CPU: its mode is left as it is.
constexpr unsigned long long kFlushBits = 0;
// With an empty mask every flush test is false, so keepsSubnormals stays true here, even after
// flushSubnormals.
unsigned long long readMode() noexcept { return 0; }
void writeMode(unsigned long long) noexcept {}
#endif

} // namespace

void keepSubnormals() noexcept {
  const unsigned long long mode = readMode();
  // Clears only the flush bits, leaving rounding and exception masks alone: on x86 0x9FC0 becomes
  // 0x1F80.
  if (mode & kFlushBits) writeMode(mode & ~kFlushBits);
}

bool keepsSubnormals() noexcept { return (readMode() & kFlushBits) == 0; }

SubnormalsKept::SubnormalsKept() noexcept : mSaved(readMode()) {
  if (mSaved & kFlushBits) writeMode(mSaved & ~kFlushBits);
}

SubnormalsKept::~SubnormalsKept() {
  // Puts back the whole saved register, so destruction must happen on the constructing thread; if
  // nothing was cleared, nothing is written.
  if (mSaved & kFlushBits) writeMode(mSaved);
}

namespace detail {
void flushSubnormals() noexcept { writeMode(readMode() | kFlushBits); }
} // namespace detail

} // namespace veltra::platform
