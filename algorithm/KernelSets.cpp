#include "algorithm/KernelSets.hpp"

#include <atomic>

namespace veltra::algorithm {
namespace {

bool processorHas(KernelSet set) noexcept {
  if (set == KernelSet::baseline) return true;
#if VELTRA_KERNEL_DISPATCH
  __builtin_cpu_init(); // required when called during static initialisation
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Decided while the library loads, so that no thread (the audio thread
// least) meets a guard or a first-use race.
const bool gWideAvailable = processorHas(KernelSet::avx2Fma);
std::atomic<KernelSet> gChosen{gWideAvailable ? KernelSet::avx2Fma : KernelSet::baseline};

} // namespace

KernelSet kernelSet() noexcept { return gChosen.load(std::memory_order_relaxed); }

bool kernelSetAvailable(KernelSet set) noexcept {
  return set == KernelSet::baseline || (set == KernelSet::avx2Fma && gWideAvailable);
}

const char* kernelSetName(KernelSet set) noexcept { return set == KernelSet::avx2Fma ? "avx2+fma" : "baseline"; }

namespace detail {
void useKernelSet(KernelSet set) noexcept {
  if (kernelSetAvailable(set)) gChosen.store(set, std::memory_order_relaxed);
}
} // namespace detail

} // namespace veltra::algorithm
