#pragma once
// Counts heap allocations made anywhere in the test program: every form of the
// global operator new, and (with glibc, outside sanitizer builds) malloc and
// its relatives, which Eigen uses. Compare counts before and after the code
// under test; nothing else runs meanwhile.
namespace veltra::test {

long allocationCount();

// True when malloc-family calls are counted too, not only operator new.
bool countsMalloc();

} // namespace veltra::test
