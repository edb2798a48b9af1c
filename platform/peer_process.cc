/*
 * Pins a process by a pidfd and an open /proc folder, then answers questions about it through
 * these two descriptors, so a process that later gets the same number cannot answer in its place.
 * `of_socket` and `of_pid` differ in how they get the pidfd; both end in `pinned`, which opens the
 * folder and then checks that the process is still there. The readers open names relative to that
 * folder and report a failed read as nullopt or false, not as an empty answer.
 */
#include "platform/peer_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <set>
#include <string_view>

#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/system_error.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; the C library's headers may be older
#endif

namespace tarnwick_platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleted = " (deleted)";
constexpr size_t kMaxStatus = 64 * 1024;

// Called directly: the C library's declarations of these lack C linkage in
// some versions.
int open_pidfd(pid_t pid) {
  // Gives -1 with errno set on failure. The kernel makes a pidfd close-on-exec by itself, so no
  // flag is needed.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool signal_pidfd(int pidfd, int signal) {
  return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool ends_with_deleted(std::string_view text) {
  return text.ends_with(kDeleted);
}

tl::unexpected<std::string> failure(const std::string& what, int err) {
  return tl::make_unexpected(what + ": " + system_error_text(err));
}

// The connecting process's own pidfd where the kernel keeps one; else one
// opened now for the id it recorded at connect.
tl::expected<UniqueFd, std::string> peer_pidfd(int socket_fd) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    return UniqueFd(pidfd);
  }
  // ENOPROTOOPT means that the kernel does not know the option, the one case for the fallback.
  // Other errors end here, so a failed lookup is not replaced by one that goes by number.
  if (errno != ENOPROTOOPT) {
    return failure("SO_PEERPIDFD", errno);
  }
  auto credentials = peer_credentials(socket_fd);
  if (!credentials) {
    return tl::make_unexpected(credentials.error());
  }
  UniqueFd opened(open_pidfd(credentials->pid));
  if (!opened.valid()) {
    return failure("pidfd_open", errno);
  }
  return opened;
}

// The process id that a pidfd stands for, from its fdinfo ("Pid:" is -1
// once the process is gone).
std::optional<pid_t> pid_of(int pidfd) {
  auto info = read_regular_file("/proc/self/fdinfo/" + std::to_string(pidfd), kMaxStatus);
  if (!info || !*info) {
    return std::nullopt;
  }
  const std::string& text = **info;
  // The newline ties the match to the start of a line; the 5 below skips it together with "Pid:".
  const size_t at = text.find("\nPid:");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const char* first = text.data() + at + 5;
  const char* last = text.data() + text.size();
  // from_chars does not skip white space, so the tab before the number is stepped over first.
  while (first < last && (*first == ' ' || *first == '\t')) {
    ++first;
  }
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(first, last, pid);
  // Besides the -1 of a process that is gone, this turns away 0, which the kernel writes for a
  // process that has no number in this pid namespace.
  if (error != std::errc() || end == first || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

bool same_file(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One line of a memory map: "start-end perms offset dev inode   path".
struct MapLine {
  std::string_view range;
  std::string_view permissions;
  std::string_view path;  // empty for an anonymous mapping
};

// Splits "7f00-7f10 r-xp 00000000 08:01 42   /opt/a b.so" into the range "7f00-7f10", the
// permissions "r-xp" and the path "/opt/a b.so". A line with fewer than five fields gives nullopt.
// The results are views into `line` and must not outlive its text.
std::optional<MapLine> parse_map_line(std::string_view line) {
  MapLine parsed;
  // A null entry marks a field that is stepped over but not kept: offset, device and inode.
  std::string_view* fields[] = {&parsed.range, &parsed.permissions, nullptr, nullptr, nullptr};
  for (std::string_view* field : fields) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    line.remove_prefix(start);
    // With no further space, find gives npos and the field runs to the end of the line, as the
    // inode can for an anonymous mapping.
    const size_t end = std::min(line.find(' '), line.size());
    if (field) {
      *field = line.substr(0, end);
    }
    line.remove_prefix(end);
  }
  // The rest of the line is taken whole, since a path may contain spaces.
  const size_t path = line.find_first_not_of(' ');
  parsed.path = path == std::string_view::npos ? std::string_view() : line.substr(path);
  return parsed;
}

}  // namespace

tl::expected<PeerProcess, std::string> PeerProcess::of_socket(int socket_fd) {
  auto pidfd = peer_pidfd(socket_fd);
  if (!pidfd) {
    return tl::make_unexpected(pidfd.error());
  }
  // The number is read back from the pidfd, so both stand for the same process when they reach
  // `pinned`.
  const std::optional<pid_t> pid = pid_of(pidfd->get());
  if (!pid) {
    return tl::make_unexpected("the client is gone");
  }
  return pinned(*pid, std::move(*pidfd));
}

tl::expected<PeerProcess, std::string> PeerProcess::of_pid(pid_t pid) {
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) {
    return failure("pidfd_open", errno);
  }
  return pinned(pid, std::move(pidfd));
}

tl::expected<PeerProcess, std::string> PeerProcess::pinned(pid_t pid, UniqueFd pidfd) {
  const std::string folder_path = "/proc/" + std::to_string(pid);
  UniqueFd folder(open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return failure(folder_path, errno);
  }
  PeerProcess process(pid, std::move(pidfd), std::move(folder));
  // Alive after the folder was opened: the number was not yet free for
  // another process, so the folder is the pinned process's own.
  if (!process.still_running()) {
    return tl::make_unexpected("the process is gone");
  }
  return process;
}

