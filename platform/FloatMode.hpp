#pragma once
// The floating-point mode of the calling thread. The server runs its
// threads with subnormal numbers flushed to zero and read as zero (x86 MXCSR
// FTZ and DAZ, Arm FPCR FZ), which saves the audio thread from slow
// subnormal arithmetic; threads the server starts, and the plug-ins' own
// threads started from them, inherit that mode. The analyses are made and
// checked under IEEE arithmetic with subnormals: their float brackets, their
// codes and their models are only those of the unit tests and of another
// server if every analysing thread keeps subnormals. One CPU branch each,
// no operating-system call. Real-time safe (a register read and write).
namespace veltra::platform {

// Keeps subnormals on the calling thread from now on (the plug-ins' own
// worker and analysis threads, at their start).
void keepSubnormals() noexcept;

// True when the calling thread keeps subnormals (for tests).
bool keepsSubnormals() noexcept;

// While it lives, the calling thread keeps subnormals; its former mode comes
// back at the end (a server thread that runs an analysis step).
class SubnormalsKept {
public:
  SubnormalsKept() noexcept;
  ~SubnormalsKept();
  SubnormalsKept(const SubnormalsKept&) = delete;
  SubnormalsKept& operator=(const SubnormalsKept&) = delete;

private:
  unsigned long long mSaved = 0;
};

namespace detail {
// Tests: flushes subnormals on the calling thread, as the server's threads do.
void flushSubnormals() noexcept;
} // namespace detail

} // namespace veltra::platform
