#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/files.h"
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

// The Flatpak application a process runs as: the id of its .flatpak-info
// file, believed only when Flatpak's own scope for that application holds
// the process. The info file lies in the process's root, which any user can
// make with a chroot in a user namespace; Flatpak puts every app it starts
// in a scope of that name.
std::optional<std::string> flatpak_id(uint32_t pid) {
  const auto cgroups = read_proc_text(pid, "cgroup");
  const auto scope_id = cgroups ? flatpak_scope_application_id(*cgroups) : std::nullopt;
  if (!scope_id) {
    return std::nullopt;
  }
  const auto info = read_untrusted_file(proc_path(pid, "root/.flatpak-info"), kFlatpakInfoLimit);
  const auto info_id = info ? flatpak_application_id(*info) : std::nullopt;
  if (info_id != scope_id) {
    return std::nullopt;
  }
  return info_id;
}

}  // namespace

std::string linux_exe_app_id(const std::string& package, const std::string& file_name) {
  return "linux:exe:" + package + "|" + file_name;
}

std::string linux_flatpak_app_id(const std::string& application_id) {
  return "linux:flatpak:" + application_id;
}

std::optional<std::string> flatpak_application_id(const std::string& info_text) {
  std::istringstream lines(info_text);
  std::string line;
  bool in_application = false;
  while (std::getline(lines, line)) {
    if (line.starts_with('[')) {
      in_application = line == "[Application]";
    } else if (in_application && line.starts_with("name=") && line.size() > 5) {
      return line.substr(5);
    }
  }
  return std::nullopt;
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

std::optional<LinuxProcessSource::Seen> LinuxProcessSource::look_at(uint32_t pid,
                                                                    std::string image_path) {
  const auto* children = std::get_if<ChildrenOf>(&scope_);
  const auto uid = process_uid(pid);
  if (!uid) {
    return std::nullopt;
  }
  Seen seen;
  seen.image_path = std::move(image_path);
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
  // A process still running the program it ran at the last listing is
  // the same process: its id can only come back after the system has
  // handed out every other id, far more than fit between two listings.
  if (auto before = seen_.find(pid);
      before != seen_.end() && before->second.image_path == image_path) {
    before->second.listing = listing_;
    return;
  }
  std::optional<Seen> seen = look_at(pid, std::move(image_path));
  if (!seen) {
    seen_.erase(pid);
    return;
  }
  seen->listing = listing_;
  seen_.insert_or_assign(pid, std::move(*seen));
}

void LinuxProcessSource::look_again(uint32_t pid) {
  const auto link = read_link(proc_path(pid, "exe"));
  std::optional<Seen> seen =
      link ? look_at(pid, image_path_without_deleted_mark(*link)) : std::nullopt;
  if (!seen) {
    seen_.erase(pid);
    return;
  }
  // The same process running the same program keeps what was learnt of it;
  // a new process under a reused id, or a new program, is looked at afresh.
  const auto before = seen_.find(pid);
  if (before != seen_.end() && before->second.image_path == seen->image_path &&
      before->second.start_ticks == seen->start_ticks && before->second.uid == seen->uid &&
      before->second.listed == seen->listed) {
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
    it->second.identity = identify_afresh(entry, it->second.uid);
  }
  return *it->second.identity;
}

ProcessIdentity LinuxProcessSource::identify_afresh(const ProcessEntry& entry, uid_t uid) {
  ProcessIdentity identity;
  if (const auto id = flatpak_id(entry.pid)) {
    identity.app_ids.push_back(linux_flatpak_app_id(*id));
    return identity;
  }
  const auto owner = owners_.owner(entry.image_path);
  if (!owner) {
    return identity;
  }
  identity.app_ids.push_back(linux_exe_app_id(*owner, file_name(entry.image_path)));
  identity.system_program =
      under_system_folder(entry.image_path) && !entries_.launches(entry.image_path, owner, uid);
  return identity;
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
