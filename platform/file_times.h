#pragma once

// Noticing that a file or folder changed, by its modification time.

#include <ctime>
#include <optional>
#include <string>

namespace tarnwick_platform {

// The modification time, or none when the path cannot be read.
std::optional<timespec> modification_time(const std::string& path);

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b);

}  // namespace tarnwick_platform
