#pragma once

// The programs that the installed desktop entries launch.
//
// A program that a desktop entry launches is an app the user starts, even
// when a Debian package installs it under /usr. Entries hidden from menus
// (NoDisplay, Hidden) launch parts of the desktop itself and do not count.
// When an entry launches a script, every program of the script's package
// counts, since the script only starts the package's real program (as
// /usr/bin/chromium does). The folders are read once and read again when
// one of them changes. Not safe for use from several threads at once.

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/package_owners.h"

namespace tarnwick_platform {

// The system's entry folders, the Flatpak exports and each home's own.
std::vector<std::filesystem::path> default_desktop_entry_folders();

// The program an entry's Exec line starts: its first word, unquoted, looked
// up in the standard binary folders when it has no slash. Empty when none.
std::string exec_program(const std::string& exec_line);

class DesktopEntries {
 public:
  // `owners` must outlive this object.
  DesktopEntries(std::vector<std::filesystem::path> folders, PackageOwners& owners);

  // True when an entry launches the resolved path `program`, or launches a
  // script of the package `owner`.
  bool launches(const std::string& program, const std::optional<std::string>& owner);

  // Reads the entries again when a folder changed; true when it did.
  bool refresh_if_changed();

 private:
  void load();
  std::vector<std::optional<timespec>> folder_times() const;

  std::vector<std::filesystem::path> folders_;
  PackageOwners& owners_;
  std::optional<std::vector<std::optional<timespec>>> loaded_times_;
  std::set<std::string> programs_;
  std::set<std::string> script_packages_;
};

}  // namespace tarnwick_platform
