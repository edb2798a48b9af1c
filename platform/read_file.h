// Reading files through descriptors that no started program inherits, and
// noticing that a file or folder changed.

#ifndef TARNWICK_PLATFORM_READ_FILE_H_
#define TARNWICK_PLATFORM_READ_FILE_H_

#include <cstddef>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace tarnwick_platform {

// The file's first `max_bytes` bytes (all by default), or none when it
// cannot be opened or read.
std::optional<std::string> read_file(const std::string& path,
                                     size_t max_bytes = std::numeric_limits<size_t>::max());

// The modification time, or none when the path cannot be read.
std::optional<timespec> modification_time(const std::string& path);

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b);

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_READ_FILE_H_
