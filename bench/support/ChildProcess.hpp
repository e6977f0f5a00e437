#pragma once
// Running one measurement in a fresh process, and what such a process can
// learn about its own memory.
//
// Peak resident memory is a property of a whole process, so every memory run
// is a new process: the driver runs its own executable again with arguments
// that name the run, collects what it prints, and reads its peak from wait4.
// A child that may use much memory first volunteers as the first victim of
// the kernel's out-of-memory killer and caps its address space, so that an
// allocation beyond the cap fails (std::bad_alloc) instead of pressing on
// the rest of the machine.
#include <cstdint>
#include <string>
#include <vector>

namespace veltra::bench {

struct ChildResult {
  int exitCode = -1;       // -1 when killed by a signal
  int signal = 0;          // the signal that ended it, if any
  std::string output;      // everything it wrote to stdout
  long maxResidentKb = 0;  // ru_maxrss from wait4
  double seconds = 0.0;    // wall time
};

// Runs /proc/self/exe with `args` (argv[1] onwards) and waits for it.
ChildResult runSelf(const std::vector<std::string>& args);

// From /proc/self/status: VmHWM (peak) and VmRSS (now), in kB.
long peakResidentKb();
long residentKb();
// From /proc/meminfo: MemAvailable and MemTotal, in kB.
long availableMemoryKb();
long totalMemoryKb();

// For a child about to use much memory: oom_score_adj 1000, and an address
// space cap of `bytes` (RLIMIT_AS). Returns false when either failed.
bool protectMachine(std::int64_t addressSpaceBytes);

} // namespace veltra::bench
