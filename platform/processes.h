#pragma once

// The running programs of the users' sessions, what they are, and closing them.
//
// `ProcessSource` is what the enforcement uses; `LinuxProcessSource` reads
// /proc and names programs by the Debian package that owns them or by their
// Flatpak id, and `InMemoryProcessSource` (process_double.h) stands in for
// tests. Sources are used from one thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/desktop_entries.h"
#include "platform/package_owners.h"
#include "platform/process_events.h"

namespace tarnwick_platform {

// One listed process. The start time tells a process apart from a later
// one that reuses its id.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string image_path;
  uint64_t start_ticks = 0;
};

// What a program is: its app ids, in order, whether it belongs to the
// operating system (never closed), and the file it was judged by.
struct ProcessIdentity {
  ProcessIdentity() = default;
  ProcessIdentity(std::vector<std::string> app_ids, bool system_program, std::string program = {})
      : app_ids(std::move(app_ids)), system_program(system_program), program(std::move(program)) {}

  std::vector<std::string> app_ids;
  bool system_program = false;
  // The program file as a resolved path of the agent's own view of the
  // folders: the file the process runs, or for the system's dynamic loader
  // the program the loader runs. Empty for an unknown program, whose
  // running file matches no path here (a process in a mount namespace of
  // its own can show any path): it has no app id and is neither a system
  // program nor one of the install folder's.
  std::string program;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // The processes of the users' sessions whose program path can be read.
  virtual std::vector<ProcessEntry> snapshot() = 0;

  virtual ProcessIdentity identify(const ProcessEntry& entry) = 0;

  // Ends the process at once; a process that is gone, or a later one that
  // reuses its id, is left alone. Failures are not reported.
  virtual void terminate(const ProcessEntry& entry) = 0;
};

// The app id of a program owned by a Debian package.
std::string linux_exe_app_id(const std::string& package, const std::string& file_name);
// The app id of a Flatpak app.
std::string linux_flatpak_app_id(const std::string& application_id);

// The application id in the text of a .flatpak-info file, or none.
std::optional<std::string> flatpak_application_id(const std::string& info_text);

// The application id that a process's control groups (the text of
// /proc/<pid>/cgroup) name by Flatpak's scope "app-flatpak-<id>-<n>.scope",
// or none.
std::optional<std::string> flatpak_scope_application_id(const std::string& cgroup_text);

// The longest .flatpak-info file read; longer files are not believed.
inline constexpr size_t kFlatpakInfoLimit = 64 * 1024;

// The Flatpak installation whose apps are named by their Flatpak id; a
// user's own installation is not, since its files are the user's to change.
inline constexpr std::string_view kSystemFlatpakInstallation = "/var/lib/flatpak";

// The file of the host's folders that a Flatpak sandbox's path names, by the
// app's and the runtime's folders that the info file gives (/app is the
// app's files, /usr the runtime's); none for any other path. Only a claim:
// the info file is the process's own.
std::optional<std::string> flatpak_host_path(const std::string& info_text,
                                             const std::string& sandbox_path);

// The program that a command line of the dynamic loader runs (the loader
// then the program: "ld.so [--option...] program [argument...]", NUL
// separated as /proc gives it), or none.
std::optional<std::string> program_run_by_loader(const std::string& command_line);

// The image path of /proc/<pid>/exe with the " (deleted)" mark of a
// replaced program file removed.
std::string image_path_without_deleted_mark(std::string link_text);

// Which processes a `LinuxProcessSource` lists.
struct UserSessions {};  // processes in a logind session (without logind: uid >= 1000)
struct ChildrenOf {      // only the direct children of one process
  pid_t parent;
};
using ProcessScope = std::variant<UserSessions, ChildrenOf>;

// Processes are listed in ascending id, the order /proc gives. Each process
// is identified once per program it runs. With process events, the first
// listing reads all of /proc, and later ones look again only at the ids the
// kernel reported since, unless reports were lost; without them, each
// listing reads all of /proc.
class LinuxProcessSource : public ProcessSource {
 public:
  // `owners` and `entries` must outlive the source.
  LinuxProcessSource(ProcessScope scope, PackageOwners& owners, DesktopEntries& entries,
                     std::unique_ptr<ProcessEvents> events = nullptr);

  std::vector<ProcessEntry> snapshot() override;
  ProcessIdentity identify(const ProcessEntry& entry) override;
  void terminate(const ProcessEntry& entry) override;

 private:
  // A file by its device and inode.
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  // What is known of a process of the last listing.
  struct Seen {
    std::string image_path;
    // The file it runs: a process that runs another file under the same
    // path (one mounted there in a namespace of its own) is looked at anew.
    FileId file;
    bool listed = false;
    uint64_t start_ticks = 0;
    uid_t uid = 0;
    std::optional<ProcessIdentity> identity;
    uint64_t listing = 0;  // the last full listing that found it
  };
  // A kernel thread by the inode number of its /proc folder.
  struct KernelThread {
    ino_t folder = 0;
    uint64_t listing = 0;
  };

  bool in_user_session(pid_t pid, uid_t uid) const;
  // Whether a process not seen before is listed; none when it is gone.
  std::optional<Seen> look_at(uint32_t pid, std::string image_path, FileId file);
  // The file that the exe link `path` under `folder` leads to.
  static FileId running_file(int folder, const char* path);
  ProcessIdentity identify_afresh(const ProcessEntry& entry, uid_t uid);
  // The identity of a program file, a resolved path of this view.
  ProcessIdentity identify_file(const std::string& program, uid_t uid);
  // Whether a resolved path is one of the system's dynamic loaders.
  bool is_system_loader(const std::string& program);
  // Reads all of /proc.
  void look_at_all();
  // Whether the id still belongs to the kernel thread that held it at the
  // last full listing; then there is nothing to read.
  bool still_a_kernel_thread(uint32_t pid, ino_t folder);
  // Reads what /proc (open as `proc`) holds of one id of a full listing.
  void look_at_listed(int proc, uint32_t pid, ino_t folder);
  // Reads what /proc holds of one id that the kernel reported.
  void look_again(uint32_t pid);
  std::vector<ProcessEntry> listed() const;

  ProcessScope scope_;
  bool logind_ = false;
  PackageOwners& owners_;
  DesktopEntries& entries_;
  std::unique_ptr<ProcessEvents> events_;
  bool looked_at_all_ = false;
  // Every process of the last listing with a program file, by id.
  std::map<uint32_t, Seen> seen_;
  // The kernel threads of the last full listing, by id.
  std::map<uint32_t, KernelThread> kernel_threads_;
  uint64_t listing_ = 0;  // full listings so far
};

}  // namespace tarnwick_platform
