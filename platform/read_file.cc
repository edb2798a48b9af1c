/*
 * Reads a file whole or up to a byte cap and compares modification times, with failures reduced to
 * an empty optional.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick_platform {

std::optional<std::string> read_file(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    // With a cap of 10000, the first read asks for at most 8192 bytes. Once the cap is reached,
    // wanted is 0, which ends the loop like end of file.
    const size_t wanted = std::min(sizeof buffer, max_bytes - content.size());
    const ssize_t n = wanted == 0 ? 0 : ::read(fd, buffer, wanted);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      if (n < 0) {
        return std::nullopt;
      }
      return content;
    }
  }
}

std::optional<timespec> modification_time(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info.st_mtim;
}

// Two missing times count as equal, so a file that appears or vanishes registers as a change.
bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace tarnwick_platform
