#pragma once
// The system half of ProcessSharedCounters, one implementation per system
// (SharedSegment_posix.cpp for Linux and macOS, SharedSegment_windows.cpp;
// the identity of a process in System_<system>.cpp). Internal to platform/.
#include "platform/ProcessShared.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltra::platform::detail {

struct MappedSegment {
  void* address = nullptr;
  std::intptr_t handle = -1; // what the system needs to close it, where it needs one
};

// The system's name of the block for `purpose` of process `id`.
std::string sharedSegmentName(const char* purpose, std::uint64_t id);

// Opens the named block, making it (zero-filled) when missing, and maps
// `bytes` of it read-write. Empty where the system refuses or the block
// belongs to another user.
MappedSegment openSharedSegment(const std::string& name, std::size_t bytes) noexcept;
void closeSharedSegment(const MappedSegment& segment, std::size_t bytes) noexcept;

// Removes the name, so that no later opening finds the block; mappings stay
// valid. Where names die with their last mapping (Windows), nothing.
void removeSharedSegmentName(const std::string& name) noexcept;

ProcessIdentity currentProcessIdentity() noexcept;
std::uint64_t currentProcessId() noexcept;

} // namespace veltra::platform::detail
