#pragma once

// Which Debian package owns a file.
//
// The index is read once from dpkg's file lists (`<info>/<package>.list`,
// one path per line) and read again only when that folder changes, so a
// lookup never starts a process. Listed folders are resolved to their real
// paths, so /bin/sleep of a merged-/usr system is found as /usr/bin/sleep.
// Only files that can be run are kept (regular files with an execute bit):
// the paths asked about are running programs and the scripts that start
// them, and a system's lists name a hundred thousand other files.
// Not safe for use from several threads at once.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick_platform {

class PackageOwners {
 public:
  explicit PackageOwners(std::filesystem::path info_folder = "/var/lib/dpkg/info");

  // The owning package of an absolute, resolved path of a file that can be
  // run, without the architecture qualifier ("libc6", not "libc6:amd64").
  std::optional<std::string> owner(const std::string& path);

  // Reads the lists again when the folder changed since the last read;
  // true when it did.
  bool refresh_if_changed();

 private:
  void load();

  std::filesystem::path info_folder_;
  std::optional<timespec> loaded_mtime_;
  std::vector<std::string> packages_;
  std::unordered_map<std::string, size_t> owners_;  // path -> index in packages_
};

}  // namespace tarnwick_platform
