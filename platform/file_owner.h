#pragma once

// Linux has no signed executables. What comes closest is a file that nobody
// but root can have changed: the file and every folder above it owned by
// root and writable by no group and no other user. The agent treats such a
// file as its own publisher's (see desktop/agent/signer.h).

#include <filesystem>

namespace tarnwick_platform {

// True when `path` resolves (links followed) to a regular file that only
// root can have written; false for anything else, errors included.
bool only_root_can_change(const std::filesystem::path& path);

}  // namespace tarnwick_platform
