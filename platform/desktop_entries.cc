#include "platform/desktop_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

constexpr std::array<const char*, 6> kBinaryFolders = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::string real_path(const std::string& path) {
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char magic[2] = {};
  return fd.valid() && ::read(fd.get(), magic, 2) == 2 && magic[0] == '#' && magic[1] == '!';
}

struct Entry {
  std::string exec;
  bool listed = true;  // shown in menus
};

// Reads the keys of the [Desktop Entry] group that matter here.
Entry read_entry(const std::filesystem::path& file) {
  std::istringstream in(read_file(file).value_or(std::nullopt).value_or(""));
  Entry entry;
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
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
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_time);
}

}  // namespace

std::vector<std::filesystem::path> default_desktop_entry_folders() {
  std::vector<std::filesystem::path> folders = {"/usr/share/applications",
                                                "/usr/local/share/applications",
                                                "/var/lib/flatpak/exports/share/applications"};
  std::error_code error;
  for (const auto& home : std::filesystem::directory_iterator("/home", error)) {
    folders.push_back(home.path() / ".local/share/applications");
    folders.push_back(home.path() / ".local/share/flatpak/exports/share/applications");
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
    for (++i; i < exec_line.size() && exec_line[i] != '"'; ++i) {
      if (exec_line[i] == '\\' && i + 1 < exec_line.size()) {
        ++i;
      }
      word += exec_line[i];
    }
  } else {
    word = exec_line.substr(i, exec_line.find(' ', i) - i);
  }
  if (word.empty()) {
    return {};
  }
  return word.find('/') == std::string::npos ? find_in_binary_folders(word) : word;
}

DesktopEntries::DesktopEntries(std::vector<std::filesystem::path> folders, PackageOwners& owners)
    : folders_(std::move(folders)), owners_(owners) {}

bool DesktopEntries::launches(const std::string& program, const std::optional<std::string>& owner) {
  if (!loaded_times_) {
    load();
  }
  return programs_.contains(program) || (owner && script_packages_.contains(*owner));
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
    times.push_back(modification_time(folder.string()));
  }
  return times;
}

void DesktopEntries::load() {
  loaded_times_ = folder_times();
  programs_.clear();
  script_packages_.clear();
  for (const auto& folder : folders_) {
    std::error_code error;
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
      programs_.insert(real);
      if (is_script(real)) {
        if (auto package = owners_.owner(real)) {
          script_packages_.insert(*package);
        }
      }
    }
  }
}

}  // namespace tarnwick_platform
