#pragma once

// A process held so that what is read about it is read about that very
// process: the other end of a local socket, or a process found in a listing.
//
// A process id alone can be reused: the client may exit and another process
// take its number while it is examined. So the process is pinned first (by
// the pidfd the kernel hands out for the peer where it can, SO_PEERPIDFD,
// else by pidfd_open of the recorded id), its /proc folder is opened and the
// pin is then found still alive: from then on every read goes through that
// folder handle, which stays bound to the process and fails once it is
// gone. Without SO_PEERPIDFD (kernels before 6.5) a client that exits in the
// short time between its connect and the pin can still lend its number to
// another process.
//
// Proc files of the client are read with bounded sizes: a process chooses
// its own environment and mappings, and a refusal costs it nothing.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/unique_fd.h"

namespace tarnwick_platform {

class PeerProcess {
 public:
  // How much of a client's environment and memory map is read at most; a
  // larger one counts as unreadable.
  static constexpr size_t kMaxProcFile = 4 * 1024 * 1024;

  // The process that connected `socket_fd`.
  static tl::expected<PeerProcess, std::string> of_socket(int socket_fd);

  // The process that holds `pid` now; the caller tells whether it is the
  // one it listed (by its start time, say).
  static tl::expected<PeerProcess, std::string> of_pid(pid_t pid);

  pid_t pid() const { return pid_; }

  // The executable it runs, as its "exe" link names it; nothing when it
  // cannot be read, or when the file was deleted or replaced since the
  // process started (the kernel then appends " (deleted)").
  std::optional<std::filesystem::path> executable() const;

  // Whether it runs the very file at `file` (device and inode), not merely
  // a file that its own view of the folders shows there.
  bool runs_file(const std::filesystem::path& file) const;

  // Whether it sees the same mounts as this process. A process in a mount
  // namespace of its own may have mounted anything over any path.
  bool shares_mount_namespace() const;

  // Whether it runs in the same user namespace as this process. In a user
  // namespace of its own, its user holds every capability over it, so can
  // attach to it as a debugger however it protects itself.
  bool shares_user_namespace() const;

  // The id of the process tracing it (0 for none); nothing when unreadable.
  std::optional<pid_t> tracer() const;

  // The entries ("NAME=value") of the environment it was started with;
  // nothing when it cannot be read, is empty or is too large.
  std::optional<std::vector<std::string>> environment() const;

  // A file mapped executable into its memory, as its memory map names it.
  struct ExecutableMapping {
    std::filesystem::path path;
    // Deleted or replaced since it was mapped: the path no longer names it.
    bool deleted = false;
    // The mapped file itself was root's and writable by no one else (read
    // through the mapping, so also for a deleted file).
    bool only_root_could_write_file = false;
    // The mapped file itself (0 and 0 when it cannot be read).
    dev_t device = 0;
    ino_t inode = 0;
  };

  // Every file it maps executable (anonymous and kernel mappings are
  // skipped); nothing when the map cannot be read, is empty or too large.
  std::optional<std::vector<ExecutableMapping>> executable_mappings() const;

  // Whether the pinned process still runs: every answer above was about it.
  bool still_running() const;

 private:
  PeerProcess(pid_t pid, UniqueFd pidfd, UniqueFd folder)
      : pid_(pid), pidfd_(std::move(pidfd)), folder_(std::move(folder)) {}

  // Opens the /proc folder of the process that `pidfd` pins.
  static tl::expected<PeerProcess, std::string> pinned(pid_t pid, UniqueFd pidfd);

  std::optional<std::string> read_proc_file(const char* name, size_t limit) const;
  // Whether its namespace link ns/`kind` is the same namespace as ours.
  bool shares_namespace(const char* kind) const;

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd folder_;  // /proc/<pid>
};

}  // namespace tarnwick_platform
