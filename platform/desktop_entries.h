#pragma once

// The programs that the installed desktop entries launch.
//
// A program that a desktop entry launches is an app the user starts, even
// when a Debian package installs it under /usr. Entries hidden from menus
// (NoDisplay, Hidden) launch parts of the desktop itself and do not count.
// When an entry launches a script, every program of the script's package
// counts, since the script only starts the package's real program (as
// /usr/bin/chromium does). A user's own entries speak only for that user's
// programs: what one user lists must not turn another user's programs into
// apps. The folders are read once and read again when one of them changes.
// Entries are read as files someone else controls (a FIFO, a device or an
// overlong file is skipped). Not safe for use from several threads at once.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/package_owners.h"

namespace tarnwick_platform {

// A folder of desktop entries and whose programs its entries name.
struct DesktopEntryFolder {
  DesktopEntryFolder(std::filesystem::path path, std::optional<uid_t> user = std::nullopt)
      : path(std::move(path)), user(user) {}

  std::filesystem::path path;
  std::optional<uid_t> user;  // nothing: the system's, for every user
};

// The longest desktop entry read; longer files are skipped.
inline constexpr size_t kDesktopEntryLimit = 1024 * 1024;

// The system's entry folders and Flatpak exports, and each home's own
// folders for the user who owns the home.
std::vector<DesktopEntryFolder> default_desktop_entry_folders();

// The program an entry's Exec line starts: its first word, unquoted, looked
// up in the standard binary folders when it has no slash. Empty when none.
std::string exec_program(const std::string& exec_line);

class DesktopEntries {
 public:
  // `owners` must outlive this object.
  DesktopEntries(std::vector<DesktopEntryFolder> folders, PackageOwners& owners);

  // True when an entry of the system's folders or of `user`'s own folders
  // launches the resolved path `program`, or launches a script of the
  // package `owner`.
  bool launches(const std::string& program, const std::optional<std::string>& owner, uid_t user);

  // Reads the entries again when a folder changed; true when it did.
  bool refresh_if_changed();

 private:
  // What the entries of some folders launch.
  struct Launched {
    bool contains(const std::string& program, const std::optional<std::string>& owner) const;

    std::set<std::string> programs;
    std::set<std::string> script_packages;
  };

  void load();
  void load_folder(const std::filesystem::path& folder, Launched& launched);
  std::vector<std::optional<timespec>> folder_times() const;

  std::vector<DesktopEntryFolder> folders_;
  PackageOwners& owners_;
  std::optional<std::vector<std::optional<timespec>>> loaded_times_;
  Launched for_everyone_;
  std::map<uid_t, Launched> for_user_;
};

}  // namespace tarnwick_platform
