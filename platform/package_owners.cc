/*
 * Builds a map from runnable files to packages on the first `owner` call and answers from memory
 * after that. `load` replaces the whole index and records the folder's modification time, which
 * `refresh_if_changed` compares with the current one.
 */
#include "platform/package_owners.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/file_times.h"
#include "platform/files.h"

namespace tarnwick_platform {
namespace {

// Resolves a folder through symlinks, remembering each answer: the lists
// name the same few thousand folders again and again.
class FolderResolver {
 public:
  const std::string& resolve(const std::string& folder) {
    auto [it, inserted] = resolved_.try_emplace(folder);
    if (inserted) {
      // A folder that realpath cannot resolve is remembered under its listed name.
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                       &std::free);
      it->second = real ? std::string(real.get()) : folder;
    }
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> resolved_;
};

bool can_be_run(const std::string& path) {
  struct stat info {};
  // lstat does not follow a final symlink, so a link to a program is not a regular file and stays
  // out of the index.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string package_name(const std::filesystem::path& list_file) {
  // For "libc6:amd64.list" the stem is "libc6:amd64" and the result "libc6"; without a colon, find
  // gives npos and the whole stem is kept.
  std::string name = list_file.stem().string();
  return name.substr(0, name.find(':'));
}

}  // namespace

PackageOwners::PackageOwners(std::filesystem::path info_folder)
    : info_folder_(std::move(info_folder)) {}

std::optional<std::string> PackageOwners::owner(const std::string& path) {
  if (!loaded_mtime_) {
    load();
  }
  const auto it = owners_.find(path);
  if (it == owners_.end()) {
    return std::nullopt;
  }
  return packages_[it->second];
}

bool PackageOwners::refresh_if_changed() {
  if (loaded_mtime_ && !same_time(loaded_mtime_, modification_time(info_folder_.string()))) {
    load();
    return true;
  }
  return false;
}

void PackageOwners::load() {
  packages_.clear();
  owners_.clear();
  // Taken before the lists are read, so that a change made meanwhile can still show at the next
  // refresh. The zero time stands in for an unreadable one and still marks the index as loaded.
  loaded_mtime_ = modification_time(info_folder_.string()).value_or(timespec{});
  std::error_code error;
  FolderResolver folders;
  for (const auto& entry : std::filesystem::directory_iterator(info_folder_, error)) {
    if (entry.path().extension() != ".list") {
      continue;
    }
    std::istringstream list(read_file(entry.path()).value_or(std::nullopt).value_or(""));
    const size_t package = packages_.size();
    packages_.push_back(package_name(entry.path()));
    std::string line;
    while (std::getline(list, line)) {
      const size_t slash = line.rfind('/');
      if (slash == std::string::npos || slash + 1 == line.size()) {
        continue;
      }
      // A file directly under the root has its slash at 0, and the empty folder name becomes "/".
      // Below, "/" is not prepended, which keeps "/run.sh" from becoming "//run.sh".
      const std::string folder = slash == 0 ? "/" : line.substr(0, slash);
      const std::string& real = folders.resolve(folder);
      std::string path = real == "/" ? line.substr(slash) : real + line.substr(slash);
      // The first list that names a path keeps it; checking the map first spares an lstat for
      // repeats.
      if (!owners_.contains(path) && can_be_run(path)) {
        owners_.emplace(std::move(path), package);
      }
    }
  }
}

}  // namespace tarnwick_platform
