#pragma once

// Whether a file can have been changed by anyone but root: the file and
// every folder above it must be owned by root and writable by no group and
// no other user. The agent runs and admits only program code in such files.

#include <filesystem>

namespace tarnwick_platform {

// True when `path` resolves (links followed) to a regular file that only
// root can have written; false for anything else, errors included.
bool only_root_can_change(const std::filesystem::path& path);

}  // namespace tarnwick_platform
