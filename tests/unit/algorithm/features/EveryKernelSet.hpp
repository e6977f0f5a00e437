#pragma once
// Runs a test body once under each kernel set this build and processor
// have, traced with the set's name, and restores the set chosen before.
#include <gtest/gtest.h>

#include "algorithm/KernelSets.hpp"

namespace veltra::test {

template <class Body> void underEveryKernelSet(Body&& body) {
  using algorithm::KernelSet;
  using algorithm::kernelSet;
  using algorithm::kernelSetAvailable;
  using algorithm::kernelSetName;
  const KernelSet before = kernelSet();
  for (const KernelSet set : {KernelSet::baseline, KernelSet::avx2Fma}) {
    if (!kernelSetAvailable(set)) continue;
    SCOPED_TRACE(kernelSetName(set));
    algorithm::detail::useKernelSet(set);
    body(set);
  }
  algorithm::detail::useKernelSet(before);
}

} // namespace veltra::test
