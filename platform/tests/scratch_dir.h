#pragma once

// A fresh folder for one test, removed with everything in it at the end.

#include <filesystem>

namespace tarnwick_platform::testing_support {

class ScratchDir {
 public:
  // A new folder inside `parent` (the system's temporary folder by default).
  explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick_platform::testing_support
