// Linux and macOS: POSIX shared memory, readable and writable by this user
// only.
#include "platform/SharedSegment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltra::platform::detail {

// macOS allows names of 31 bytes: "/veltra-" + purpose + "-" + a pid fits
// for purposes of up to 12 letters.
std::string sharedSegmentName(const char* purpose, std::uint64_t id) {
  return "/veltra-" + std::string(purpose) + "-" + std::to_string(id);
}

MappedSegment openSharedSegment(const std::string& name, std::size_t bytes) noexcept {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
  if (fd < 0) return {};
  struct stat status{};
  bool usable = fstat(fd, &status) == 0 && status.st_uid == geteuid();
  // Only the first opener sizes it (macOS allows a single ftruncate); a
  // concurrent opener may have done so meanwhile.
  if (usable && static_cast<std::size_t>(status.st_size) < bytes && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    usable = fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= bytes;
  }
  void* address = usable ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd); // the mapping keeps the block
  if (address == MAP_FAILED) return {};
  return {address, -1};
}

void closeSharedSegment(const MappedSegment& segment, std::size_t bytes) noexcept {
  if (segment.address) munmap(segment.address, bytes);
}

void removeSharedSegmentName(const std::string& name) noexcept { shm_unlink(name.c_str()); }

std::uint64_t currentProcessId() noexcept { return static_cast<std::uint64_t>(getpid()); }

} // namespace veltra::platform::detail