std::optional<fs::path> PeerProcess::executable() const {
  char target[PATH_MAX];
  const ssize_t n = readlinkat(folder_.get(), "exe", target, sizeof target);
  // readlinkat adds no terminator and cuts a long target without an error, so a result that fills
  // the buffer counts as too long.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
    return std::nullopt;
  }
  const std::string_view text(target, static_cast<size_t>(n));
  // The kernel adds this suffix once the file is unlinked; the text then no longer names the
  // running file.
  if (ends_with_deleted(text)) {
    return std::nullopt;
  }
  return fs::path(std::string(text));
}

bool PeerProcess::runs_file(const fs::path& file) const {
  struct stat running {};
  struct stat expected {};
  // Flag 0 follows "exe" to the file that is really running. If another file has since been put at
  // the same path, its inode differs and the answer is false.
  return fstatat(folder_.get(), "exe", &running, 0) == 0 && stat(file.c_str(), &expected) == 0 &&
         same_file(running, expected);
}

bool PeerProcess::shares_namespace(const char* kind) const {
  const std::string link = std::string("ns/") + kind;
  struct stat theirs {};
  struct stat ours {};
  // Two processes share a namespace when their links lead to the same device and inode. If either
  // cannot be read, the answer is false, as for separate namespaces.
  return fstatat(folder_.get(), link.c_str(), &theirs, 0) == 0 &&
         stat(("/proc/self/" + link).c_str(), &ours) == 0 && same_file(theirs, ours);
}

bool PeerProcess::shares_mount_namespace() const {
  return shares_namespace("mnt");
}

bool PeerProcess::shares_user_namespace() const {
  return shares_namespace("user");
}

std::optional<std::string> PeerProcess::read_proc_file(const char* name, size_t limit) const {
  UniqueFd fd(openat(folder_.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      // Content of exactly `limit` bytes is accepted. Anything longer gives nullopt, so callers do
      // not mistake a cut text for the whole file.
      if (content.size() > limit) {
        return std::nullopt;
      }
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      // A read interrupted by a signal is repeated; another error drops what was read so far.
      return std::nullopt;
    }
  }
}

std::optional<pid_t> PeerProcess::tracer() const {
  const auto status = read_proc_file("status", kMaxStatus);
  constexpr std::string_view kField = "\nTracerPid:";
  const size_t at = status ? status->find(kField) : std::string::npos;
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const char* first = status->data() + at + kField.size();
  const char* last = status->data() + status->size();
  while (first < last && (*first == ' ' || *first == '\t')) {
    ++first;
  }
  pid_t tracer = 0;
  const auto [end, error] = std::from_chars(first, last, tracer);
  if (error != std::errc() || end == first) {
    return std::nullopt;
  }
  // 0 means that no tracer is visible, while nullopt means that the answer is unknown; callers
  // must keep the two apart.
  return tracer;
}

std::optional<std::vector<std::string>> PeerProcess::environment() const {
  const auto environment = read_proc_file("environ", kMaxProcFile);
  // A process that has exited reads as empty: that is no clean environment.
  if (!environment || environment->empty()) {
    return std::nullopt;
  }
  std::vector<std::string> entries;
  std::string_view rest = *environment;
  while (!rest.empty()) {
    // Entries end in a NUL: "A=1", NUL, "B=2", NUL gives two entries, 4 bytes being removed each
    // time. The two min calls also handle a last entry without its NUL.
    const size_t end = std::min(rest.find('\0'), rest.size());
    entries.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return entries;
}

std::optional<std::vector<PeerProcess::ExecutableMapping>> PeerProcess::executable_mappings()
    const {
  const auto map = read_proc_file("maps", kMaxProcFile);
  if (!map || map->empty()) {
    return std::nullopt;
  }
  std::vector<ExecutableMapping> mappings;
  // Holds views into `map`, which stays unchanged for as long as the set is used.
  std::set<std::string_view> seen;
  std::string_view rest = *map;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const auto line = parse_map_line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // One line that cannot be parsed voids the whole answer, so that no mapping goes missing
    // unnoticed.
    if (!line || line->permissions.size() < 3) {
      return std::nullopt;
    }
    // In "r-xp" index 2 is the execute bit. Anonymous mappings and names such as "[vdso]" do not
    // start with a slash and are passed over. A file mapped several times is reported once, for
    // its first executable range.
    if (line->permissions[2] != 'x' || !line->path.starts_with('/') ||
        !seen.insert(line->path).second) {
      continue;
    }
    ExecutableMapping mapping;
    mapping.deleted = ends_with_deleted(line->path);
    std::string_view path = line->path;
    if (mapping.deleted) {
      path.remove_suffix(kDeleted.size());
    }
    mapping.path = std::string(path);
    // map_files/<range> leads to the mapped file itself, wherever it went.
    struct stat file {};
    const std::string link = "map_files/" + std::string(line->range);
    // When this fails, the mapping is still listed, with the three fields below as
    // `ExecutableMapping` initialises them.
    if (fstatat(folder_.get(), link.c_str(), &file, 0) == 0) {
      // Mode 0644 passes for a regular file owned by uid 0; 0664 does not, because its group write
      // bit is set.
      mapping.only_root_could_write_file =
          S_ISREG(file.st_mode) && file.st_uid == 0 && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
      mapping.device = file.st_dev;
      mapping.inode = file.st_ino;
    }
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

bool PeerProcess::still_running() const {
  // Signal 0 delivers nothing and just runs the checks. It can succeed until the process has been
  // reaped, and until then its number stays taken, which is what `pinned` relies on.
  return signal_pidfd(pidfd_.get(), 0);
}

}  // namespace tarnwick_platform
