#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/file_owner.h"
#include "platform/files.h"
#include "platform/peer_process.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

constexpr uid_t kFirstUserUid = 1000;
constexpr std::string_view kDeletedMark = " (deleted)";
constexpr std::array<std::string_view, 4> kSystemFolders = {"/usr/", "/lib/", "/bin/", "/sbin/"};

std::string proc_path(uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The parent id, flags and start time from /proc/<pid>/stat. The command
// name in parentheses may hold spaces and parentheses, so fields are counted
// from the last closing parenthesis.
struct StatFields {
  pid_t parent = 0;
  unsigned long flags = 0;
  uint64_t start_ticks = 0;
};

// The kernel's mark of its own threads, which never run a program.
constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

std::optional<StatFields> read_stat(uint32_t pid) {
  // Read into a fixed buffer: this runs for every process at every tick.
  const UniqueFd fd(::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  char text[1024];
  const ssize_t length = fd.valid() ? ::read(fd.get(), text, sizeof text - 1) : -1;
  if (length <= 0) {
    return std::nullopt;
  }
  text[length] = '\0';
  const char* field = std::strrchr(text, ')');
  StatFields stat;
  // Fields 3 (state) to 22 (start time), counted as the kernel documents them.
  for (int number = 3; field != nullptr && number <= 22; ++number) {
    field = std::strchr(field, ' ');
    if (field == nullptr) {
      break;
    }
    ++field;
    if (number == 4) {
      stat.parent = static_cast<pid_t>(std::strtol(field, nullptr, 10));
    } else if (number == 9) {
      stat.flags = std::strtoul(field, nullptr, 10);
    } else if (number == 22) {
      stat.start_ticks = std::strtoull(field, nullptr, 10);
      return stat;
    }
  }
  return std::nullopt;
}

// The target of a link under `folder` (a descriptor, or AT_FDCWD for an
// absolute path).
std::optional<std::string> read_link(int folder, const char* path) {
  // On the stack: this runs for every process of a full listing.
  char target[4096];
  const ssize_t n = ::readlinkat(folder, path, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) == sizeof target) {
    return std::nullopt;
  }
  return std::string(target, static_cast<size_t>(n));
}

std::optional<std::string> read_link(const std::string& path) {
  return read_link(AT_FDCWD, path.c_str());
}

std::optional<uint32_t> parse_pid(const char* name) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(name, &end, 10);
  if (*name < '1' || *name > '9' || *end != '\0' || value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool under_system_folder(const std::string& path) {
  for (std::string_view folder : kSystemFolders) {
    if (path.starts_with(folder)) {
      return true;
    }
  }
  return false;
}

std::string file_name(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The user a process runs as (the owner of its /proc folder), or none when
// it is gone.
std::optional<uid_t> process_uid(uint32_t pid) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info.st_uid;
}

// A short file that the kernel writes for a process (not one the process
// controls), or nothing.
std::optional<std::string> read_proc_text(uint32_t pid, const char* leaf) {
  const UniqueFd fd(::open(proc_path(pid, leaf).c_str(), O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t length = fd.valid() ? ::read(fd.get(), text, sizeof text) : -1;
  if (length <= 0) {
    return std::nullopt;
  }
  return std::string(text, static_cast<size_t>(length));
}

// The value of `key` (written with its "=") in the section `section` of a
// Flatpak info file; none when missing or empty.
std::optional<std::string> flatpak_info_value(const std::string& info_text,
                                              std::string_view section, std::string_view key) {
  std::istringstream lines(info_text);
  std::string line;
  bool in_section = false;
  while (std::getline(lines, line)) {
    if (line.starts_with('[')) {
      in_section = line == section;
    } else if (in_section && line.starts_with(key) && line.size() > key.size()) {
      return line.substr(key.size());
    }
  }
  return std::nullopt;
}

// `path` resolved in this view of the folders, when the pinned process runs
// that very file (device and inode), whatever its own view shows there.
std::optional<std::string> pinned_path(const PeerProcess& process, const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error || !process.runs_file(resolved)) {
    return std::nullopt;
  }
  return resolved.string();
}

// A program file deleted or replaced since the process started (a package
// upgrade does that) no longer lies at its path, so no file can pin it. Its
// path is believed when the running file was root's alone and is linked
// nowhere now: only root can have put it there and taken it away.
std::optional<std::string> replaced_program(uint32_t pid, const std::string& path) {
  struct stat running {};
  if (::stat(proc_path(pid, "exe").c_str(), &running) != 0 || !S_ISREG(running.st_mode) ||
      running.st_uid != 0 || (running.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      running.st_nlink != 0) {
    return std::nullopt;
  }
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? std::nullopt : std::optional(resolved.string());
}

// The program file a pinned process runs, as a resolved path of this view.
std::optional<std::string> running_program(const PeerProcess& process) {
  const auto pid = static_cast<uint32_t>(process.pid());
  const auto link = read_link(proc_path(pid, "exe"));
  if (!link) {
    return std::nullopt;
  }
  if (link->ends_with(kDeletedMark)) {
    return replaced_program(pid, image_path_without_deleted_mark(*link));
  }
  return pinned_path(process, *link);
}

// The program that a pinned process of the dynamic loader runs: the one
// its command line names, believed only when the process maps that very
// file as code.
std::optional<std::string> program_of_loader(const PeerProcess& process) {
  const auto pid = static_cast<uint32_t>(process.pid());
  const auto command_line = read_proc_text(pid, "cmdline");
  auto named = command_line ? program_run_by_loader(*command_line) : std::nullopt;
  if (!named || named->find('/') == std::string::npos) {
    return std::nullopt;  // a bare name gives no path to pin
  }
  if (!named->starts_with('/')) {
    const auto folder = read_link(proc_path(pid, "cwd"));
    if (!folder) {
      return std::nullopt;
    }
    named = *folder + "/" + *named;
  }
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(*named, error);
  struct stat file {};
  const auto mappings = process.executable_mappings();
  if (error || !mappings || ::stat(resolved.c_str(), &file) != 0) {
    return std::nullopt;
  }
  for (const auto& mapping : *mappings) {
    if (!mapping.deleted && mapping.device == file.st_dev && mapping.inode == file.st_ino) {
      return resolved.string();
    }
  }
  return std::nullopt;
}

// A Flatpak app as the agent believes it: its id and its program file.
struct FlatpakApp {
  std::string id;
  std::string program;
};

// The Flatpak app a pinned process runs. Flatpak puts each app it starts in
// a scope named for it and gives it an info file, but both are the user's
// to make (a scope of the user's own service manager, a file in a root of
// the user's own namespaces): the id is believed only when the two agree
// and the running file lies, by device and inode, in the system
// installation, in that app's own files or in a runtime.
std::optional<FlatpakApp> flatpak_app(const PeerProcess& process) {
  const auto pid = static_cast<uint32_t>(process.pid());
  const auto cgroups = read_proc_text(pid, "cgroup");
  const auto scope_id = cgroups ? flatpak_scope_application_id(*cgroups) : std::nullopt;
  if (!scope_id) {
    return std::nullopt;
  }
  const auto info = read_untrusted_file(proc_path(pid, "root/.flatpak-info"), kFlatpakInfoLimit);
  if (!info || flatpak_application_id(*info) != scope_id) {
    return std::nullopt;
  }
  const auto link = read_link(proc_path(pid, "exe"));
  const auto claimed = link ? flatpak_host_path(*info, *link) : std::nullopt;
  const auto program = claimed ? pinned_path(process, *claimed) : std::nullopt;
  const std::string installation(kSystemFlatpakInstallation);
  if (!program ||
      !(program->starts_with(installation + "/app/" + *scope_id + "/") ||
        program->starts_with(installation + "/runtime/")) ||
      !only_root_can_change(*program)) {
    return std::nullopt;
  }
  return FlatpakApp{*scope_id, *program};
}

// The program files that library packages ship to show the library off:
// apps, though no desktop entry names them, and never part of the desktop
// session, since nothing of the system starts them.
bool library_demo_program(const std::string& package, const std::string& name) {
  return package.starts_with("libwebkit") && name == "MiniBrowser";
}

}  // namespace

std::string linux_exe_app_id(const std::string& package, const std::string& file_name) {
  return "linux:exe:" + package + "|" + file_name;
}

std::string linux_flatpak_app_id(const std::string& application_id) {
  return "linux:flatpak:" + application_id;
}

std::optional<std::string> flatpak_application_id(const std::string& info_text) {
  return flatpak_info_value(info_text, "[Application]", "name=");
}

std::optional<std::string> flatpak_scope_application_id(const std::string& cgroup_text) {
  constexpr std::string_view kPrefix = "app-flatpak-";
  constexpr std::string_view kSuffix = ".scope";
  std::istringstream lines(cgroup_text);
  std::string line;
  while (std::getline(lines, line)) {
    // "<hierarchy>:<controllers>:<path>"; the path may hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    std::istringstream components(line.substr(second + 1));
    std::string name;
    while (std::getline(components, name, '/')) {
      if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
        continue;
      }
      const std::string middle =
          name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
      const size_t dash = middle.rfind('-');
      if (dash == std::string::npos || dash == 0 || dash + 1 == middle.size() ||
          middle.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
        continue;
      }
      return middle.substr(0, dash);
    }
  }
  return std::nullopt;
}

std::optional<std::string> flatpak_host_path(const std::string& info_text,
                                             const std::string& sandbox_path) {
  const struct {
    std::string_view sandbox_folder;
    std::string_view key;
  } folders[] = {{"/app/", "app-path="}, {"/usr/", "runtime-path="}};
  for (const auto& folder : folders) {
    if (!sandbox_path.starts_with(folder.sandbox_folder)) {
      continue;
    }
    if (auto folder_path = flatpak_info_value(info_text, "[Instance]", folder.key)) {
      return *folder_path + "/" + sandbox_path.substr(folder.sandbox_folder.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> program_run_by_loader(const std::string& command_line) {
  // The loader's options that take a value (glibc's and musl's).
  constexpr std::array<std::string_view, 7> kWithValue = {
      "--library-path",         "--inhibit-rpath",    "--audit", "--preload", "--argv0",
      "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  std::vector<std::string> words;
  std::istringstream items(command_line);
  for (std::string word; std::getline(items, word, '\0');) {
    words.push_back(word);
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      return i + 1 < words.size() && !words[i + 1].empty() ? std::optional(words[i + 1])
                                                           : std::nullopt;
    }
    if (!word.starts_with("--")) {
      return word.empty() ? std::nullopt : std::optional(word);
    }
    if (std::find(kWithValue.begin(), kWithValue.end(), word) != kWithValue.end()) {
      ++i;
    }
  }
  return std::nullopt;
}

std::string image_path_without_deleted_mark(std::string link_text) {
  if (link_text.ends_with(kDeletedMark)) {
    link_text.resize(link_text.size() - kDeletedMark.size());
  }
  return link_text;
}

LinuxProcessSource::LinuxProcessSource(ProcessScope scope, PackageOwners& owners,
                                       DesktopEntries& entries,
                                       std::unique_ptr<ProcessEvents> events)
    : scope_(scope),
      logind_(sd_booted() > 0),
      owners_(owners),
      entries_(entries),
      events_(std::move(events)) {}

bool LinuxProcessSource::in_user_session(pid_t pid, uid_t uid) const {
  if (logind_) {
    // A session's own processes and those its user's service manager
    // started (where desktops, and the agent's launcher, put apps) both
    // belong to the user; system services belong to no user.
    uid_t owner = 0;
    return sd_pid_get_owner_uid(pid, &owner) >= 0;
  }
  return uid >= kFirstUserUid;
}

LinuxProcessSource::FileId LinuxProcessSource::running_file(int folder, const char* path) {
  struct stat file {};
  if (::fstatat(folder, path, &file, 0) != 0) {
    return {};
  }
  return {file.st_dev, file.st_ino};
}

std::optional<LinuxProcessSource::Seen> LinuxProcessSource::look_at(uint32_t pid,
                                                                    std::string image_path,
                                                                    FileId file) {
  const auto* children = std::get_if<ChildrenOf>(&scope_);
  const auto uid = process_uid(pid);
  if (!uid) {
    return std::nullopt;
  }
  Seen seen;
  seen.image_path = std::move(image_path);
  seen.file = file;
  seen.uid = *uid;
  if (!children && !in_user_session(static_cast<pid_t>(pid), *uid)) {
    return seen;
  }
  const auto stat = read_stat(pid);
  if (!stat) {
    return std::nullopt;
  }
  seen.listed = !children || stat->parent == children->parent;
  seen.start_ticks = stat->start_ticks;
  return seen;
}

std::vector<ProcessEntry> LinuxProcessSource::snapshot() {
  // A package installed or removed, or an entry added, can change what a
  // running program is.
  const bool owners_changed = owners_.refresh_if_changed();
  if (entries_.refresh_if_changed() || owners_changed) {
    for (auto& [pid, seen] : seen_) {
      seen.identity.reset();
    }
  }
  if (events_) {
    // Read before listing: what happens during a full listing is reported
    // again at the next call.
    const ProcessEvents::Drained drained = events_->drain();
    if (looked_at_all_ && !drained.lost) {
      for (const uint32_t pid : drained.pids) {
        look_again(pid);
      }
      return listed();
    }
  }
  look_at_all();
  looked_at_all_ = true;
  return listed();
}

void LinuxProcessSource::look_at_all() {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) {
    seen_.clear();
    kernel_threads_.clear();
    return;
  }
  ++listing_;
  while (const dirent* item = ::readdir(proc.get())) {
    const auto pid = parse_pid(item->d_name);
    if (pid && !still_a_kernel_thread(*pid, item->d_ino)) {
      look_at_listed(dirfd(proc.get()), *pid, item->d_ino);
    }
  }
  std::erase_if(seen_, [&](const auto& item) { return item.second.listing != listing_; });
  std::erase_if(kernel_threads_, [&](const auto& item) { return item.second.listing != listing_; });
}

bool LinuxProcessSource::still_a_kernel_thread(uint32_t pid, ino_t folder) {
  // /proc gives each process's folder a new inode number, so the same
  // number is the same kernel thread, which can never come to run a program.
  const auto known = kernel_threads_.find(pid);
  if (known == kernel_threads_.end() || known->second.folder != folder) {
    return false;
  }
  known->second.listing = listing_;
  return true;
}

void LinuxProcessSource::look_at_listed(int proc, uint32_t pid, ino_t folder) {
  char exe[32];
  std::snprintf(exe, sizeof exe, "%u/exe", pid);
  const auto link = read_link(proc, exe);
  if (!link) {
    // Kernel threads have no program file and so no link; so have
    // processes that are ending, which are looked at again next time.
    kernel_threads_.erase(pid);
    if (const auto stat = read_stat(pid); stat && (stat->flags & kKernelThreadFlag) != 0) {
      kernel_threads_.insert_or_assign(pid, KernelThread{folder, listing_});
    }
    return;
  }
  std::string image_path = image_path_without_deleted_mark(*link);
  const FileId file = running_file(proc, exe);
  // A process still running the program it ran at the last listing is
  // the same process: its id can only come back after the system has
  // handed out every other id, far more than fit between two listings.
  if (auto before = seen_.find(pid); before != seen_.end() &&
                                     before->second.image_path == image_path &&
                                     before->second.file == file) {
    before->second.listing = listing_;
    return;
  }
  std::optional<Seen> seen = look_at(pid, std::move(image_path), file);
  if (!seen) {
    seen_.erase(pid);
    return;
  }
  seen->listing = listing_;
  seen_.insert_or_assign(pid, std::move(*seen));
}

void LinuxProcessSource::look_again(uint32_t pid) {
  const std::string exe = proc_path(pid, "exe");
  const auto link = read_link(exe);
  std::optional<Seen> seen = link ? look_at(pid, image_path_without_deleted_mark(*link),
                                            running_file(AT_FDCWD, exe.c_str()))
                                  : std::nullopt;
  if (!seen) {
    seen_.erase(pid);
    return;
  }
  // The same process running the same program keeps what was learnt of it;
  // a new process under a reused id, or a new program, is looked at afresh.
  const auto before = seen_.find(pid);
  if (before != seen_.end() && before->second.image_path == seen->image_path &&
      before->second.file == seen->file && before->second.start_ticks == seen->start_ticks &&
      before->second.uid == seen->uid && before->second.listed == seen->listed) {
    return;
  }
  seen_.insert_or_assign(pid, std::move(*seen));
}

std::vector<ProcessEntry> LinuxProcessSource::listed() const {
  std::vector<ProcessEntry> entries;
  for (const auto& [pid, seen] : seen_) {
    if (seen.listed) {
      entries.push_back({pid, seen.image_path, seen.start_ticks});
    }
  }
  return entries;
}

ProcessIdentity LinuxProcessSource::identify(const ProcessEntry& entry) {
  const auto it = seen_.find(entry.pid);
  if (it == seen_.end() || it->second.image_path != entry.image_path ||
      it->second.start_ticks != entry.start_ticks) {
    const auto uid = process_uid(entry.pid);
    return uid ? identify_afresh(entry, *uid) : ProcessIdentity{};
  }
  if (!it->second.identity) {
    ProcessIdentity identity = identify_afresh(entry, it->second.uid);
    if (identity.program.empty() && is_system_loader(entry.image_path)) {
      // Looked at again next time: the loader may not yet have mapped the
      // program it runs. Any other unknown program stays unknown until it
      // runs another file, which the listing sees.
      return identity;
    }
    it->second.identity = std::move(identity);
  }
  return *it->second.identity;
}

ProcessIdentity LinuxProcessSource::identify_afresh(const ProcessEntry& entry, uid_t uid) {
  const auto process = PeerProcess::of_pid(static_cast<pid_t>(entry.pid));
  const auto stat = process ? read_stat(entry.pid) : std::nullopt;
  if (!stat || stat->start_ticks != entry.start_ticks) {
    return {};  // gone, or the id now belongs to a later process
  }
  ProcessIdentity identity;
  if (auto flatpak = flatpak_app(*process)) {
    identity.app_ids.push_back(linux_flatpak_app_id(flatpak->id));
    identity.program = std::move(flatpak->program);
  } else if (auto program = running_program(*process)) {
    if (is_system_loader(*program)) {
      program = program_of_loader(*process);
    }
    if (program && !is_system_loader(*program)) {
      identity = identify_file(*program, uid);
    }
  }
  // Every file read above was the pinned process's own only if it still
  // runs: until it ends, no other process can take its id.
  return process->still_running() ? identity : ProcessIdentity{};
}

ProcessIdentity LinuxProcessSource::identify_file(const std::string& program, uid_t uid) {
  ProcessIdentity identity;
  identity.program = program;
  const auto owner = owners_.owner(program);
  if (!owner) {
    return identity;
  }
  const std::string name = file_name(program);
  identity.app_ids.push_back(linux_exe_app_id(*owner, name));
  identity.system_program = under_system_folder(program) && !library_demo_program(*owner, name) &&
                            !entries_.launches(program, owner, uid);
  return identity;
}

bool LinuxProcessSource::is_system_loader(const std::string& program) {
  const std::string name = file_name(program);
  const bool loader_name =
      name == "ld.so" || ((name.starts_with("ld-") || name.starts_with("ld64")) &&
                          name.find(".so") != std::string::npos);
  // A copy elsewhere is a program of its own, judged by its own file.
  return loader_name && under_system_folder(program) && owners_.owner(program).has_value();
}

void LinuxProcessSource::terminate(const ProcessEntry& entry) {
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
  if (!pidfd.valid()) {
    return;
  }
  // The descriptor holds one process from here on; if it is not the listed
  // one (the id was reused since the listing), it is left alone.
  const auto stat = read_stat(entry.pid);
  if (stat && stat->start_ticks == entry.start_ticks) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    seen_.erase(entry.pid);  // look at whatever holds the id afresh
  }
}

}  // namespace tarnwick_platform
