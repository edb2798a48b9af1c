/*
 * Collects the real paths of the programs that desktop entries start, and answers whether a given
 * program is among them. Loading takes each entry's Exec line, reduces it to a program, resolves
 * its links and files the result under everyone or under one user. The first query loads the
 * entries; a refresh before that does nothing, and later ones compare the folders' modification
 * times with those kept from the last load.
 */
#include "platform/desktop_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/file_times.h"
#include "platform/files.h"

namespace tarnwick_platform {
namespace {

// The order matters: the first folder that holds an executable of the name wins.
constexpr std::array<const char*, 6> kBinaryFolders = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::string real_path(const std::string& path) {
  // realpath allocates the result with malloc when given no buffer, so free must release it. It
  // gives null for a path that does not resolve, which becomes an empty string here.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string find_in_binary_folders(const std::string& name) {
  for (const char* folder : kBinaryFolders) {
    const std::string candidate = std::string(folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

bool is_script(const std::string& path) {
  // A file that cannot be read gives no prefix, which compares unequal and so counts as no script.
  return read_untrusted_prefix(path, 2) == "#!";
}

struct Entry {
  std::string exec;
  bool listed = true;  // shown in menus
};

// Reads the keys of the [Desktop Entry] group that matter here.
Entry read_entry(const std::filesystem::path& file) {
  // A file that is refused reads as empty text and ends as an entry without a program, which
  // load_folder skips.
  std::istringstream in(read_untrusted_file(file, kDesktopEntryLimit).value_or(""));
  Entry entry;
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      // Other groups, such as the extra actions of an entry, can carry Exec lines of their own,
      // which must not replace the main one.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) {
      continue;
    }
    if (line.starts_with("Exec=")) {
      entry.exec = line.substr(5);
    } else if (line == "NoDisplay=true" || line == "Hidden=true") {
      entry.listed = false;
    }
  }
  return entry;
}

bool same_times(const std::vector<std::optional<timespec>>& a,
                const std::vector<std::optional<timespec>>& b) {
  // Given both ends, std::equal also finds lists of different length unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_time);
}

}  // namespace

std::vector<DesktopEntryFolder> default_desktop_entry_folders() {
  std::vector<DesktopEntryFolder> folders = {{"/usr/share/applications"},
                                             {"/usr/local/share/applications"},
                                             {"/var/lib/flatpak/exports/share/applications"}};
  std::error_code error;
  // When /home cannot be opened, the iterator starts at its end and only the system's folders
  // remain.
  for (const auto& home : std::filesystem::directory_iterator("/home", error)) {
    struct stat info {};
    if (::stat(home.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      continue;
    }
    // Added even when missing: such a folder has no modification time, so its later creation shows
    // up as a change.
    folders.push_back({home.path() / ".local/share/applications", info.st_uid});
    folders.push_back(
        {home.path() / ".local/share/flatpak/exports/share/applications", info.st_uid});
  }
  return folders;
}

std::string exec_program(const std::string& exec_line) {
  std::string word;
  size_t i = exec_line.find_first_not_of(' ');
  if (i == std::string::npos) {
    return {};
  }
  if (exec_line[i] == '"') {
    // Takes all up to the closing quote, spaces included: "/opt/My App/run" %U gives /opt/My
    // App/run. A backslash is dropped and the character after it kept, even a quote.
    for (++i; i < exec_line.size() && exec_line[i] != '"'; ++i) {
      if (exec_line[i] == '\\' && i + 1 < exec_line.size()) {
        ++i;
      }
      word += exec_line[i];
    }
  } else {
    // For "  gimp %U" i is 2 and the next space is at 6, so 4 characters are taken. Without a
    // further space the length exceeds the rest and substr stops at the end.
    word = exec_line.substr(i, exec_line.find(' ', i) - i);
  }
  if (word.empty()) {
    return {};
  }
  return word.find('/') == std::string::npos ? find_in_binary_folders(word) : word;
}

DesktopEntries::DesktopEntries(std::vector<DesktopEntryFolder> folders, PackageOwners& owners)
    : folders_(std::move(folders)), owners_(owners) {}

bool DesktopEntries::Launched::contains(const std::string& program,
                                        const std::optional<std::string>& owner) const {
  return programs.contains(program) || (owner && script_packages.contains(*owner));
}

bool DesktopEntries::launches(const std::string& program, const std::optional<std::string>& owner,
                              uid_t user) {
  if (!loaded_times_) {
    load();
  }
  // find, unlike operator[], adds no empty record for a user who has no entries.
  const auto own = for_user_.find(user);
  return for_everyone_.contains(program, owner) ||
         (own != for_user_.end() && own->second.contains(program, owner));
}

bool DesktopEntries::refresh_if_changed() {
  if (loaded_times_ && !same_times(*loaded_times_, folder_times())) {
    load();
    return true;
  }
  return false;
}

std::vector<std::optional<timespec>> DesktopEntries::folder_times() const {
  std::vector<std::optional<timespec>> times;
  for (const auto& folder : folders_) {
    times.push_back(modification_time(folder.path.string()));
  }
  return times;
}

void DesktopEntries::load() {
  // Taken before the entries are read, so that a folder changed during the reading differs at the
  // next refresh instead of being missed.
  loaded_times_ = folder_times();
  for_everyone_ = {};
  for_user_.clear();
  for (const auto& folder : folders_) {
    // A user's several folders add to one record, which operator[] creates at the first of them.
    load_folder(folder.path, folder.user ? for_user_[*folder.user] : for_everyone_);
  }
}

void DesktopEntries::load_folder(const std::filesystem::path& folder, Launched& launched) {
  std::error_code error;
  // A missing folder sets error and yields no entries; an error during the walk ends it without
  // throwing and keeps what was found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() != ".desktop") {
      continue;
    }
    const Entry entry = read_entry(it->path());
    const std::string program = entry.listed ? exec_program(entry.exec) : std::string();
    const std::string real = program.empty() ? std::string() : real_path(program);
    if (real.empty()) {
      continue;
    }
    launched.programs.insert(real);
    if (is_script(real)) {
      if (auto package = owners_.owner(real)) {
        launched.script_packages.insert(*package);
      }
    }
  }
}

}  // namespace tarnwick_platform
