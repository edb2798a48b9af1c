/*
 * Reads modification times, following links, and compares them to the nanosecond.
 */
#include "platform/file_times.h"

#include <sys/stat.h>

namespace tarnwick_platform {

std::optional<timespec> modification_time(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info.st_mtim;
}

// A path missing both times counts as unchanged; one that appeared or vanished differs.
bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace tarnwick_platform
