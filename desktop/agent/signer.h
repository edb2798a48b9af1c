#pragma once

// Who published an executable, as far as this system can tell on Linux.
//
// Linux files carry no signature. The agent names its own publisher for a
// file that only root can have changed (the file and every folder above it
// owned by root, writable by no one else), and nobody otherwise. It never
// answers the name unconditionally.

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick_agent {

// The publisher name of the agent's own programs.
inline constexpr char kOwnSigner[] = "Tarnwick SAS";

// kOwnSigner for a file only root can have changed; nothing otherwise (a
// missing file included). The answer is not cached: the check is a handful
// of stat calls, and a cache keyed by size and modification time would miss
// a change of owner or mode, which leaves both alone.
std::optional<std::string> signer_display_name(const std::filesystem::path& path);

}  // namespace tarnwick_agent
