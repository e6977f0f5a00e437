// Windows: a named mapping of the paging file in the session's namespace.
// The system removes it with its last handle, so no block outlives its
// process and there is no name to remove.
#include "platform/SharedSegment.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace veltra::platform::detail {

std::string sharedSegmentName(const char* purpose, std::uint64_t id) {
  return "Local\\veltra-" + std::string(purpose) + "-" + std::to_string(id);
}

MappedSegment openSharedSegment(const std::string& name, std::size_t bytes) noexcept {
  // The default security of a mapping admits this user's processes only.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(bytes), name.c_str());
  if (!mapping) return {};
  void* address = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
  if (!address) {
    CloseHandle(mapping);
    return {};
  }
  return {address, reinterpret_cast<std::intptr_t>(mapping)};
}

void closeSharedSegment(const MappedSegment& segment, std::size_t) noexcept {
  if (segment.address) UnmapViewOfFile(segment.address);
  if (segment.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(segment.handle));
}

void removeSharedSegmentName(const std::string&) noexcept {}

std::uint64_t currentProcessId() noexcept { return GetCurrentProcessId(); }

} // namespace veltra::platform::detail
