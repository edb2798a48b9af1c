/*
 * Resolves a path, then checks the file and each folder up to the root, refusing at the first that
 * fails.
 */
#include "platform/file_owner.h"

#include <sys/stat.h>

#include <system_error>

namespace tarnwick_platform {
namespace {

// Root's 0755 passes; 0775 fails on the group's write bit.
bool root_alone_writes(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool only_root_can_change(const std::filesystem::path& path) {
  std::error_code error;
  // Without links, each folder named is the folder the file really lies in.
  std::filesystem::path file = std::filesystem::canonical(path, error);
  struct stat st {};
  if (error || lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !root_alone_writes(st)) {
    return false;
  }
  // Whoever can write a folder can swap what lies in it. The root folder is itself checked before
  // the loop ends.
  for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_alone_writes(st)) {
      return false;
    }
    if (folder == folder.root_path()) {
      return true;
    }
  }
}

}  // namespace tarnwick_platform
