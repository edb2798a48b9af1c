// Runs a program in a sandbox without network (bubblewrap: every namespace
// unshared, the host's /usr read-only, chosen files and devices bound
// read-only) and reads the first line it prints.
//
// The started process is held as a pidfd, so stopping it can never hit a
// process that merely reuses its id.

#ifndef TARNWICK_PLATFORM_SANDBOX_H_
#define TARNWICK_PLATFORM_SANDBOX_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

// The most bytes of the first output line that are read.
inline constexpr std::size_t kMaxSandboxLineBytes = 4096;

// A started process, by pidfd. Shared between the launcher and whoever may
// stop it; the pidfd is closed when the last holder lets go.
class SandboxedProcess {
 public:
  SandboxedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  SandboxedProcess(const SandboxedProcess&) = delete;
  SandboxedProcess& operator=(const SandboxedProcess&) = delete;
  ~SandboxedProcess();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  // Kills the process and every process of its sandbox: they share the
  // process group the process leads, whatever point of its start bubblewrap
  // had reached. Does nothing once the process was reaped.
  void kill() const;
  // Reaps the process, which has ended or was killed, once the rest of its
  // sandbox was killed; its wait status.
  int reap();

 private:
  pid_t pid_;
  int pidfd_;
  // Held while the group is signalled or the process reaped: the group's id
  // is the process's, free for reuse once it is reaped.
  mutable std::mutex mutex_;
  bool reaped_ = false;
};

struct SandboxSpec {
  std::string bwrap = "/usr/bin/bwrap";
  // The program (an absolute path) and its arguments.
  std::vector<std::string> argv;
  // Files and folders bound read-only at the same place inside; missing ones
  // are skipped. The program itself is always bound.
  std::vector<std::string> read_only_paths;
  // Device nodes (the camera) bound read-only at the same place inside;
  // missing ones are skipped.
  std::vector<std::string> devices;
};

// What a sandboxed program printed first, and how it ended.
struct SandboxOutput {
  std::string line;
  // The exit code; none when the process was killed by a signal.
  std::optional<int> exit_code;
};

// Starts the program in the sandbox with standard input from /dev/null and
// standard output and error on one pipe, calls `on_started` with the process,
// reads the first line (up to and including its line feed, at most
// kMaxSandboxLineBytes, less if the output closes first), then waits for the
// process to end. Reading and waiting share one deadline, `limit` after the
// start; at the deadline the process is killed and what was read is kept.
// Fails when the sandbox cannot be set up or started: the program is missing
// or not executable, bubblewrap cannot be started, or bubblewrap itself
// reports a failure (its message is then the failure's text, never taken
// for the program's line).
tl::expected<SandboxOutput, std::string> run_sandboxed_for_line(
    const SandboxSpec& spec, std::chrono::milliseconds limit,
    const std::function<void(std::shared_ptr<SandboxedProcess>)>& on_started);

// The bubblewrap command line that `run_sandboxed_for_line` runs.
std::vector<std::string> sandbox_command(const SandboxSpec& spec);

}  // namespace tarnwick_platform

#endif  // TARNWICK_PLATFORM_SANDBOX_H_
