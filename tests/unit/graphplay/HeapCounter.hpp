#pragma once
// Counts the heap allocations of the test process (every malloc-family call,
// which operator new and Eigen both end in), so that a test can check that a
// real-time path allocates nothing.
#include <cstdint>

namespace veltra::client::graphplay::testing {

std::int64_t heapAllocations();

} // namespace veltra::client::graphplay::testing
